#pragma once
// A scriptable HTTP/1.1 origin on loopback for the client's tests and
// benchmark: one thread per connection, replies written as raw bytes so a
// test controls every byte, every delay and when the connection closes.

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httpclient::testing {

struct OriginRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
};

struct OriginReply {
  std::string bytes;                      // written as they are
  std::chrono::milliseconds delay{0};     // before writing anything
  bool close = false;                     // close the connection after writing
  // Written in this many pieces, `pace` apart: a body that trickles in.
  int pieces = 1;
  std::chrono::milliseconds pace{0};
};

class TestOrigin {
 public:
  using Handler = std::function<OriginReply(const OriginRequest&)>;

  explicit TestOrigin(Handler handler, const std::string& address = "127.0.0.1", int port = 0);
  ~TestOrigin();
  TestOrigin(const TestOrigin&) = delete;
  TestOrigin& operator=(const TestOrigin&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" + path
  std::string Url(const std::string& path) const;

  int Requests() const { return requests_; }
  int ConnectionsAccepted() const { return accepted_; }
  // The connections open now, and the most that were open at one time.
  int OpenConnections() const { return open_; }
  int MaxOpenConnections() const { return maxOpen_; }

  // A plain answer with a length: "HTTP/1.1 <status> <reason>", the extra
  // field lines as given (each ending in CR LF), Content-Length, the body.
  static std::string Reply(int status, const std::string& reason, const std::string& body,
                           const std::string& extraFields = "");

 private:
  void acceptLoop();
  void serve(int fd);

  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> accepted_{0};
  std::atomic<int> open_{0};
  std::atomic<int> maxOpen_{0};
  std::mutex mu_;
  std::vector<int> connFds_;
  std::vector<std::thread> threads_;
  std::thread acceptThread_;
};

// A loopback port that refuses connections: bound, never listening, held
// until the object goes.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port at `address` that never answers a dial: it listens, but its
// one-place backlog is filled at once, so the kernel drops every later
// connection request and the dialer waits.
class SilentPort {
 public:
  SilentPort(const std::string& address, int port);
  ~SilentPort();

 private:
  int fd_ = -1;
  std::array<int, 3> fillers_{};
};

}  // namespace httpclient::testing
