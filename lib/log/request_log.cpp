/*
 * Logs a request around the rest of the middleware chain. RequestLogger attaches a shared
 * RequestEntry to the request, writes the request entry unless the logger is concise, awaits the
 * next handler and then writes the response entry. An exception from the handler is held until
 * that entry is done and then passed on. Code further down the chain reaches the same RequestEntry
 * through EntryOf or RecordFault, which is how a fault's text ends up in the response message.
 */
#include "lib/log/request_log.hpp"

#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "lib/core/ascii.hpp"

namespace slog {
namespace {

// The decoded path of a request target: the path of an absolute-form target
// without its scheme and authority, the query left off, %XX escapes undone.
std::string decodedPath(std::string_view target) {
  if (auto scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    auto slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
  }
  target = target.substr(0, target.find('?'));
  std::string path;
  path.reserve(target.size());
  for (size_t i = 0; i < target.size(); ++i) {
    // Only a complete escape with two hex digits is decoded: "a%20b" gives "a b", while "%4" at
    // the end or "%zz" is copied as it stands.
    if (target[i] == '%' && i + 2 < target.size() && core::HexDigitValue(target[i + 1]) >= 0 &&
        core::HexDigitValue(target[i + 2]) >= 0) {
      path += static_cast<char>(core::HexDigitValue(target[i + 1]) * 16 + core::HexDigitValue(target[i + 2]));
      i += 2;
    } else {
      path += target[i];
    }
  }
  return path;
}

// `full` adds the scheme and the prepared headers, which the request entry carries; the object
// shared by later entries leaves them out. The URL keeps the raw target, while `path` is expected
// already decoded.
Dict requestObject(const http::Request& req, std::string_view path, bool full) {
  std::string_view scheme = req.tls ? "https" : "http";
  Dict request;
  request.Str("requestURL", fmt::format("{}://{}{}", scheme, req.host, req.target))
      .Str("requestMethod", req.method)
      .Str("requestPath", path)
      .Str("remoteIP", req.remoteAddr)
      .Str("proto", req.Proto());
  if (!req.id.empty()) request.Str("requestID", req.id);
  if (full) {
    request.Str("scheme", scheme);
    if (!req.header.Empty()) request.Object("header", PrepareHeaders(req.header));
  }
  return request;
}

Level responseLevel(int status) {
  // Zero means no status was written, for example after an aborted response, and is worth a
  // warning.
  if (status <= 0) return Level::Warn;
  if (status < 400) return Level::Info;
  if (status < 500) return Level::Warn;
  return Level::Error;
}

std::string_view statusLabel(int status) {
  if (status >= 100 && status < 300) return "OK";
  if (status >= 300 && status < 400) return "Redirect";
  if (status >= 400 && status < 500) return "Client Error";
  if (status >= 500) return "Server Error";
  return "Unknown";
}

void writeResponseEntry(RequestEntry& entry, const Logger& service, const http::Response& res,
                        std::chrono::steady_clock::time_point start) {
  const int status = res.Status();
  const Level level = responseLevel(status);
  // Leaving here also avoids building the request object, since entry.Logger() is called only at
  // the end.
  if (!service.Enabled(level)) return;
  const double elapsedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

  Dict response;
  response.Int("status", status).Uint("bytes", res.BytesWritten()).Float("elapsed", elapsedMs);
  if (!service.Concise()) {
    if (status >= 400) {
      // The body is logged for statuses from 400 up, and at most its first 512 bytes; "bytes"
      // still reports the full count.
      BodyCapture capture;
      for (const http::BodyChunk& chunk : res.Body()) capture.Write(chunk.data);
      response.Str("body", capture.View());
    }
    if (!res.Header().Empty()) response.Object("header", PrepareHeaders(res.Header()));
  }
  std::string message = fmt::format("Response: {} {}", status, statusLabel(status));
  if (entry.Faulted()) message = fmt::format("{} - {}", message, entry.Fault());
  entry.Logger().WithLevel(level).Dict("httpResponse", response).Msg(message);
}

}  // namespace

const Logger& RequestEntry::Logger() {
  // Built once and then reused; RecordFault replaces it with a copy that has more fields.
  if (!logger_) {
    const Dict request = requestObject(*request_, decodedPath(request_->target), false);
    logger_ = base_.With().Dict("httpRequest", request).Logger();
  }
  return *logger_;
}

void RequestEntry::RecordFault(std::string_view what, std::string_view stacktrace) {
  const bool console = !base_.JSONForm();
  // Calling Logger() first puts "httpRequest" in place before the fault fields, even if nothing
  // has been logged through this entry yet.
  logger_ = Logger()
                .With()
                .Str("stacktrace", console ? std::string_view("#") : stacktrace)
                .Str("panic", what)
                .Logger();
  faulted_ = true;
  fault_ = std::string(what);
  // The trace is written whatever the logger's threshold, unless logging is disabled altogether.
  if (console && base_.GetLevel() != Level::Disabled) {
    base_.writeRaw(fmt::format("panic: {}\n\n{}\n", what, stacktrace));
  }
}

RequestEntry* EntryOf(http::Request& req) {
  // Only the request-log step below sets it, always to a RequestEntry.
  return static_cast<RequestEntry*>(req.logEntry.get());
}

void RecordFault(http::Request& req, std::string_view what, std::string_view stacktrace) {
  if (RequestEntry* entry = EntryOf(req)) entry->RecordFault(what, stacktrace);
}

Dict PrepareHeaders(const http::Headers& headers) {
  // The map merges names that differ only in case and yields them in sorted order.
  std::map<std::string, std::vector<std::string_view>> byName;
  for (const auto& [name, value] : headers.Fields()) byName[core::AsciiLower(name)].push_back(value);
  Dict prepared;
  for (const auto& [name, values] : byName) {
    if (name == "authorization" || name == "cookie" || name == "set-cookie") {
      prepared.Str(name, "***");
    } else if (values.size() == 1) {
      prepared.Str(name, values.front());
    } else {
      prepared.Str(name, fmt::format("[{}]", fmt::join(values, "], [")));
    }
  }
  return prepared;
}

void BodyCapture::Write(std::string_view data) {
  // size_ never exceeds kCapacity, so this cannot wrap. Once full, room is 0 and further writes
  // copy nothing.
  size_t room = kCapacity - size_;
  size_t n = data.size() < room ? data.size() : room;
  std::copy_n(data.data(), n, bytes_.data() + size_);
  size_ += n;
}

http::Middleware RequestLogger(Logger logger) {
  return [logger](http::Handler next) -> http::Handler {
    // The coroutine reads `logger` and `next` from this closure, so the handler object must
    // outlive the awaitable it returns, as must the request and response.
    return [logger, next](http::Request& req, http::Response& res) -> boost::asio::awaitable<void> {
      auto entry = std::make_shared<RequestEntry>(logger, req);
      req.logEntry = entry;
      if (!logger.Concise()) {
        if (Event event = logger.Info(); event.Enabled()) {
          const std::string path = decodedPath(req.target);
          event.Dict("httpRequest", requestObject(req, path, true))
              .Msgf("Request: {} {}", req.method, path);
        }
      }
      // Taken after the request entry, so writing that entry does not count towards the elapsed
      // time.
      const auto start = std::chrono::steady_clock::now();
      std::exception_ptr escaped;
      try {
        co_await next(req, res);
      } catch (...) {
        escaped = std::current_exception();
      }
      writeResponseEntry(*entry, logger, res, start);
      if (escaped) std::rethrow_exception(escaped);
    };
  };
}

}  // namespace slog
