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
  // Request bodies held in memory at once, all connections together; a body
  // that would pass it is answered 503. Eight bodies of the largest size.
  std::uint64_t maxBufferedBodyBytes = 64 << 20;
  // Request bodies one HTTP/2 connection may hold: its flow-control window,
  // given back as handlers finish with their bodies. Two of the largest
  // size, so one full-size upload never waits for another.
  std::uint64_t maxConnectionBodyBytes = 16 << 20;
  // Connections served at once; beyond it the server stops accepting (new
  // ones wait in the listen queue) until one ends. A browser opens six per
  // host; each connection may hold a request head of maxHeaderBytes.
  std::size_t maxConnections = 256;

  // I/O threads; 0 means one per usable CPU.
  std::size_t threads = 0;

  // Where the server reports what it cannot hand to anyone else (TLS
  // handshake failures, faults that escaped the handler chain, accept
  // errors). Empty: the plain process log.
  std::function<void(std::string_view)> errorLog;
};

}  // namespace http
