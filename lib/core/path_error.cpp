/*
 * Joins call and path into a prefix and leaves the reason's text to ErrnoError.
 */
#include "lib/core/path_error.hpp"

#include <string>

namespace core {

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string prefix(op);
  prefix += ' ';
  prefix += path;
  prefix += ": ";
  return ErrnoError(prefix, errnum);
}

}  // namespace core
