#pragma once
// The plain process log: one line per write on standard error, each line
// starting with the local "2006/01/02 15:04:05 " stamp. It has no levels;
// fatal start-up lines, upstream retry lines and the journal's replay warning
// go here.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace core::plainlog {

// Writes one line (a line feed is added unless the text ends with one).
void Print(std::string_view text);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Print(fmt::format(f, std::forward<Args>(args)...));
}

// Writes the line and ends the process at once with status 1; no clean-up runs.
[[noreturn]] void Fatal(std::string_view text);

template <class... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> f, Args&&... args) {
  Fatal(fmt::format(f, std::forward<Args>(args)...));
}

// The stamp for the current local time, "2006/01/02 15:04:05 ".
std::string Stamp();

}  // namespace core::plainlog
