#pragma once
// Settings of the HTTP server. The defaults are the service's own; tests
// shorten the time-outs.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace http {

struct ServerOptions {
  using Duration = std::chrono::steady_clock::duration;

  // The whole request, head and body, from its first byte.
  Duration readTimeout = std::chrono::seconds(45);
  // The request head, from its first byte (from the connection's start for
  // the first request); also bounds the TLS handshake.
  Duration readHeaderTimeout = std::chrono::seconds(5);
  // From the end of the request head to the end of the response. The
  // request's context ends when it passes, since no answer can be sent then.
  Duration writeTimeout = std::chrono::seconds(45);
  // Between the requests of a kept-alive connection.
  Duration idleTimeout = std::chrono::seconds(45);

  // Larger request heads are answered 431 (signed asset URLs are long).
  std::uint32_t maxHeaderBytes = 1 << 20;
  // Larger request bodies are answered 413; the service's bodies are small.
  std::uint64_t maxBodyBytes = 8 << 20;

  // I/O threads; 0 means one per usable CPU.
  std::size_t threads = 0;

  // Where the server reports what it cannot hand to anyone else (TLS
  // handshake failures, faults that escaped the handler chain, accept
  // errors). Empty: the plain process log.
  std::function<void(std::string_view)> errorLog;
};

}  // namespace http
