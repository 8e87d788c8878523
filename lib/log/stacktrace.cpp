#include "lib/log/stacktrace.hpp"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <fmt/format.h>

namespace slog {
namespace {

void ignoreError(void*, const char*, int) {}

// One state for the process: libbacktrace caches the debug information it
// reads and never frees the state.
backtrace_state* state() {
  static backtrace_state* s = backtrace_create_state(nullptr, /*threaded=*/1, ignoreError, nullptr);
  return s;
}

std::string demangle(const char* name) {
  if (name == nullptr) return "??";
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> plain(
      abi::__cxa_demangle(name, nullptr, nullptr, &status), &std::free);
  return status == 0 && plain ? std::string(plain.get()) : std::string(name);
}

struct Collector {
  std::string text;
  int frame = 0;
};

void symbolFound(void* data, uintptr_t, const char* symbol, uintptr_t, uintptr_t) {
  static_cast<Collector*>(data)->text += demangle(symbol);
}

int frameFound(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* out = static_cast<Collector*>(data);
  if (pc == static_cast<uintptr_t>(-1)) return 0;  // end marker of some unwinders
  fmt::format_to(std::back_inserter(out->text), "#{} {:#x} in ", out->frame++, pc);
  if (function != nullptr) {
    out->text += demangle(function);
  } else {
    // No debug information: fall back on the symbol table.
    size_t before = out->text.size();
    backtrace_syminfo(state(), pc, symbolFound, ignoreError, out);
    if (out->text.size() == before) out->text += "??";
  }
  if (file != nullptr) fmt::format_to(std::back_inserter(out->text), " at {}:{}", file, line);
  out->text += '\n';
  return 0;
}

}  // namespace

std::string CurrentStacktrace(int skip) {
  Collector out;
  if (backtrace_state* s = state()) {
    // Skip backtrace_full's caller frame (this function) as well.
    backtrace_full(s, skip + 1, frameFound, ignoreError, &out);
  }
  if (out.text.empty()) out.text = "(no stack trace available)\n";
  return out.text;
}

}  // namespace slog
