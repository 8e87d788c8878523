#pragma once
// Readable stack traces and fault texts for the fault-recovery step.

#include <exception>
#include <string>

namespace slog {

// The calling thread's stack, one frame a line ("#3 0x... in fn at file:line"),
// innermost first, without this function's own frame and `skip` more.
std::string CurrentStacktrace(int skip = 0);

// The fault value in its detailed text form: what() for a standard
// exception, the message for a core::Error, a fixed text otherwise.
std::string FaultText(std::exception_ptr fault);

}  // namespace slog
