#pragma once
// The request and response that every handler sees, whichever protocol
// (HTTP/1.1 or HTTP/2) carried them. Responses are buffered: a handler fills
// one in and the session writes it when the handler chain has returned, so
// middleware can still inspect and amend it (the fault-recovery and
// request-log steps rely on that).

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/core/context.hpp"
#include "lib/core/error.hpp"

namespace http {

// Header fields in arrival order; names compare without regard to case.
class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  void Add(std::string_view name, std::string_view value);
  // Replaces every value of `name` with this one.
  void Set(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  bool Has(std::string_view name) const;
  // The first value, or empty text.
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;

  const std::vector<Field>& Fields() const { return fields_; }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }

 private:
  std::vector<Field> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);
// "content-type" -> "Content-Type": first letter and every letter after a
// hyphen upper case, the rest lower case.
std::string CanonicalHeaderKey(std::string_view name);

struct Request {
  std::string method;
  std::string target;    // the request-target exactly as received
  std::string path;      // the path that routes match (see request_target.hpp)
  std::string decodedPath;  // the path with every escape decoded
  std::string rawQuery;  // after "?", without it
  int protoMajor = 1;
  int protoMinor = 1;
  Headers header;
  std::string host;  // Host field, or :authority over HTTP/2
  std::string remoteAddr;
  bool tls = false;
  std::string body;

  // Route parameters; the wildcard of "/_proxy/*" is params["*"].
  std::map<std::string, std::string> params;

  // Ends when the client goes away or the connection closes.
  core::ContextPtr ctx;

  // The request identifier (the request-identifier step's), empty without one.
  std::string id;
  // The request's log entry, which only the request-log step makes and reads
  // (lib/log): a member rather than one of `values`, since every request has
  // one and a map entry costs allocations and lookups on every request.
  std::shared_ptr<void> logEntry;

  // Other request-scoped values passed from middleware to handlers.
  std::unordered_map<std::string, std::any> values;

  std::string Proto() const {
    return "HTTP/" + std::to_string(protoMajor) + "." + std::to_string(protoMinor);
  }
  template <class T>
  T* Value(const std::string& key) {
    auto it = values.find(key);
    return it == values.end() ? nullptr : std::any_cast<T>(&it->second);
  }
};

// One piece of a response body. `owner` keeps the bytes alive, so a cached
// asset can be sent without copying it.
struct BodyChunk {
  std::shared_ptr<const void> owner;
  std::string_view data;
  // `data` lies in pages that nothing writes again and that go back to the
  // system, not to the allocator, when `owner` goes (a core::MappedBuffer):
  // a plain connection may hand them to the socket by reference.
  bool mapped = false;
};

// A body too large to hold, produced piece by piece while it is sent. The
// session asks for the next piece only once the previous ones are on their
// way, so a response holds a few pieces whatever its length.
class BodySource {
 public:
  // Where the whole body lies as it is, in an open file that nothing changes
  // while the body is sent: a plain connection may send it from there
  // (sendfile) instead of asking for pieces. The source keeps `fd` open.
  struct FileStretch {
    int fd;
    std::uint64_t offset;
  };

  virtual ~BodySource() = default;
  // The file stretch holding the body, when there is one; Next serves
  // every other connection.
  virtual std::optional<FileStretch> Stretch() const { return std::nullopt; }
  // The next piece, never empty; asked for only while bytes of the announced
  // length remain. An error cuts the response short: the connection closes
  // (HTTP/1.1) or the stream is reset (HTTP/2), so the client never takes
  // what it got for the whole body.
  virtual boost::asio::awaitable<core::Result<BodyChunk>> Next() = 0;
};

class Response {
 public:
  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }

  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends a copy of `data`; writes the head with 200 first if needed.
  void Write(std::string_view data);
  // Appends `data` without copying it; `owner` keeps it alive.
  void WriteShared(std::shared_ptr<const void> owner, std::string_view data);
  // As WriteShared, for bytes in a mapping of their own (BodyChunk::mapped).
  void WriteMapped(std::shared_ptr<const void> owner, std::string_view data);
  // Appends `length` bytes that `source` produces while they are sent. Set a
  // Content-Type as well: nothing of the body is at hand to sniff one from.
  // The last write of a response: nothing may follow it.
  void WriteStream(std::uint64_t length, std::shared_ptr<BodySource> source);

  bool HeaderWritten() const { return status_ != 0; }
  // The status written, 200 when only a body was written, 0 when neither.
  int Status() const { return status_; }
  std::uint64_t BytesWritten() const { return bytes_; }
  // The in-memory part of the body; a streamed part follows it.
  const std::vector<BodyChunk>& Body() const { return body_; }
  const std::shared_ptr<BodySource>& Stream() const { return stream_; }
  std::uint64_t StreamLength() const { return streamLength_; }
  // Forget a body and status that a failed handler left behind.
  void Reset();

  // The response is not to be sent at all: the connection is dropped
  // instead (the HTTP server's way of aborting a response).
  void Abort() { aborted_ = true; }
  bool Aborted() const { return aborted_; }

 private:
  void append(BodyChunk chunk);

  Headers header_;
  int status_ = 0;
  std::uint64_t bytes_ = 0;
  std::vector<BodyChunk> body_;
  std::shared_ptr<BodySource> stream_;
  std::uint64_t streamLength_ = 0;
  bool aborted_ = false;
};

// Thrown by a handler to drop the connection without an answer; fault
// recovery passes it on unchanged.
struct AbortHandler {};

using Handler = std::function<boost::asio::awaitable<void>(Request&, Response&)>;
using Middleware = std::function<Handler(Handler next)>;

// Wraps `h` in `chain`, the first element outermost.
Handler Chain(const std::vector<Middleware>& chain, Handler h);

// A step that only works before the next one need not be a coroutine: it
// returns the next step's awaitable, and a request then pays for no frame
// and no await of its own. When such a step answers by itself, it returns
// this one, which does nothing.
boost::asio::awaitable<void> Answered();

}  // namespace http
