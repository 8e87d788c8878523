// Parses any argument list (arguments separated by NUL bytes) with the
// program's own switches. Parsing must end in one of its outcomes, and the
// arguments it leaves over are always the tail of the list.

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/assets-proxy/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    args.emplace_back(rest.substr(0, nul));
    rest = nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1);
  }

  std::string workDir = "./", listen = "127.0.0.1:41214", certPath, keyPath;
  bool ssl = true;
  cmd::FlagSet flags("assets-proxy");
  flags.String("w", &workDir, "work directory");
  flags.String("l", &listen, "listen address");
  flags.Bool("s", &ssl, "enable SSL for serving assets at localhost");
  flags.String("c", &certPath, "path to SSL cert");
  flags.String("k", &keyPath, "path to SSL key");
  const auto result = flags.Parse(args);
  (void)flags.Usage();

  switch (result.outcome) {
    case cmd::FlagSet::Outcome::kParsed:
      if (result.rest.size() > args.size() ||
          !std::equal(result.rest.rbegin(), result.rest.rend(), args.rbegin())) {
        std::abort();
      }
      break;
    case cmd::FlagSet::Outcome::kError:
      if (result.error.empty()) std::abort();
      break;
    case cmd::FlagSet::Outcome::kHelp:
      break;
  }
  return 0;
}
