#pragma once
// The command-line switch grammar of the program: one or two dashes, text
// switches taking "=value" or the next argument, boolean switches true when
// bare and set with "=value" only, parsing stopped by the first non-switch
// or by "--". The rules match the usual single-dash switch convention so
// that launchers written against it keep working.

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "lib/core/error.hpp"

namespace cmd {

class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  // Declares a switch; the pointee holds the default and receives the value.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { kParsed, kHelp, kError };
  struct ParseResult {
    Outcome outcome;
    std::string error;              // the error line for kError
    std::vector<std::string> rest;  // arguments after the switches
  };
  // Parses `args` (without the program name).
  ParseResult Parse(const std::vector<std::string>& args);

  // "Usage of <program>:" and every switch with its kind, help text and its
  // default when that is neither empty nor false.
  std::string Usage() const;

 private:
  struct Flag {
    std::variant<std::string*, bool*> target;
    std::string usage;
    std::string defaultText;
  };
  core::Status parseOne(const std::vector<std::string>& args, size_t& i, bool& stop,
                        bool& help);

  std::string program_;
  std::map<std::string, Flag> flags_;  // sorted, as the usage lists them
};

}  // namespace cmd
