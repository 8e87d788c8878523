// The entry point: parse the switches, build the configuration, start the
// server and its readiness probe, then serve until SIGTERM or SIGINT asks for
// a clean stop (at any moment, the start-up included).

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "assetsproxy/server.hpp"
#include "cmd/assets-proxy/flags.hpp"
#include "cmd/assets-proxy/keypair.hpp"
#include "cmd/assets-proxy/process_signals.hpp"
#include "config/config.hpp"
#include "lib/core/context.hpp"
#include "lib/core/plainlog.hpp"
#include "lib/core/read_file.hpp"

namespace {

// Requests in flight when a stop is asked for may finish for this long.
constexpr auto kStopGrace = std::chrono::seconds(10);

// Stops serving and ends the process with status 0.
[[noreturn]] void stopCleanly(assetsproxy::Server& server) {
  if (auto drained = server.Shutdown(kStopGrace); !drained) {
    core::plainlog::Print(drained.error().Message());
  }
  std::fflush(stdout);
  // Handlers may still wait on fetches of up to 120 s on other threads:
  // the process ends here without running static destructors under them.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  using core::plainlog::Fatalf;
  cmd::IgnoreBrokenPipes();
  const core::ContextPtr stop = cmd::WatchStopSignals();

  std::string workDir = "./";
  std::string listen = "127.0.0.1:41214";
  bool ssl = true;
  std::string certPath;
  std::string keyPath;

  cmd::FlagSet flags(argc > 0 ? argv[0] : "assets-proxy");
  flags.String("w", &workDir, "work directory");
  flags.String("l", &listen, "listen address");
  flags.Bool("s", &ssl, "enable SSL for serving assets at " + cmd::kSslLocalhostName);
  flags.String("c", &certPath, "path to SSL cert");
  flags.String("k", &keyPath, "path to SSL key");

  auto parsed = flags.Parse(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  switch (parsed.outcome) {
    case cmd::FlagSet::Outcome::kHelp:
      std::cerr << flags.Usage() << std::flush;
      return 0;
    case cmd::FlagSet::Outcome::kError:
      std::cerr << parsed.error << '\n' << flags.Usage() << std::flush;
      return 2;
    case cmd::FlagSet::Outcome::kParsed:
      break;
  }

  // The server holds the configuration by reference for the life of the process.
  static config::Config cfg = config::New();
  if (!workDir.empty()) cfg.Service.WorkingDirectory = workDir;
  if (!listen.empty()) cfg.Service.Listen = listen;
  if (ssl) {
    cfg.SSL.Enabled = true;
    cfg.SSL.Cert = cmd::sslLocalhostCRT;
    cfg.SSL.Key = cmd::sslLocalhostKey;
  }
  if (!certPath.empty()) {
    auto cert = core::ReadFile(certPath);
    if (!cert) {
      Fatalf("failed to load SSL cert file ({}) from disk: {}", certPath, cert.error().Message());
    }
    cfg.SSL.Cert = std::move(*cert);
  }
  if (!keyPath.empty()) {
    auto key = core::ReadFile(keyPath);
    if (!key) {
      Fatalf("failed to load SSL key file ({}) from dist: {}", keyPath, key.error().Message());
    }
    cfg.SSL.Key = std::move(*key);
  }

  auto server = assetsproxy::NewServer(cfg);
  if (!server) Fatalf("NewServer: {}", server.error().Message());

  // The run context, and with it Done, ends when a stop is asked for.
  std::thread([srv = *server, stop] {
    auto status = srv->Run(stop);
    if (!status) Fatalf("Run: {}", status.error().Message());
  }).detach();

  // The probe runs beside the wait for a stop, not before it: a probe whose
  // upstream request failed sits out the client's retry waits (up to 1.55 s),
  // which no context cuts short, and a stop asked for meanwhile must still
  // close the listener at once.
  std::thread([srv = *server, stop] {
    auto ready = srv->Ready(stop);
    if (!ready && !stop->Done()) Fatalf("Ready: {}", ready.error().Message());
  }).detach();

  while (!stop->WaitFor(std::chrono::hours(24))) {
  }
  stopCleanly(**server);
}
