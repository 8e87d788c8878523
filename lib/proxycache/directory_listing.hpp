#pragma once
// What a cache directory holds, for the passes that walk it.

#include <string>
#include <vector>

#include "lib/core/error.hpp"

namespace proxycache {

struct dirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of `dir` (without "." and ".."), sorted by name. Errors name
// the call and the directory: "open DIR: ...", "readdirent DIR: ...".
core::Result<std::vector<dirEntry>> readDirSorted(const std::string& dir);

}  // namespace proxycache
