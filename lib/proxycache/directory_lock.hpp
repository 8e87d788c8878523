#pragma once
// One process per cache directory: a second one would replay the journal,
// cut a torn tail or compact it under the first, which would then append to
// a file no longer in the directory. The lock is flock(2) on the directory
// itself (no file of its own that maintenance would take for an orphan),
// held while the returned descriptor is open and let go by the kernel when
// the process ends, however it ends.

#include <memory>
#include <string>

#include "lib/core/error.hpp"
#include "lib/core/file_descriptor.hpp"

namespace proxycache {

// Errors: "cache directory <absolute path> is in use by another process",
// or "lock <dir>: <reason>" when the directory cannot be opened or locked.
core::Result<std::unique_ptr<core::FileDescriptor>> lockCacheDirectory(const std::string& dir);

}  // namespace proxycache
