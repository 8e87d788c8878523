/*
 * Plays the far end of a connection with real sockets: a scripted HTTP origin, a port that refuses
 * and a port whose backlog is full. The origin's accept thread starts a serving thread for each
 * socket, which splits request heads off the byte stream, passes them to the handler and writes
 * the reply in pieces. The counters are atomics, while the socket and thread lists change under a
 * mutex. Shutdown goes from the listener to the connections, so no thread is added once joining
 * starts.
 */
#include "lib/httpclient/test_origin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace httpclient::testing {
namespace {

int bindSocket(const std::string& address, int port, int* boundPort) {
  bool v6 = address.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind " + address);
  }
  // Port 0 lets the kernel choose, so the real port is read back; `len` goes in as the buffer's
  // full size.
  len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  *boundPort = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                        : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}

bool writeAll(int fd, const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // A peer that has gone gives an error here instead of a SIGPIPE that would end the process; a
    // short send is continued from `off`.
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TestOrigin::TestOrigin(Handler handler, const std::string& address, int port) : handler_(std::move(handler)) {
  listenFd_ = bindSocket(address, port, &port_);
  ::listen(listenFd_, 512);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

TestOrigin::~TestOrigin() {
  // Set before the shutdown, so that the accept it wakes with an error ends the loop rather than
  // trying again.
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptThread_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    // Wakes threads blocked in recv or send; the lock is let go before the joins because each
    // thread takes it to leave.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
}

std::string TestOrigin::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::string TestOrigin::Reply(int status, const std::string& reason, const std::string& body,
                              const std::string& extraFields) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + extraFields +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

void TestOrigin::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++accepted_;
    int now = ++open_;
    int seen = maxOpen_;
    // A failed exchange reloads `seen`, so the loop ends once the maximum is at least `now`.
    while (now > seen && !maxOpen_.compare_exchange_weak(seen, now)) {
    }
    std::lock_guard lock(mu_);
    connFds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

void TestOrigin::serve(int fd) {
  std::string buffer;
  char chunk[16 * 1024];
  for (;;) {
    size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<size_t>(n));
    }
    {
      OriginRequest req;
      std::string head = buffer.substr(0, end);
      // Bytes past the blank line stay in the buffer and begin the next request; a body is not
      // read separately.
      buffer.erase(0, end + 4);
      size_t lineEnd = head.find("\r\n");
      std::string requestLine = head.substr(0, lineEnd);
      size_t sp1 = requestLine.find(' ');
      size_t sp2 = requestLine.rfind(' ');
      req.method = requestLine.substr(0, sp1);
      // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a".
      req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
      size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
      while (pos < head.size()) {
        size_t next = head.find("\r\n", pos);
        if (next == std::string::npos) next = head.size();
        std::string line = head.substr(pos, next - pos);
        if (auto colon = line.find(':'); colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::ranges::transform(name, name.begin(), [](unsigned char c) { return std::tolower(c); });
          std::string value = line.substr(colon + 1);
          value.erase(0, value.find_first_not_of(' '));
          // A repeated field keeps its last value.
          req.headers[name] = value;
        }
        pos = next + 2;
      }
      ++requests_;
      // Runs on the connection's own thread, so a handler sharing state between connections must
      // synchronise it.
      OriginReply reply = handler_(req);
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      bool written = true;
      // Rounded up, so 10 bytes in 4 pieces go as 3, 3, 3 and 1, while 5 bytes in 4 make just 2, 2
      // and 1.
      const std::size_t piece = (reply.bytes.size() + reply.pieces - 1) / std::max(reply.pieces, 1);
      for (std::size_t at = 0; written && at < reply.bytes.size(); at += piece) {
        if (at > 0) std::this_thread::sleep_for(reply.pace);
        written = writeAll(fd, reply.bytes.substr(at, piece));
      }
      if (!written || reply.close) break;
    }
  }
done:
  --open_;
  {
    std::lock_guard lock(mu_);
    // Removed before the close: the kernel may reuse the number, and the destructor must not shut
    // down another's socket.
    std::erase(connFds_, fd);
  }
  ::close(fd);
}

RefusingPort::RefusingPort() { fd_ = bindSocket("127.0.0.1", 0, &port_); }
RefusingPort::~RefusingPort() { ::close(fd_); }

SilentPort::SilentPort(const std::string& address, int port) {
  int bound = 0;
  fd_ = bindSocket(address, port, &bound);
  if (::listen(fd_, 0) != 0) throw std::runtime_error("listen " + address);
  // The fillers dial the address as bound, which also supplies the port when the kernel chose it.
  sockaddr_storage where{};
  socklen_t size = sizeof where;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&where), &size);
  for (int& filler : fillers_) {
    filler = ::socket(where.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Non-blocking: whether it completes or waits, it takes a place in the
    // backlog, which is all it is for.
    (void)::connect(filler, reinterpret_cast<sockaddr*>(&where), size);
  }
  // The kernel completes the fillers' handshakes before a test dials.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

SilentPort::~SilentPort() {
  for (int filler : fillers_) ::close(filler);
  ::close(fd_);
}

}  // namespace httpclient::testing
