#pragma once
// Readable stack traces and fault texts for the fault-recovery step.

#include <exception>
#include <string>

namespace slog {

// The calling thread's stack, one frame a line ("#3 0x... in fn at file:line"),
// innermost first, without this function's own frame and `skip` more. File
// and line need debug information; without it the symbol table still names
// the functions. Called in a catch block it shows the catching frames: C++
// has unwound the throwing ones by then.
std::string CurrentStacktrace(int skip = 0);

// The fault value in its detailed text form: what() for a standard
// exception, the message for a core::Error, a fixed text otherwise.
std::string FaultText(std::exception_ptr fault);

}  // namespace slog
