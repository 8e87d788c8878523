#pragma once
// What the sandbox gives an end-to-end test: where things are and whether
// the test really runs inside it.

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/core/error.hpp"

namespace e2e {

// True inside tests/sandbox/run-in-sandbox.
bool InSandbox();

// The proxy binary under test: $ASSETS_PROXY_BIN, else this build's bin/assets-proxy.
std::filesystem::path ProxyBinary();

// The development CA of this build, or empty when the build was given its TLS pair.
std::filesystem::path DevCa();

// The origin's base URL, "https://assets.quillmere.example".
std::string OriginUrl();

// A new empty directory on the sandbox's private scratch space.
core::Result<std::filesystem::path> MakeTempDir(std::string_view prefix);

}  // namespace e2e
