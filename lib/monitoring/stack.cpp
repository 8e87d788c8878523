/*
 * Collects the calling thread's return addresses and looks up a function and module for each,
 * making mangled names readable.
 */
#include "lib/monitoring/stack.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace monitoring {

// Falls back to the given name when it can't be demangled, as with a plain C symbol like "main".
std::string Demangle(const char* name) {
  if (name == nullptr) return {};
  int status = 0;
  // The demangler allocates with malloc, so the result must go to free.
  std::unique_ptr<char, decltype(&std::free)> readable(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && readable ? std::string(readable.get()) : std::string(name);
}

std::vector<Frame> CurrentStack(int skip) {
  constexpr int kMaxFrames = 128;
  std::array<void*, kMaxFrames> addresses{};
  int count = ::backtrace(addresses.data(), kMaxFrames);
  std::vector<Frame> frames;
  // Entry 0 is this function itself; `skip` drops further callers.
  for (int i = 1 + skip; i < count; ++i) {
    Frame frame;
    frame.address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
    Dl_info info{};
    if (::dladdr(addresses[static_cast<std::size_t>(i)], &info) != 0) {
      if (info.dli_sname != nullptr) frame.function = Demangle(info.dli_sname);
      if (info.dli_fname != nullptr) frame.module = info.dli_fname;
    }
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace monitoring
