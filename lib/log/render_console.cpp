/*
 * Builds one console line from an entry's parts: timestamp, level, message and then the fields as
 * name=value pairs. RenderConsole appends to the caller's `line`, so text already in it stays. The
 * fields arrive as packed records and are sorted into a per-thread vector before they are written.
 * The sink's colour flag is handed to the helpers, which leave out every escape sequence when it
 * is off.
 */
#include <algorithm>

#include "lib/log/encoding.hpp"
#include "lib/log/records.hpp"
#include "lib/log/sink.hpp"

namespace slog::detail {
namespace {

constexpr std::string_view kReset = "\x1b[0m";

void appendColored(std::string& line, std::string_view text, std::string_view code, bool color) {
  if (!color) {
    line.append(text);
    return;
  }
  line += "\x1b[";
  line.append(code);
  line += 'm';
  line.append(text);
  line.append(kReset);
}

void appendLevel(std::string& line, Level level, bool color) {
  auto boldRed = [&](std::string_view abbreviation) {
    if (!color) {
      line.append(abbreviation);
      return;
    }
    line += "\x1b[1m\x1b[31m";
    line.append(abbreviation);
    line.append(kReset);
    line.append(kReset);
  };
  switch (level) {
    case Level::Trace: appendColored(line, "TRC", "35", color); break;
    case Level::Debug: appendColored(line, "DBG", "33", color); break;
    case Level::Info: appendColored(line, "INF", "32", color); break;
    case Level::Warn: appendColored(line, "WRN", "31", color); break;
    case Level::Error: boldRed("ERR"); break;
    case Level::Fatal: boldRed("FTL"); break;
    case Level::Panic: boldRed("PNC"); break;
    case Level::None: line += "???"; break;
    default: appendColored(line, LevelText(level), "1", color); break;
  }
}

// Quoting applies to the text kind alone; values of other kinds go out exactly as the record holds
// them.
void appendValue(std::string& line, const Record& field) {
  if (field.kind == Kind::Text && NeedsQuote(field.value)) {
    AppendQuoted(line, field.value);
  } else {
    line.append(field.value);
  }
}

}  // namespace

void RenderConsole(std::string& line, const Sink& sink, Level level, std::string_view records,
                   std::string_view timestamp, std::string_view message) {
  const bool color = sink.color;
  appendColored(line, timestamp, "90", color);
  line += ' ';
  appendLevel(line, level, color);
  if (!message.empty()) {
    line += ' ';
    line.append(message);
  }
  // Kept per thread so its storage is reused from line to line. The views left in it point into
  // `records` and are stale after the call; SortMembers replaces them before the next use.
  thread_local std::vector<Record> fields;
  SortMembers(records, fields);
  // Names are unique now, so at most one "error" moves to the front.
  auto error = std::find_if(fields.begin(), fields.end(),
                            [](const Record& f) { return f.name == kErrorField; });
  // A rotation keeps the other fields in name order: a, b, error, c becomes error, a, b, c.
  if (error != fields.end()) std::rotate(fields.begin(), error, error + 1);
  for (const Record& field : fields) {
    line += ' ';
    const bool isError = field.name == kErrorField;
    if (color) {
      line += "\x1b[36m";
      line.append(field.name);
      line += '=';
      line.append(kReset);
    } else {
      line.append(field.name);
      line += '=';
    }
    if (isError && color) {
      line += "\x1b[31m";
      appendValue(line, field);
      line.append(kReset);
    } else {
      appendValue(line, field);
    }
  }
  line += '\n';
}

}  // namespace slog::detail
