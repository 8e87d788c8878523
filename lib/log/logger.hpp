#pragma once
// The service logger: entries with a level, a message and named fields,
// written to standard error as console lines or as JSON lines.
//
//   logger.Error().Err(err).Str("addr", addr).Msg("unable to bind to address");
//   logger.Err(result).Msg("could not retrieve test asset");  // error or info
//   auto cacheLog = logger.With().Str("lib", "proxycache").Str("cacheDir", dir).Logger();
//
// A Logger is cheap to copy (one shared pointer) and safe to share between
// threads. An entry below the level costs one comparison: no formatting, no
// allocation. Each entry is written with one write(2), so concurrent entries
// never interleave.

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/core/error.hpp"
#include "lib/log/fields.hpp"
#include "lib/log/level.hpp"

namespace slog {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// What NewServer passes.
struct Settings {
  std::string serviceName;  // lower-cased before use, field "service"
  std::string level;        // a level text or number; empty counts as "info"
  std::string levelFieldName = "severity";
  bool json = false;     // JSON lines instead of console lines
  bool concise = false;  // shorter request-log entries, no "tags"
  std::map<std::string, std::string> tags;  // field "tags" unless concise or empty
};

// False when NO_COLOR is set to a non-empty value.
bool ColorsWanted();

// Where and how entries are written; the defaults are the service's own.
struct Output {
  int fd = STDERR_FILENO;
  Clock clock;  // empty: the system clock
  bool color = ColorsWanted();
};

namespace detail {
struct Sink;
struct LoggerNode;
}  // namespace detail

class Logger;

// One entry being built. Finish it with Msg, Msgf or Send; an entry dropped
// unfinished writes nothing.
class Event : public FieldAdder<Event> {
 public:
  Event(Event&& other) noexcept
      : node_(std::move(other.node_)), records_(other.records_), level_(other.level_) {
    other.records_ = nullptr;
  }
  Event& operator=(Event&&) = delete;
  ~Event() {
    if (records_) discard();
  }

  bool Enabled() const { return records_ != nullptr; }

  void Msg(std::string_view message) {
    if (records_) write(message);
  }
  // fmt-style format: Msgf("size mismatch {} != {}", want, got).
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!Enabled()) return;
    Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes the entry without a message.
  void Send() { Msg({}); }

 private:
  friend class Logger;
  friend class FieldAdder<Event>;
  Event() = default;
  Event(std::shared_ptr<const detail::LoggerNode> node, Level level);
  std::string* recordBuffer() { return records_; }
  void write(std::string_view message);
  void discard();

  std::shared_ptr<const detail::LoggerNode> node_;
  std::string* records_ = nullptr;  // null: disabled
  Level level_ = Level::None;
};

// Builds a copy of a logger with fields of its own; finish with Logger().
class Context : public FieldAdder<Context> {
 public:
  slog::Logger Logger() const;

 private:
  friend class slog::Logger;
  friend class FieldAdder<Context>;
  explicit Context(std::shared_ptr<const detail::LoggerNode> base);
  std::string* recordBuffer() { return &records_; }

  std::shared_ptr<const detail::LoggerNode> base_;
  std::string records_;
};

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;

  Event Trace() const { return WithLevel(Level::Trace); }
  Event Debug() const { return WithLevel(Level::Debug); }
  Event Info() const { return WithLevel(Level::Info); }
  Event Warn() const { return WithLevel(Level::Warn); }
  Event Error() const { return WithLevel(Level::Error); }
  // An entry without a level field.
  Event Log() const { return WithLevel(Level::None); }
  Event WithLevel(Level level) const {
    if (!Enabled(level)) return Event();
    return Event(node_, level);
  }

  // The failure-entry shortcut: an "error" entry carrying the error in the
  // field "error"; without an error, an "info" entry without that field.
  Event Err(const core::Error& err) const {
    Event event = Error();
    event.Err(err);
    return event;
  }
  Event Err(const core::Error* err) const { return err ? Err(*err) : Info(); }
  template <class T>
  Event Err(const std::expected<T, core::Error>& result) const {
    return result ? Info() : Err(result.error());
  }

  Context With() const { return Context(node_); }
  Logger WithStr(std::string_view key, std::string_view value) const {
    return With().Str(key, value).Logger();
  }

  bool Enabled(Level level) const { return static_cast<int>(level) >= threshold_; }
  // The configured level; Disabled for a logger that writes nothing.
  Level GetLevel() const;
  // Settings of the service logger that the request log follows.
  bool Concise() const;
  bool JSONForm() const;

 private:
  friend class Context;
  friend class RequestEntry;
  friend Logger New(const Settings& settings, Output output);
  Logger(std::shared_ptr<const detail::LoggerNode> node, int threshold)
      : node_(std::move(node)), threshold_(threshold) {}
  // Writes `text` unchanged to the logger's output in one write.
  void writeRaw(std::string_view text) const;

  std::shared_ptr<const detail::LoggerNode> node_;
  // Lowest level written; above every level when nothing is written.
  int threshold_ = 1 << 10;
};

// Creates the service logger. An unknown level text or an out-of-range
// number ends the process: one line on standard output and exit status 1.
Logger New(const Settings& settings, Output output = {});

}  // namespace slog
