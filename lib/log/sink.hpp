#pragma once
// The output that a service logger and all its copies share: the settings
// fixed at creation and the one writer of finished lines.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/log/level.hpp"
#include "lib/log/logger.hpp"

namespace slog::detail {

struct Sink {
  int fd = 2;
  Level level = Level::Info;
  std::string levelField = "severity";
  bool json = false;
  bool color = true;
  bool concise = false;
  // Only pipes and sockets raise SIGPIPE; other outputs skip the two extra
  // system calls that guard against it.
  bool pipeLike = false;
  Clock clock;

  // Renders one entry as a whole line, line break included.
  void Render(std::string& line, Level entryLevel, std::string_view records,
              std::string_view message) const;
  // Writes the line with one write(2) (more only if the kernel takes part of
  // it). A failure is reported on standard error and otherwise ignored.
  void Emit(std::string_view line) const;

 private:
  mutable std::mutex writeMutex_;
};

struct LoggerNode {
  std::shared_ptr<const Sink> sink;
  std::string records;  // the logger's own fields, in the order they were added
};

// RFC 3339 in local time with a fraction of up to nine digits, trailing
// zeros removed, and "Z" or the numeric offset.
void AppendTimestamp(std::string& out, std::chrono::system_clock::time_point when);

void RenderJSON(std::string& line, const Sink& sink, Level level, std::string_view records,
                std::string_view timestamp, std::string_view message);
void RenderConsole(std::string& line, const Sink& sink, Level level, std::string_view records,
                   std::string_view timestamp, std::string_view message);

// Per-thread reusable text buffers, so that enabled entries rarely allocate.
std::string* AcquireBuffer();
void ReleaseBuffer(std::string* buffer);

}  // namespace slog::detail
