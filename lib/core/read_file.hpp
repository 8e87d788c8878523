#pragma once
// Reads a whole file into memory: for the small files read in one go (a TLS
// pair, a journal or a log under test), never for cache files, which are
// read in pieces and checked as they go.

#include <string>

#include "lib/core/error.hpp"

namespace core {

// The file's bytes, or why they could not be had: "open <path>: <reason>",
// "read <path>: <reason>".
Result<std::string> ReadFile(const std::string& path);

}  // namespace core
