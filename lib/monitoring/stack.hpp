#pragma once
// Stack traces for fault reports, taken with the C library's backtrace().
// Function names come from the dynamic symbol table, so static functions and
// binaries linked without -rdynamic show addresses only.

#include <cstdint>
#include <string>
#include <vector>

namespace monitoring {

struct Frame {
  std::uintptr_t address = 0;
  std::string function;  // demangled; empty when unknown
  std::string module;    // the executable or shared object holding the frame
};

// The calling thread's stack, innermost frame first, without this function's
// own frame and the `skip` frames above it.
std::vector<Frame> CurrentStack(int skip = 0);

// The readable form of a mangled C++ name; the name itself when it does not
// demangle.
std::string Demangle(const char* name);

}  // namespace monitoring
