/*
 * Builds loggers and carries each entry from creation to output. New fills one sink with the
 * settings and puts the service fields in a node; Context::Logger makes further nodes that share
 * the sink but hold their own records. An Event starts from a copy of its node's records, collects
 * fields, and is rendered and emitted once by write, after which it counts as disabled.
 */
#include "lib/log/logger.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "lib/core/ascii.hpp"
#include "lib/log/sink.hpp"

namespace slog {
namespace {

// The lowest level a logger over `node` writes; above every level when it
// writes nothing.
int thresholdOf(const std::shared_ptr<const detail::LoggerNode>& node) {
  // 1024 lies above the highest int8 level, 127, so no level passes the test in Logger::Enabled.
  constexpr int kNothing = 1 << 10;
  if (!node || !node->sink || node->sink->level == Level::Disabled) return kNothing;
  return static_cast<int>(node->sink->level);
}

// A descriptor that fstat refuses counts as neither.
bool isPipeOrSocket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// _Exit does not promise to flush stdio, hence the explicit fflush.
[[noreturn]] void exitOnLevelError(const core::Error& err) {
  std::fprintf(stdout, "slog: %s\n", err.Message().c_str());
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace

bool ColorsWanted() {
  const char* noColor = std::getenv("NO_COLOR");
  return noColor == nullptr || noColor[0] == '\0';
}

// The logger's fields are copied first, so the entry's own fields follow them in the record order.
// `node` must not be null.
Event::Event(std::shared_ptr<const detail::LoggerNode> node, Level level)
    : node_(std::move(node)), records_(detail::AcquireBuffer()), level_(level) {
  records_->append(node_->records);
}

// The null pointer marks the entry as disabled, which keeps the destructor from releasing the
// buffer twice and turns later setters into no-ops.
void Event::discard() {
  detail::ReleaseBuffer(records_);
  records_ = nullptr;
  node_.reset();
}

void Event::write(std::string_view message) {
  const detail::Sink& sink = *node_->sink;
  // The line needs a buffer of its own, as Render reads the records while filling it.
  std::string* line = detail::AcquireBuffer();
  sink.Render(*line, level_, *records_, message);
  sink.Emit(*line);
  detail::ReleaseBuffer(line);
  discard();
}

// Without a base, fields are still collected, but Logger() drops them and returns a logger that
// writes nothing.
Context::Context(std::shared_ptr<const detail::LoggerNode> base) : base_(std::move(base)) {
  if (base_) records_ = base_->records;
}

Logger Context::Logger() const {
  if (!base_) return slog::Logger();
  // The records are copied, so the context can take more fields and produce further loggers.
  auto node = std::make_shared<detail::LoggerNode>(detail::LoggerNode{base_->sink, records_});
  // Computed before the call because argument order is unspecified: the move could empty `node`
  // first. New does the same.
  int threshold = thresholdOf(node);
  return slog::Logger(std::move(node), threshold);
}

Level Logger::GetLevel() const {
  return node_ && node_->sink ? node_->sink->level : Level::Disabled;
}

bool Logger::Concise() const { return node_ && node_->sink && node_->sink->concise; }

bool Logger::JSONForm() const { return node_ && node_->sink && node_->sink->json; }

// Does not compare levels.
void Logger::writeRaw(std::string_view text) const {
  if (node_ && node_->sink && !text.empty()) node_->sink->Emit(text);
}

Logger New(const Settings& settings, Output output) {
  // Lower-casing happens before parsing, so an error message shows "VERBOSE" as 'verbose'.
  std::string levelText = core::AsciiLower(settings.level.empty() ? "info" : settings.level);
  auto level = ParseLevel(levelText);
  if (!level) exitOnLevelError(level.error());

  auto sink = std::make_shared<detail::Sink>();
  sink->fd = output.fd;
  sink->level = *level;
  sink->levelField = core::AsciiLower(settings.levelFieldName);
  sink->json = settings.json;
  sink->color = output.color;
  sink->concise = settings.concise;
  sink->pipeLike = isPipeOrSocket(output.fd);
  sink->clock = std::move(output.clock);

  auto node = std::make_shared<detail::LoggerNode>();
  node->sink = std::move(sink);
  detail::AddRecord(node->records, "service", detail::Kind::Text, core::AsciiLower(settings.serviceName));
  // Tags are rendered once here; entries only copy the finished JSON.
  if (!settings.concise && !settings.tags.empty()) {
    Dict tags;
    for (const auto& [name, value] : settings.tags) tags.Str(name, value);
    detail::AddDict(node->records, "tags", tags);
  }
  int threshold = thresholdOf(node);
  return Logger(std::move(node), threshold);
}

}  // namespace slog
