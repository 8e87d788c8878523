/*
 * Drives the logger through its public calls and compares the exact bytes that arrive at a
 * descriptor. Most tests fix the clock and the time zone so that whole lines can be compared in
 * JSON and console form. Others cover level filtering, inherited fields, colours and timestamps,
 * and the last ones use real pipes to check that concurrent lines stay whole and that a failed
 * write is reported without ending the process.
 */
#include "lib/log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/test_capture.hpp"

namespace slog {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::kFixedStamp;

class LoggerTest : public ::testing::Test {
 protected:
  // Timestamps are written in local time, so the zone is pinned for each test; the machine's
  // setting, or a zone left behind by an earlier test, would change the expected lines.
  void SetUp() override { testing::UseTimeZone("EST5"); }

  // The one line that `write` produced on a concise logger at trace level.
  static std::string line(bool json, bool color, const std::function<void(const Logger&)>& write) {
    CapturedOutput out;
    // Trace level lets every level used by the cases through, and the concise form leaves out
    // tags.
    Logger logger = testing::NewCaptured(
        out, Settings{.level = "trace", .json = json, .concise = true}, color);
    write(logger);
    auto lines = out.Lines();
    // EXPECT is used because ASSERT needs a function returning void; the next line therefore
    // guards against an empty list before calling front().
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? "" : lines.front();
  }
};

// Each writer runs twice, once per output form, so it must log exactly one entry and keep no state
// between runs.
struct GoldenCase {
  std::string name;
  std::function<void(const Logger&)> write;
  std::string json;     // after the timestamp placeholder is filled in
  std::string console;  // without colours
};

// Replaces each "TS", so expected texts must not contain these two letters for another reason. The
// search restarts from the beginning, which ends only because the stamp itself holds no "TS".
std::string stamped(std::string line) {
  for (size_t at; (at = line.find("TS")) != std::string::npos;) line.replace(at, 2, kFixedStamp);
  return line;
}

// The pairs show how the forms differ. JSON keeps fields in the order they were added, logger
// fields first, and puts the timestamp and message last. The console starts with time, level and
// message, then sorts the fields by name, with "error" moved to the front.
TEST_F(LoggerTest, GoldenLinesInBothForms) {
  const GoldenCase cases[] = {
      {"failure with its cause",
       [](const Logger& l) {
         l.Err(core::Error("listen tcp 0.0.0.0:41214: bind: address already in use"))
             .Str("addr", "0.0.0.0:41214")
             .Msg("unable to bind to address");
       },
       R"({"severity":"error","service":"assets-proxy","error":"listen tcp 0.0.0.0:41214: bind: address already in use","addr":"0.0.0.0:41214","timestamp":"TS","message":"unable to bind to address"})",
       R"(TS ERR unable to bind to address error="listen tcp 0.0.0.0:41214: bind: address already in use" addr=0.0.0.0:41214 service=assets-proxy)"},
      {"failure shortcut without a cause",
       [](const Logger& l) {
         // A status without an error selects the "info" entry, and no "error" field appears.
         core::Status ok;
         l.Err(ok).Msg("could not retrieve test asset");
       },
       R"({"severity":"info","service":"assets-proxy","timestamp":"TS","message":"could not retrieve test asset"})",
       R"(TS INF could not retrieve test asset service=assets-proxy)"},
      {"numbers, booleans and durations",
       [](const Logger& l) {
         // 18446744073709551615 is the largest uint64 and would come out as -1 if it passed
         // through a signed type. 1e-7 lies below the 1e-6 limit for plain decimals and 1e21 sits
         // on the upper one, so both use exponents. NaN is a quoted text in JSON, and 1500
         // microseconds are 1.5 milliseconds.
         l.Warn()
             .Int("n", -42)
             .Uint("size", 18446744073709551615u)
             .Float("ratio", 0.5)
             .Float("tiny", 1e-7)
             .Float("huge", 1e21)
             .Float("nan", std::nan(""))
             .Bool("ok", true)
             .Dur("elapsed", 1500us)
             .Msgf("size mismatch {} != {}", 10, 12);
       },
       R"({"severity":"warn","service":"assets-proxy","n":-42,"size":18446744073709551615,"ratio":0.5,"tiny":1e-7,"huge":1e+21,"nan":"NaN","ok":true,"elapsed":1.5,"timestamp":"TS","message":"size mismatch 10 != 12"})",
       R"(TS WRN size mismatch 10 != 12 elapsed=1.5 huge=1e+21 n=-42 nan=NaN ok=true ratio=0.5 service=assets-proxy size=18446744073709551615 tiny=1e-7)"},
      {"quoting of text values",
       [](const Logger& l) {
         // On the console a blank, quote, backslash, newline or non-ASCII byte brings quotes. The
         // accented letter is quoted but not escaped, and the empty text stays bare as `empty=`,
         // since there is no character that asks for quotes.
         l.Debug()
             .Str("plain", "abc-def_1.2/x")
             .Str("blank", "a b")
             .Str("quote", "say \"hi\"")
             .Str("backslash", "C:\\dir")
             .Str("newline", "one\ntwo")
             .Str("accent", "caf\xC3\xA9")
             .Str("empty", "")
             .Msg("quoting");
       },
       R"({"severity":"debug","service":"assets-proxy","plain":"abc-def_1.2/x","blank":"a b","quote":"say \"hi\"","backslash":"C:\\dir","newline":"one\ntwo","accent":"café","empty":"","timestamp":"TS","message":"quoting"})",
       R"(TS DBG quoting accent="café" backslash="C:\\dir" blank="a b" empty= newline="one\ntwo" plain=abc-def_1.2/x quote="say \"hi\"" service=assets-proxy)"},
      {"bytes that are not UTF-8, control characters, no message",
       [](const Logger& l) { l.Trace().Str("bin", "\xFF\x01\x1B").Send(); },
       R"({"severity":"trace","service":"assets-proxy","bin":"\ufffd\u0001\u001b","timestamp":"TS"})",
       "TS TRC bin=\"\xEF\xBF\xBD\\x01\\x1b\" service=assets-proxy"},
      {"objects, lists and maps in sorted order",
       [](const Logger& l) {
         // Members are added out of order at both depths, z before y and b before a, and must come
         // out sorted at both. The list keeps its order. The string map yields alpha before zeta
         // even in JSON, because std::map iterates by key.
         Dict inner;
         inner.Bool("z", false).Str("y", "w");
         Dict obj;
         obj.Str("b", "2").Int("a", 1).Object("c", inner);
         l.Info()
             .Dict("obj", obj)
             .Strs("list", std::vector<std::string>{"x", "y z"})
             .Fields(std::map<std::string, std::string>{{"zeta", "last"}, {"alpha", "first"}})
             .Msg("objects");
       },
       R"({"severity":"info","service":"assets-proxy","obj":{"a":1,"b":"2","c":{"y":"w","z":false}},"list":["x","y z"],"alpha":"first","zeta":"last","timestamp":"TS","message":"objects"})",
       R"(TS INF objects alpha=first list=["x","y z"] obj={"a":1,"b":"2","c":{"y":"w","z":false}} service=assets-proxy zeta=last)"},
      {"error first among the sorted fields",
       [](const Logger& l) { l.Info().Str("aaa", "1").Err(core::Error("boom")).Str("zzz", "2").Msg("x"); },
       R"({"severity":"info","service":"assets-proxy","aaa":"1","error":"boom","zzz":"2","timestamp":"TS","message":"x"})",
       R"(TS INF x error=boom aaa=1 service=assets-proxy zzz=2)"},
      {"entry without a level",
       [](const Logger& l) { l.Log().Str("k", "v").Msg("plain entry"); },
       R"({"service":"assets-proxy","k":"v","timestamp":"TS","message":"plain entry"})",
       R"(TS ??? plain entry k=v service=assets-proxy)"},
      {"fatal and panic levels",
       [](const Logger& l) {
         // Logging at this level only writes the entry; the process goes on. Panic is covered by
         // the colour and level tests, as a writer here may produce just one line.
         l.WithLevel(Level::Fatal).Msg("f");
       },
       R"({"severity":"fatal","service":"assets-proxy","timestamp":"TS","message":"f"})",
       R"(TS FTL f service=assets-proxy)"},
      {"a numeric level outside the table",
       [](const Logger& l) { l.WithLevel(Level{42}).Msg("odd"); },
       R"({"severity":"42","service":"assets-proxy","timestamp":"TS","message":"odd"})",
       R"(TS 42 odd service=assets-proxy)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Colour is off in both calls, so the expected texts hold no escape sequences.
    EXPECT_EQ(line(true, false, c.write), stamped(c.json));
    EXPECT_EQ(line(false, false, c.write), stamped(c.console));
  }
}

TEST_F(LoggerTest, ConsoleColours) {
  // In ANSI terms 90 is grey, 36 cyan, 31 red, 32 green, 33 yellow, 35 magenta and 1 bold; 0
  // resets. Where bold wraps red, two resets follow.
  const std::string ts = std::string("\x1b[90m") + kFixedStamp + "\x1b[0m";
  // Only the name and its equals sign are coloured. The value is plain, unlike that of "error",
  // which is red.
  const std::string service = "\x1b[36mservice=\x1b[0massets-proxy";
  const std::pair<std::function<void(const Logger&)>, std::string> cases[] = {
      {[](const Logger& l) { l.Err(core::Error("no such file")).Msg("open file"); },
       ts + " \x1b[1m\x1b[31mERR\x1b[0m\x1b[0m open file \x1b[36merror=\x1b[0m\x1b[31m\"no such file\"\x1b[0m " + service},
      {[](const Logger& l) { l.Trace().Msg("t"); }, ts + " \x1b[35mTRC\x1b[0m t " + service},
      {[](const Logger& l) { l.Debug().Msg("d"); }, ts + " \x1b[33mDBG\x1b[0m d " + service},
      {[](const Logger& l) { l.Info().Msg("i"); }, ts + " \x1b[32mINF\x1b[0m i " + service},
      {[](const Logger& l) { l.Warn().Msg("w"); }, ts + " \x1b[31mWRN\x1b[0m w " + service},
      {[](const Logger& l) { l.WithLevel(Level::Panic).Msg("p"); },
       ts + " \x1b[1m\x1b[31mPNC\x1b[0m\x1b[0m p " + service},
      {[](const Logger& l) { l.WithLevel(Level{42}).Msg("n"); }, ts + " \x1b[1m42\x1b[0m n " + service},
      {[](const Logger& l) { l.Log().Msg("none"); }, ts + " ??? none " + service},
  };
  for (const auto& [write, want] : cases) EXPECT_EQ(line(false, true, write), want);
  // Colours never reach the JSON form.
  EXPECT_EQ(line(true, true, cases[0].first).find('\x1b'), std::string::npos);
}

TEST(ColorsWanted, FollowsNoColor) {
  const char* saved = std::getenv("NO_COLOR");
  // The value is copied because setenv and unsetenv may invalidate the pointer that getenv
  // returned.
  std::string savedValue = saved ? saved : "";
  // A null pointer stands for an unset variable; an empty value must act the same way.
  const std::pair<const char*, bool> cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"yes", false}};
  for (const auto& [value, want] : cases) {
    if (value) {
      ::setenv("NO_COLOR", value, 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    EXPECT_EQ(ColorsWanted(), want) << (value ? value : "unset");
    // The default member initializer runs for each new Output, so it follows the changed
    // environment.
    EXPECT_EQ(Output{}.color, want);
  }
  if (saved) {
    ::setenv("NO_COLOR", savedValue.c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
}

TEST_F(LoggerTest, ServiceLoggerCarriesServiceAndTagsInOrder) {
  CapturedOutput out;
  // Mixed case is given on purpose: the service name and level field name must be written in lower
  // case, and "ERROR" must still parse. The tags come out sorted by name as one object right after
  // the service.
  Logger logger = New(
      Settings{.serviceName = "Assets-Proxy",
               .level = "ERROR",
               .levelFieldName = "Severity",
               .json = true,
               .tags = {{"serviceVersion", "v1.2.1"}, {"serviceBuildDate", "2023-11-07 11:39:30 -0500"}}},
      Output{.fd = out.Fd(), .clock = testing::FixedTime});
  // Filtered out by the "ERROR" level; the comparison of the whole output below would fail if this
  // line appeared.
  logger.Info().Msg("not written at the default level");
  logger.Error().Err(core::Error("address in use")).Str("addr", "0.0.0.0:41214").Msg("unable to bind to address");
  EXPECT_EQ(out.Text(),
            stamped(R"({"severity":"error","service":"assets-proxy","tags":{"serviceBuildDate":"2023-11-07 11:39:30 -0500","serviceVersion":"v1.2.1"},"error":"address in use","addr":"0.0.0.0:41214","timestamp":"TS","message":"unable to bind to address"})") +
                "\n");

  CapturedOutput conciseOut;
  // No level is given, so "info" applies, and the concise form must drop the tag although one is
  // set.
  Logger concise = New(Settings{.serviceName = "assets-proxy", .json = true, .concise = true,
                                .tags = {{"serviceVersion", "v1.2.1"}}},
                       Output{.fd = conciseOut.Fd(), .clock = testing::FixedTime});
  concise.Info().Msg("m");
  EXPECT_EQ(conciseOut.Text(),
            stamped(R"({"severity":"info","service":"assets-proxy","timestamp":"TS","message":"m"})") + "\n");
}

TEST_F(LoggerTest, CopiesAddFieldsOfTheirOwn) {
  CapturedOutput out;
  Logger root = testing::NewCaptured(out, Settings{.level = "info", .json = true, .concise = true});
  Logger cache = root.With().Str("lib", "proxycache").Str("cacheDir", "/tmp/c").Logger();
  // WithStr is the short form of With().Str().Logger(), so this makes a third logger on top of
  // `cache`.
  Logger entry = cache.WithStr("hash", "ab12");
  // The most derived logger writes first, so a field leaking into its parents would show up in the
  // two lines that follow.
  entry.Info().Str("own", "1").Msg("child");
  cache.Info().Msg("parent");
  root.Info().Msg("root");
  auto lines = out.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], stamped(R"({"severity":"info","service":"assets-proxy","lib":"proxycache","cacheDir":"/tmp/c","hash":"ab12","own":"1","timestamp":"TS","message":"child"})"));
  EXPECT_EQ(lines[1], stamped(R"({"severity":"info","service":"assets-proxy","lib":"proxycache","cacheDir":"/tmp/c","timestamp":"TS","message":"parent"})"));
  EXPECT_EQ(lines[2], stamped(R"({"severity":"info","service":"assets-proxy","timestamp":"TS","message":"root"})"));
}

TEST_F(LoggerTest, WritesOnlyEntriesAtOrAboveTheLevel) {
  struct Case {
    std::string configured;
    std::vector<Level> written;
  };
  // Disabled is left out, as it is a setting here and not a level to write at.
  const std::vector<Level> all = {Level::Trace, Level::Debug, Level::Info, Level::Warn,
                                  Level::Error, Level::Fatal, Level::Panic, Level::None};
  // None has the value 6, above Panic, so an entry without a level passes each threshold here
  // except "disabled".
  const Case cases[] = {
      {"trace", all},
      {"warn", {Level::Warn, Level::Error, Level::Fatal, Level::Panic, Level::None}},
      {"ERROR", {Level::Error, Level::Fatal, Level::Panic, Level::None}},
      {"3", {Level::Error, Level::Fatal, Level::Panic, Level::None}},
      {"panic", {Level::Panic, Level::None}},
      {"disabled", {}},
  };
  for (const auto& c : cases) {
    CapturedOutput out;
    Logger logger = testing::NewCaptured(out, Settings{.level = c.configured, .json = true});
    // Each entry carries its level's text as message. For None that text is empty, so the message
    // field is missing as well.
    for (Level level : all) logger.WithLevel(level).Msg(LevelText(level));
    std::vector<std::string> want;
    // Builds the expected line piece by piece: Warn gives severity "warn", the service, the stamp
    // and message "warn", while None gives the service and the stamp alone.
    for (Level level : c.written) {
      std::string severity = level == Level::None ? "" : R"("severity":")" + LevelText(level) + R"(",)";
      want.push_back(stamped("{" + severity + R"("service":"assets-proxy","timestamp":"TS")" +
                             (level == Level::None ? "" : R"(,"message":")" + LevelText(level) + "\"") + "}"));
    }
    EXPECT_EQ(out.Lines(), want) << c.configured;
  }
  // A default logger has no node. Its entries are disabled, and a copy made through With() must
  // write nothing either, even with a field added.
  EXPECT_FALSE(Logger().Error().Enabled());
  EXPECT_FALSE(Logger().With().Str("a", "b").Logger().Enabled(Level::Panic));
}

// Holds a pointer because the formatter sees the value as const, and possibly as a copy, yet the
// count must reach the test.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace slog

// A specialization has to be declared in a namespace that encloses fmt, so slog is closed above
// and reopened below. It must also come before the first Msgf call that formats a Counted.
template <>
struct fmt::formatter<slog::Counted> : fmt::formatter<int> {
  auto format(const slog::Counted& c, fmt::format_context& ctx) const {
    // Increments first, so the printed number is the count including this call.
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace slog {
namespace {

TEST_F(LoggerTest, EntryBelowTheLevelIsNeverFormatted) {
  CapturedOutput out;
  Logger logger = testing::NewCaptured(out, Settings{.level = "error"});
  int formatted = 0;
  // The Counted argument is still constructed, but Msgf returns before fmt::format, so the counter
  // stays at 0. The error entry below then raises it to 1, which shows that the counter works.
  logger.Info().Str("k", "v").Msgf("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);
  logger.Error().Msgf("{}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  EXPECT_EQ(out.Lines().size(), 1u);
}

TEST_F(LoggerTest, TimestampInLocalTimeWithTrimmedFraction) {
  using namespace std::chrono;
  // The instant is 16:39:30 UTC; the zone cases shift only how it is printed.
  const auto base = sys_days{year{2023} / 11 / 7} + hours{16} + minutes{39} + seconds{30};
  struct Case {
    const char* zone;
    system_clock::time_point when;
    std::string want;
  };
  // Trailing zeros of the fraction are trimmed: 500 ms print as .5, 10 microseconds as .00001, and
  // a whole second has no fraction. POSIX zone texts count westward, so "EST5" is -05:00 and
  // "IST-5:30" is +05:30, which moves 16:39:30 to 22:09:30.
  const Case cases[] = {
      {"UTC0", base, "2023-11-07T16:39:30Z"},
      {"UTC0", base + nanoseconds{1}, "2023-11-07T16:39:30.000000001Z"},
      {"UTC0", base + milliseconds{500}, "2023-11-07T16:39:30.5Z"},
      {"UTC0", base + nanoseconds{123456780}, "2023-11-07T16:39:30.12345678Z"},
      {"EST5", base, "2023-11-07T11:39:30-05:00"},
      {"IST-5:30", base + microseconds{10}, "2023-11-07T22:09:30.00001+05:30"},
  };
  for (const auto& c : cases) {
    testing::UseTimeZone(c.zone);
    CapturedOutput out;
    // The clock refers to `c`, which outlives the logger made in this iteration.
    Logger logger = New(Settings{.serviceName = "s", .json = true},
                        Output{.fd = out.Fd(), .clock = [&] { return c.when; }});
    logger.Log().Send();
    EXPECT_EQ(out.Text(), R"({"service":"s","timestamp":")" + c.want + "\"}\n") << c.zone;
  }
}

// Lines longer than a pipe's atomic write size, from many threads at once,
// must each arrive whole.
TEST(LoggerConcurrency, ConcurrentEntriesNeverInterleave) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  std::string received;
  // Reading has to run alongside the writers, since a pipe holds a limited amount and they would
  // block once it is full.
  std::thread reader([&] {
    char buf[65536];
    for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
  });
  constexpr int kThreads = 8;
  constexpr int kEntries = 300;
  {
    // The logger and its threads end with this block, before the descriptor they write to is
    // closed.
    Logger logger = New(Settings{.serviceName = "s", .level = "info", .json = true},
                        Output{.fd = pipeFds[1]});
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        // Lengths run from 100 for thread 0 to 7100 for thread 7. On Linux, where atomic pipe
        // writes end at 4096 bytes, threads 4 to 7 exceed that limit.
        const std::string padding(static_cast<size_t>(100 + t * 1000), static_cast<char>('a' + t));
        for (int i = 0; i < kEntries; ++i) {
          logger.Info().Int("thread", t).Int("seq", i).Str("padding", padding).Msg("entry");
        }
      });
    }
    for (auto& w : writers) w.join();
  }
  ::close(pipeFds[1]);
  // Closing the writing end makes read return 0, which ends the reader; only after this join may
  // `received` be used here.
  reader.join();
  ::close(pipeFds[0]);

  // The sequence number expected next from each thread. Lines of different threads may mix freely,
  // but those of one thread must arrive in order.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t start = 0; start < received.size();) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    boost::system::error_code ec;
    // The parser refuses extra text after the value, so two lines run together fail here just as a
    // torn line does.
    auto value = boost::json::parse(std::string_view(received).substr(start, end - start), ec);
    ASSERT_FALSE(ec) << "line " << lines << " is not one JSON object";
    const auto& obj = value.as_object();
    int t = static_cast<int>(obj.at("thread").as_int64());
    EXPECT_EQ(obj.at("seq").as_int64(), next[static_cast<size_t>(t)]++);
    // The full padding length proves that no part of the text was lost.
    EXPECT_EQ(obj.at("padding").as_string().size(), static_cast<size_t>(100 + t * 1000));
    ++lines;
    start = end + 1;
  }
  // 8 threads times 300 entries make 2400 lines.
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kEntries));
}

// Standard error redirected to a file for the life of the object.
class StderrCapture {
 public:
  // The original descriptor is duplicated first, so the destructor can put it back.
  StderrCapture() : saved_(::dup(STDERR_FILENO)) { ::dup2(file_.Fd(), STDERR_FILENO); }
  ~StderrCapture() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  std::string Text() const { return file_.Text(); }

 private:
  // As a member it is destroyed after the destructor body, so standard error is restored before
  // the file goes away.
  CapturedOutput file_;
  int saved_;
};

TEST(LoggerFailure, FailedWriteIsReportedAndTheServiceGoesOn) {
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  ::close(pipeFds[0]);  // nobody reads: writes fail with EPIPE (and would raise SIGPIPE)
  // Created after the pipe and before the logger, so the reports land in the file while the
  // entries themselves go to the broken pipe.
  StderrCapture stderrText;
  Logger logger = New(Settings{.serviceName = "s"}, Output{.fd = pipeFds[1]});
  logger.Error().Msg("first");
  // A second entry shows that the logger tries again after a failure and reports each one.
  // Reaching this point also shows that SIGPIPE did not end the process.
  logger.Error().Msg("second");
  ::close(pipeFds[1]);
  EXPECT_EQ(stderrText.Text(),
            "slog: could not write event: Broken pipe\nslog: could not write event: Broken pipe\n");
}

}  // namespace
}  // namespace slog
