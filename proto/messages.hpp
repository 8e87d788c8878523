#pragma once
// The administration protocol: the WebServerAPI service interface and the
// HTTP handler that serves it with JSON bodies over POST under
// /rpc/WebServerAPI/<operation>.
//
// Mounting (the route table sends every method under /rpc/ here):
//   router.Handle("/rpc/*", proto::AsHandler(proto::NewWebServerAPIServer(serverAPI)));
//
// The handler writes no log lines; a fault thrown by an operation is
// answered with a 500 error body and then thrown on to the recovery step.

#include <boost/asio/awaitable.hpp>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "lib/core/error.hpp"
#include "lib/http/message/message.hpp"
#include "proto/context_keys.hpp"
#include "proto/webrpc_error.hpp"

namespace proto {

// What an operation receives as its call context: the request, carrying the
// middleware's values and those of context_keys.hpp.
using CallContext = http::Request;

// The service. An operation fails by returning an error; a WebRPCError
// (AsError) is answered as it is, any other error as WebrpcEndpoint (400).
class WebServerAPI {
 public:
  virtual ~WebServerAPI() = default;
  virtual boost::asio::awaitable<core::Result<std::vector<std::string>>> GetCachedFileHashes(
      CallContext& ctx) = 0;
  virtual boost::asio::awaitable<core::Result<bool>> InvalidateCachedFilesByURL(
      CallContext& ctx, std::vector<std::string> uris) = 0;
  virtual boost::asio::awaitable<core::Result<bool>> InvalidateCachedFilesByHash(
      CallContext& ctx, std::vector<std::string> sha256Hashes) = 0;
  virtual boost::asio::awaitable<core::Result<bool>> PurgeInvalidCachedFiles(CallContext& ctx) = 0;
};

// Service name -> its operations in declaration order.
extern const std::map<std::string, std::vector<std::string>> WebRPCServices;

// An HTTP handler for one service.
class WebRPCServer {
 public:
  virtual ~WebRPCServer() = default;
  virtual boost::asio::awaitable<void> ServeHTTP(http::Request& r, http::Response& w) = 0;
};

std::shared_ptr<WebRPCServer> NewWebServerAPIServer(std::shared_ptr<WebServerAPI> api);

// The server as a handler for the route table; it keeps the server alive.
http::Handler AsHandler(std::shared_ptr<WebRPCServer> server);

// Answers with the error body of `err`: the record itself when `err` is a
// WebRPCError, else WebrpcEndpoint with the error's text as the cause.
void RespondWithError(http::Response& w, const core::Error& err);

}  // namespace proto
