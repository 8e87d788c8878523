#pragma once
// Readable stack traces for the fault-recovery step.

#include <string>

namespace slog {

// The calling thread's stack, one frame a line ("#3 0x... in fn at file:line"),
// innermost first, without this function's own frame and `skip` more. File
// and line need debug information; without it the symbol table still names
// the functions. Called in a catch block it shows the catching frames: C++
// has unwound the throwing ones by then.
std::string CurrentStacktrace(int skip = 0);

}  // namespace slog
