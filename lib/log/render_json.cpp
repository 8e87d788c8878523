/*
 * Writes one entry as a JSON object on its own line, keeping the fields in recorded order. Each
 * member before the timestamp ends with a comma, which works because the timestamp always follows.
 */
#include "lib/core/json_string.hpp"
#include "lib/log/encoding.hpp"
#include "lib/log/records.hpp"
#include "lib/log/sink.hpp"

namespace slog::detail {

void RenderJSON(std::string& line, const Sink& sink, Level level, std::string_view records,
                std::string_view timestamp, std::string_view message) {
  line += '{';
  if (level != Level::None) {
    core::AppendJSONString(line, sink.levelField);
    line += ':';
    core::AppendJSONString(line, LevelText(level));
    line += ',';
  }
  ForEachRecord(records, [&](const Record& field) {
    core::AppendJSONString(line, field.name);
    line += ':';
    AppendJSONValue(line, field);
    line += ',';
  });
  // The timestamp goes in unescaped, so it must contain nothing JSON would escape.
  line += "\"timestamp\":\"";
  line.append(timestamp);
  line += '"';
  if (!message.empty()) {
    line += ",\"message\":";
    core::AppendJSONString(line, message);
  }
  line += "}\n";
}

}  // namespace slog::detail
