/*
 * Runs a table of argument lists through a set of five switches and compares the outcome with the
 * variables, the leftover arguments or the error text. A second test pins the usage text byte for
 * byte. Both get their set from makeSet, which ties it to a Switches object held by the test;
 * parsing writes into that object, so each case starts with a new pair.
 */
#include "cmd/assets-proxy/flags.hpp"

#include <gtest/gtest.h>

namespace cmd {
namespace {

// The initial values double as the defaults, since String and Bool read them when the switch is
// declared.
struct Switches {
  std::string w = "./";
  std::string l = "127.0.0.1:41214";
  bool s = true;
  std::string c;
  std::string k;
};

// The set keeps pointers into sw, so sw must outlive it. Returning the set by value is fine, as
// none of those pointers lead into the set itself.
FlagSet makeSet(Switches& sw) {
  FlagSet set("assets-proxy");
  set.String("w", &sw.w, "work directory");
  set.String("l", &sw.l, "listen address");
  set.Bool("s", &sw.s, "enable SSL for serving assets at localhost");
  set.String("c", &sw.c, "path to SSL cert");
  set.String("k", &sw.k, "path to SSL key");
  return set;
}

TEST(FlagsTest, ParsesArgumentLists) {
  // Expected results of one list. Rows that end in an error leave w and l empty because only their
  // message is compared, and k has no column, so its value goes unchecked.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string w, l;
    bool s;
    std::string c;
    std::vector<std::string> rest;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // Some rows fix the order of effects: "--s=false" followed by "-s" ends as true, since the later
  // switch wins, and "--" is dropped from the rest while a lone "-" stays in it.
  const Case cases[] = {
      {{}, O::kParsed, "./", "127.0.0.1:41214", true, "", {}, ""},
      {{"-w", "/tmp/x", "--l=:9000"}, O::kParsed, "/tmp/x", ":9000", true, "", {}, ""},
      {{"-w="}, O::kParsed, "", "127.0.0.1:41214", true, "", {}, ""},
      {{"-l", ""}, O::kParsed, "./", "", true, "", {}, ""},
      {{"-s=false"}, O::kParsed, "./", "127.0.0.1:41214", false, "", {}, ""},
      {{"--s=false", "-s"}, O::kParsed, "./", "127.0.0.1:41214", true, "", {}, ""},
      // A bare boolean never takes the next argument as its value.
      {{"-s", "false", "-c", "x"}, O::kParsed, "./", "127.0.0.1:41214", true, "", {"false", "-c", "x"}, ""},
      {{"-c", "-k"}, O::kParsed, "./", "127.0.0.1:41214", true, "-k", {}, ""},
      {{"-c=a=b"}, O::kParsed, "./", "127.0.0.1:41214", true, "a=b", {}, ""},
      {{"serve", "-w", "x"}, O::kParsed, "./", "127.0.0.1:41214", true, "", {"serve", "-w", "x"}, ""},
      {{"-w", "a", "--", "-l", "b"}, O::kParsed, "a", "127.0.0.1:41214", true, "", {"-l", "b"}, ""},
      {{"-", "-w", "a"}, O::kParsed, "./", "127.0.0.1:41214", true, "", {"-", "-w", "a"}, ""},
      {{"-h"}, O::kHelp, "./", "127.0.0.1:41214", true, "", {}, ""},
      {{"--help"}, O::kHelp, "./", "127.0.0.1:41214", true, "", {}, ""},
      {{"-x"}, O::kError, "", "", true, "", {}, "flag provided but not defined: -x"},
      {{"-w"}, O::kError, "", "", true, "", {}, "flag needs an argument: -w"},
      {{"-s=maybe"}, O::kError, "", "", true, "", {}, "invalid boolean value \"maybe\" for -s: parse error"},
      // The value is quoted as %q quotes it: controls and bytes that are not UTF-8 escaped.
      {{"-s=\a\t\xff\xc3\xa9"}, O::kError, "", "", true, "", {},
       "invalid boolean value \"\\a\\t\\xff\xc3\xa9\" for -s: parse error"},
      {{"---w"}, O::kError, "", "", true, "", {}, "bad flag syntax: ---w"},
      {{"-=x"}, O::kError, "", "", true, "", {}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    // New for each case, otherwise a value set by one row would show up as a default in the next.
    Switches sw;
    auto set = makeSet(sw);
    auto r = set.Parse(c.args);
    std::string label = c.args.empty() ? "(none)" : c.args[0];
    // A wrong outcome ends the whole test here, because the comparisons below depend on which
    // outcome it was.
    ASSERT_EQ(r.outcome, c.outcome) << label;
    if (c.outcome == O::kError) {
      EXPECT_EQ(r.error, c.error) << label;
      continue;
    }
    // Help rows end here, so the values listed for them are not compared.
    if (c.outcome != O::kParsed) continue;
    EXPECT_EQ(sw.w, c.w) << label;
    EXPECT_EQ(sw.l, c.l) << label;
    EXPECT_EQ(sw.s, c.s) << label;
    EXPECT_EQ(sw.c, c.c) << label;
    EXPECT_EQ(r.rest, c.rest) << label;
  }
}

TEST(FlagsTest, UsageListsKindsHelpAndNonEmptyDefaults) {
  Switches sw;
  auto set = makeSet(sw);
  // The switches come out sorted by name, not in the order w, l, s, c, k in which makeSet declares
  // them. "-c" and "-k" show no default because theirs is empty, and only text defaults are
  // quoted.
  EXPECT_EQ(set.Usage(),
            "Usage of assets-proxy:\n"
            "  -c string\n    \tpath to SSL cert\n"
            "  -k string\n    \tpath to SSL key\n"
            "  -l string\n    \tlisten address (default \"127.0.0.1:41214\")\n"
            "  -s\tenable SSL for serving assets at localhost (default true)\n"
            "  -w string\n    \twork directory (default \"./\")\n");
}

}  // namespace
}  // namespace cmd
