/*
 * Serves the operations of WebServerAPI as JSON over HTTP POST. A request passes the method test,
 * the path lookup and the Content-Type test in that order, and the first that fails writes the
 * answer; only then is a list argument decoded and the service called. Results and errors end in
 * respondOK or respondWith, which write header, status and body. The handler shares ownership of
 * the server, so the server lives at least as long as a running call.
 */
#include "proto/messages.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <string_view>

#include "lib/core/fault_text.hpp"
#include "proto/json_decode.hpp"
#include "proto/json_encode.hpp"
#include "proto/quote.hpp"
#include "proto/request_path.hpp"

namespace proto {

// Does not drive routing: ServeHTTP compares full paths of its own, so a new operation needs an
// entry here and a branch there.
const std::map<std::string, std::vector<std::string>> WebRPCServices = {
    {"WebServerAPI",
     {"GetCachedFileHashes", "InvalidateCachedFilesByURL", "InvalidateCachedFilesByHash",
      "PurgeInvalidCachedFiles"}},
};

namespace {

using boost::asio::awaitable;

constexpr std::string_view kServiceName = "WebServerAPI";

void respondWith(http::Response& w, const WebRPCError& rpcErr) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(static_cast<int>(rpcErr.HTTPStatus));
  w.Write(json::EncodeError(rpcErr));
}

void respondWithCause(http::Response& w, const WebRPCError& kind, std::string cause) {
  respondWith(w, ErrorWithCause(kind, core::Error(std::move(cause))));
}

void respondOK(http::Response& w, const std::string& body) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
}

// Runs a service call; a fault is answered with WebrpcServerPanic and then
// thrown on, so the recovery step still sees it (and keeps this answer).
template <class R>
awaitable<R> captureFault(http::Response& w, awaitable<R> call) {
  try {
    // The awaitable is lazy, so the body of an operation written as a coroutine runs only here,
    // inside the try, and its exceptions arrive at this co_await.
    co_return co_await std::move(call);
  } catch (...) {
    respondWithCause(w, ErrWebrpcServerPanic, core::DescribeFault(std::current_exception()));
    throw;
  }
}

// True when the first Content-Type value names JSON, parameters aside;
// otherwise answers 400 and returns false.
bool acceptsJSON(const http::Request& r, http::Response& w) {
  const std::string value = r.header.Get("Content-Type");
  std::string mediaType = value.substr(0, value.find(';'));
  for (char& c : mediaType) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = mediaType.find_first_not_of(kSpace);
  const auto last = mediaType.find_last_not_of(kSpace);
  // The view points into mediaType, which must outlive it. For " application/json\t" first is 1
  // and last is 16, which leaves 16 characters; a blank value has no first, and substr(npos) would
  // throw.
  const std::string_view trimmed =
      first == std::string::npos ? std::string_view{}
                                 : std::string_view(mediaType).substr(first, last - first + 1);
  if (trimmed == "application/json") return true;
  respondWithCause(w, ErrWebrpcBadRequest, "unexpected Content-Type: " + Quote(value));
  return false;
}

class webServerAPIServer final : public WebRPCServer {
 public:
  explicit webServerAPIServer(std::shared_ptr<WebServerAPI> api) : api_(std::move(api)) {}

  awaitable<void> ServeHTTP(http::Request& r, http::Response& w) override {
    // Both are pointers to the caller's objects, valid only while this exchange lasts. The names
    // are stored as std::string, the type that readers must ask for.
    r.values[HTTPResponseWriterCtxKey.String()] = &w;
    r.values[HTTPRequestCtxKey.String()] = &r;
    r.values[ServiceNameCtxKey.String()] = std::string(kServiceName);

    // Comes before the path lookup, so a GET to an unknown path gets 405 and not 404. The
    // comparison is case-sensitive: "post" is refused.
    if (r.method != "POST") {
      respondWithCause(w, ErrWebrpcBadMethod,
                       fmt::format("unsupported method {} (only POST is allowed)", Quote(r.method)));
      co_return;
    }
    const std::string path = DecodedPath(r);
    if (path == "/rpc/WebServerAPI/GetCachedFileHashes") {
      if (acceptsJSON(r, w)) co_await serveGetCachedFileHashesJSON(r, w);
    } else if (path == "/rpc/WebServerAPI/InvalidateCachedFilesByURL") {
      if (acceptsJSON(r, w)) co_await serveInvalidateCachedFilesByURLJSON(r, w);
    } else if (path == "/rpc/WebServerAPI/InvalidateCachedFilesByHash") {
      if (acceptsJSON(r, w)) co_await serveInvalidateCachedFilesByHashJSON(r, w);
    } else if (path == "/rpc/WebServerAPI/PurgeInvalidCachedFiles") {
      if (acceptsJSON(r, w)) co_await servePurgeInvalidCachedFilesJSON(r, w);
    } else {
      respondWithCause(w, ErrWebrpcBadRoute, "no handler for path " + Quote(path));
    }
  }

 private:
  static void setMethodName(http::Request& r, std::string_view name) {
    r.values[MethodNameCtxKey.String()] = std::string(name);
  }

  // The list under `member` of the request body, or nothing after answering 400.
  static std::optional<std::vector<std::string>> decodeList(const http::Request& r,
                                                            http::Response& w,
                                                            std::string_view member) {
    auto list = json::DecodeListMember(r.body, member);
    if (!list) {
      respondWith(w, ErrorWithCause(ErrWebrpcBadRequest,
                                    core::wrap("failed to unmarshal request data: ", list.error())));
      // Nothing means that the answer is written and the caller must stop. An empty list, as from
      // "{}", is a valid argument and still reaches the service.
      return std::nullopt;
    }
    return std::move(*list);
  }

  static void respondBool(http::Response& w, const core::Result<bool>& ok) {
    // An error is not the same as false, which goes out as {"ok":false} with status 200.
    if (!ok) return RespondWithError(w, ok.error());
    respondOK(w, json::EncodeBoolBody("ok", *ok));
  }

  awaitable<void> serveGetCachedFileHashesJSON(http::Request& r, http::Response& w) {
    setMethodName(r, "GetCachedFileHashes");
    auto hashes = co_await captureFault(w, api_->GetCachedFileHashes(r));
    if (!hashes) co_return RespondWithError(w, hashes.error());
    respondOK(w, json::EncodeListBody("sha256Hashes", *hashes));
  }

  awaitable<void> serveInvalidateCachedFilesByURLJSON(http::Request& r, http::Response& w) {
    setMethodName(r, "InvalidateCachedFilesByURL");
    auto uris = decodeList(r, w, "uris");
    if (!uris) co_return;
    respondBool(w, co_await captureFault(w, api_->InvalidateCachedFilesByURL(r, std::move(*uris))));
  }

  awaitable<void> serveInvalidateCachedFilesByHashJSON(http::Request& r, http::Response& w) {
    setMethodName(r, "InvalidateCachedFilesByHash");
    auto hashes = decodeList(r, w, "sha256Hashes");
    if (!hashes) co_return;
    respondBool(w, co_await captureFault(w, api_->InvalidateCachedFilesByHash(r, std::move(*hashes))));
  }

  awaitable<void> servePurgeInvalidCachedFilesJSON(http::Request& r, http::Response& w) {
    setMethodName(r, "PurgeInvalidCachedFiles");
    respondBool(w, co_await captureFault(w, api_->PurgeInvalidCachedFiles(r)));
  }

  const std::shared_ptr<WebServerAPI> api_;
};

// Takes the server by value so that the coroutine frame holds a share until ServeHTTP ends; r and
// w are references and must outlive the call.
awaitable<void> serveKeepingAlive(std::shared_ptr<WebRPCServer> server, http::Request& r,
                                  http::Response& w) {
  co_await server->ServeHTTP(r, w);
}

}  // namespace

std::shared_ptr<WebRPCServer> NewWebServerAPIServer(std::shared_ptr<WebServerAPI> api) {
  return std::make_shared<webServerAPIServer>(std::move(api));
}

http::Handler AsHandler(std::shared_ptr<WebRPCServer> server) {
  // A plain lambda, not a coroutine: a coroutine lambda would reach its capture through the
  // closure, which may be gone by the time it runs. Here each call copies the pointer into
  // serveKeepingAlive instead.
  return [server = std::move(server)](http::Request& r, http::Response& w) {
    return serveKeepingAlive(server, r, w);
  };
}

void RespondWithError(http::Response& w, const core::Error& err) {
  // Only an error that is itself a record keeps its status: a wrapped ErrWebrpcBadRoute is
  // answered with 400 as an endpoint error, not with 404.
  respondWith(w, AsWebRPCError(err).value_or(ErrorWithCause(ErrWebrpcEndpoint, err)));
}

}  // namespace proto
