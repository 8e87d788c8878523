/*
 * Checks level parsing and printing against tables of inputs, then the way New reacts to a bad
 * level. Since New ends the process in that case, it runs in a forked child whose standard output
 * and exit status are carried back to the parent.
 */
#include "lib/log/level.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <utility>

#include "lib/log/logger.hpp"

namespace slog {
namespace {

struct ParseCase {
  std::string text;
  Level want;
};

// Covers both ends of the int8 range, an explicit plus sign, and 42, a number without a name that
// is still accepted.
TEST(ParseLevel, AcceptsTextsInAnyCaseAndNumbersInRange) {
  const ParseCase cases[] = {
      {"trace", Level::Trace},   {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},     {"error", Level::Error}, {"fatal", Level::Fatal},
      {"panic", Level::Panic},   {"disabled", Level::Disabled},
      {"ERROR", Level::Error},   {"Warn", Level::Warn},
      {"-1", Level::Trace},      {"0", Level::Debug},     {"3", Level::Error},
      {"+3", Level::Error},      {"6", Level::None},      {"7", Level::Disabled},
      {"42", Level{42}},         {"-128", Level{-128}},   {"127", Level{127}},
  };
  for (const auto& c : cases) {
    auto got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

// The two messages part at the number parser: 99999999999999999999 does not fit 64 bits and so
// counts as unknown text, while 200 parses and then fails the range test. That message prints the
// parsed number, so "+200" is reported as 200.
TEST(ParseLevel, RefusesUnknownTextsAndOutOfRangeNumbers) {
  const std::pair<std::string, std::string> cases[] = {
      {"verbose", "Unknown Level String: 'verbose', defaulting to NoLevel"},
      {"", "Unknown Level String: '', defaulting to NoLevel"},
      {"none", "Unknown Level String: 'none', defaulting to NoLevel"},
      {" 3", "Unknown Level String: ' 3', defaulting to NoLevel"},
      {"3.0", "Unknown Level String: '3.0', defaulting to NoLevel"},
      {"99999999999999999999", "Unknown Level String: '99999999999999999999', defaulting to NoLevel"},
      {"200", "Out-Of-Bounds Level: '200', defaulting to NoLevel"},
      {"+200", "Out-Of-Bounds Level: '200', defaulting to NoLevel"},
      {"128", "Out-Of-Bounds Level: '128', defaulting to NoLevel"},
      {"-129", "Out-Of-Bounds Level: '-129', defaulting to NoLevel"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseLevel(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), message);
  }
}

TEST(LevelText, NamesTheTableAndWritesOtherNumbersInDecimal) {
  const std::pair<Level, std::string> cases[] = {
      {Level::Trace, "trace"}, {Level::Debug, "debug"}, {Level::Info, "info"},
      {Level::Warn, "warn"},   {Level::Error, "error"}, {Level::Fatal, "fatal"},
      {Level::Panic, "panic"}, {Level::None, ""},       {Level::Disabled, "disabled"},
      {Level{42}, "42"},       {Level{-5}, "-5"},
  };
  for (const auto& [level, text] : cases) EXPECT_EQ(LevelText(level), text);
}

// Runs New in a child process and returns what it wrote on standard output
// and its exit status (-1 when New returned).
std::pair<std::string, int> createInChild(const std::string& level) {
  // out[0] is the parent's reading end, out[1] becomes the child's standard output.
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    // Log output goes to /dev/null, so the pipe receives only what New prints itself. The child
    // leaves through _exit so that it does not carry on with the parent's tests.
    Logger logger = New(Settings{.serviceName = "assets-proxy", .level = level},
                        Output{.fd = ::open("/dev/null", O_WRONLY)});
    ::_exit(logger.Enabled(Level::Error) ? 100 : 101);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // The parent has closed its own writing end, so read returns 0 once the child is gone; with that
  // end open the loop would wait forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // -2 marks a child that did not exit normally, for example one ended by a signal.
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
  // 100 and 101 are the child's own codes for "New returned"; both become -1.
  return {text, code == 100 || code == 101 ? -1 : code};
}

// An empty level is accepted because New replaces it with "info".
TEST(NewLogger, EndsTheProcessOnAnInvalidLevel) {
  const std::tuple<std::string, std::string, int> cases[] = {
      {"verbose", "slog: Unknown Level String: 'verbose', defaulting to NoLevel\n", 1},
      {"200", "slog: Out-Of-Bounds Level: '200', defaulting to NoLevel\n", 1},
      {"ERROR", "", -1},
      {"3", "", -1},
      {"", "", -1},
  };
  for (const auto& [level, stdoutText, status] : cases) {
    auto [text, code] = createInChild(level);
    EXPECT_EQ(text, stdoutText) << level;
    EXPECT_EQ(code, status) << level;
  }
}

}  // namespace
}  // namespace slog
