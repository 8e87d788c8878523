#pragma once
// What a cache directory holds, for the passes that walk it.

#include <string>
#include <vector>

#include "lib/core/error.hpp"

namespace proxycache {

struct DirEntry {
  std::string name;
  bool isDir = false;
};

// The entries of `dir` (without "." and ".."), sorted by name. Errors name
// the call and the directory: "open DIR: ...", "readdirent DIR: ...".
core::Result<std::vector<DirEntry>> readDirSorted(const std::string& dir);

}  // namespace proxycache
