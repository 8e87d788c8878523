/*
 * Parses command-line switches into variables the caller owns and renders the help text for them.
 * String and Bool record a pointer to each variable, so the variables must outlive the set and be
 * declared to it before Parse. Parse hands the list to parseOne one switch at a time, sharing an
 * index that parseOne moves forward, until an error, a help request or a stop. Values are stored
 * as they are met, so switches ahead of a faulty one have already taken effect when the error is
 * returned.
 */
#include "cmd/assets-proxy/flags.hpp"

#include <fmt/format.h>

#include <optional>

#include "lib/core/quote.hpp"

namespace cmd {
namespace {

// The accepted spellings of a boolean value.
std::optional<bool> parseBool(std::string_view v) {
  // Only these exact spellings count, so "tRUE" or "yes" gives nullopt, which the caller can tell
  // from a valid false.
  for (auto t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return true;
  }
  for (auto f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return false;
  }
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // The default text is copied from the target now, so Usage still shows it after Parse has
  // changed the variable. Declaring a name again replaces the earlier switch.
  flags_[std::move(name)] = Flag{target, std::move(usage), *target};
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_[std::move(name)] = Flag{target, std::move(usage), *target ? "true" : "false"};
}

// Moves i past what it consumed: two places for "-w x", one for "-w=x" or "--", none for an
// argument that is no switch, which thus stays in the rest.
core::Status FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& stop,
                               bool& help) {
  const std::string& arg = args[i];
  // An empty argument or a lone "-" is no switch. The length check also makes arg[1] below a real
  // character.
  if (arg.size() < 2 || arg[0] != '-') {
    stop = true;
    return {};
  }
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the switches and is consumed
      ++i;
      stop = true;
      return {};
    }
  }
  std::string name = arg.substr(dashes);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return core::Fail("bad flag syntax: " + arg);
  }
  ++i;
  std::optional<std::string> value;
  // Only the first "=" splits, so "-c=a=b" stores "a=b". "-w=" yields an empty value, which
  // differs from none and does not take the next argument.
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Checked only after the lookup fails, so a program may declare its own "h" or "help".
    if (name == "help" || name == "h") {
      help = true;
      return {};
    }
    return core::Fail("flag provided but not defined: -" + name);
  }
  Flag& flag = it->second;
  if (auto* b = std::get_if<bool*>(&flag.target)) {
    if (!value) {
      **b = true;
      return {};
    }
    auto parsed = parseBool(*value);
    if (!parsed) {
      return core::Fail(fmt::format("invalid boolean value {} for -{}: parse error", core::Quote(*value),
                                    name));
    }
    **b = *parsed;
    return {};
  }
  if (!value) {
    // i already stands past the switch. The next argument is taken whatever it looks like: "-c -k"
    // stores "-k".
    if (i >= args.size()) return core::Fail("flag needs an argument: -" + name);
    value = args[i++];
  }
  *std::get<std::string*>(flag.target) = *value;
  return {};
}

FlagSet::ParseResult FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    bool stop = false;
    bool help = false;
    auto status = parseOne(args, i, stop, help);
    if (!status) return {Outcome::kError, status.error().Message(), {}};
    if (help) return {Outcome::kHelp, {}, {}};
    if (stop) break;
  }
  // i is now at the first argument that is no switch, just after "--", or at the end, which gives
  // an empty rest.
  return {Outcome::kParsed, {}, std::vector<std::string>(args.begin() + static_cast<long>(i),
                                                         args.end())};
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, flag] : flags_) {
    const bool isBool = std::holds_alternative<bool*>(flag.target);
    // Two blanks, a dash and one letter make four characters, so "  -s" passes the length test
    // below, while "  -w string" puts its help on a new line.
    std::string line = "  -" + name;
    if (!isBool) line += " string";
    // A one-letter switch without a kind keeps its help on the same line.
    line += (line.size() <= 4) ? "\t" : "\n    \t";
    line += flag.usage;
    if (isBool) {
      if (flag.defaultText == "true") line += " (default true)";
    } else if (!flag.defaultText.empty()) {
      line += " (default " + core::Quote(flag.defaultText) + ")";
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace cmd
