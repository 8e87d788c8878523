/*
 * Gives a request its identifier: the client's own if the header is not empty, otherwise the
 * process prefix joined to the next counter value. The prefix is built once, in a function-local
 * static. The counter is atomic, so handlers on several threads draw different numbers.
 */
#include "lib/http/middleware/request_id.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <stdexcept>

namespace http {
namespace {

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  return buf;
}

// Ten characters of Base64 from fresh random bytes, without "+" and "/".
std::string randomTag() {
  std::string tag;
  // Twelve bytes encode to sixteen characters without padding, of which up to six may be dropped.
  // If seven are, nine remain, and the next round replaces them all with a fresh draw.
  while (tag.size() < 10) {
    std::array<unsigned char, 12> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
      throw std::runtime_error("request id: the random source failed");
    }
    std::array<unsigned char, 17> b64{};  // 16 characters and a terminator
    EVP_EncodeBlock(b64.data(), bytes.data(), static_cast<int>(bytes.size()));
    tag.assign(reinterpret_cast<const char*>(b64.data()), 16);
    std::erase_if(tag, [](char c) { return c == '+' || c == '/'; });
  }
  return tag.substr(0, 10);
}

std::atomic<std::uint64_t> counter{0};

}  // namespace

const std::string& RequestIDPrefix() {
  static const std::string prefix = hostName() + "/" + randomTag();
  return prefix;
}

std::string NextRequestID() {
  // fetch_add returns the old value, so the first identifier ends in "-000001".
  return fmt::format("{}-{:06d}", RequestIDPrefix(), counter.fetch_add(1) + 1);
}

std::string GetRequestID(const Request& req) { return req.id; }

Middleware RequestID() {
  RequestIDPrefix();  // made at start, not on the first request
  return [](Handler next) -> Handler {
    // Not a coroutine (see Answered).
    return [next = std::move(next)](Request& req, Response& res) {
      req.id = req.header.Get("X-Request-Id");
      if (req.id.empty()) req.id = NextRequestID();
      return next(req, res);
    };
  };
}

}  // namespace http
