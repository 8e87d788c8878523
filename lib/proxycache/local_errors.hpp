#pragma once

#include <cerrno>

namespace proxycache {

// Errors of the moment that say nothing about a file: the process or the
// system is short of descriptors or memory, or a call was interrupted. A
// cache file that cannot be read for one of these is still good; only a
// missing, short or mismatching file is a damaged copy.
inline bool isTransientLocalError(int errnum) {
  switch (errnum) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace proxycache
