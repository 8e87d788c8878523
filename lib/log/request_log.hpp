#pragma once
// The request-log step of the middleware chain: it gives each request a log
// entry (the service logger plus the "httpRequest" object), writes the
// "Request: ..." entry, watches the response and writes the response entry
// once the rest of the chain has returned.
//
// The fault-recovery step records a fault on the request's entry:
//
//   catch (...) {
//     slog::RecordFault(req, core::DescribeFault(std::current_exception()),
//                       slog::CurrentStacktrace());
//     ...
//   }

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/http/message/message.hpp"
#include "lib/log/logger.hpp"

namespace slog {


// The request's log entry: the service logger plus the request object
// "httpRequest", built the first time it is needed (most requests, answered
// below the logger's level, never need it). `request` must outlive the entry.
class RequestEntry {
 public:
  RequestEntry(slog::Logger base, const http::Request& request)
      : base_(std::move(base)), request_(&request) {}

  const slog::Logger& Logger();

  // Adds "stacktrace" and "panic" to the entry and makes `what` the fault
  // text of the response message. In the console form "stacktrace" holds "#"
  // and the stack trace itself goes to standard error at once.
  void RecordFault(std::string_view what, std::string_view stacktrace);
  bool Faulted() const { return faulted_; }
  const std::string& Fault() const { return fault_; }

 private:
  slog::Logger base_;
  const http::Request* request_;
  std::optional<slog::Logger> logger_;
  bool faulted_ = false;
  std::string fault_;
};

// The entry that the request-log step attached, or null.
RequestEntry* EntryOf(http::Request& req);

// Records a fault on the request's entry; nothing when it has none.
void RecordFault(http::Request& req, std::string_view what, std::string_view stacktrace);

// The request-log step, built from the service logger; concise mode and the
// output form follow the logger's settings.
http::Middleware RequestLogger(Logger logger);

// Header fields as a log object: names lower-cased; one value as it is,
// several as "[a], [b]"; "authorization", "cookie" and "set-cookie" as "***".
Dict PrepareHeaders(const http::Headers& headers);

// The first 512 bytes of a response body; the storage is fixed.
class BodyCapture {
 public:
  static constexpr std::size_t kCapacity = 512;
  void Write(std::string_view data);
  std::string_view View() const { return {bytes_.data(), size_}; }

 private:
  std::array<char, kCapacity> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace slog
