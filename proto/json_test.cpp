/*
 * Pins the JSON reader and writer of the protocol to exact inputs and outputs. Decoding runs
 * through a table of bodies, each with the list or the refusal it must give, then through checks
 * of the error texts and of the member lookup. Encoding is compared byte for byte, first single
 * strings and then whole bodies. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "proto/json_decode.hpp"
#include "proto/json_encode.hpp"

namespace proto::json {
namespace {

using List = std::vector<std::string>;

// One row of the decoding table. `want` counts only when `ok` is true, so the refused rows leave
// it empty.
struct DecodeCase {
  const char* name;
  std::string body;
  bool ok;
  List want;
};

// Null and absence both mean an empty list, while a wrong type inside the list refuses the whole
// body. Names match without regard to case and a later match replaces an earlier one: "uris":["a"]
// followed by "URIS":["b"] yields {"b"}, and a later null yields {}.
TEST(DecodeListMemberTest, Table) {
  const DecodeCase cases[] = {
      {"list", R"({"uris":["a","b"]})", true, {"a", "b"}},
      {"white space around", " \t\r\n{ \"uris\" : [ \"a\" ] }\n ", true, {"a"}},
      {"empty object", "{}", true, {}},
      {"null body", "null", true, {}},
      {"null body with blanks", "  null\n", true, {}},
      {"null member", R"({"uris":null})", true, {}},
      {"member missing", R"({"other":[1,{"x":[true]}]})", true, {}},
      {"empty list", R"({"uris":[]})", true, {}},
      {"capitals", R"({"URIS":["a"]})", true, {"a"}},
      {"mixed case", R"({"uRiS":["a"]})", true, {"a"}},
      {"long s folds to s", "{\"uri\xc5\xbf\":[\"a\"]}", true, {"a"}},
      {"escaped member name", R"({"\u0075ris":["a"]})", true, {"a"}},
      {"last member wins", R"({"uris":["a"],"URIS":["b"]})", true, {"b"}},
      {"null after list clears", R"({"uris":["a"],"uris":null})", true, {}},
      {"escapes in texts", R"({"uris":["\u003c\n\"\\","\ud83d\ude00"]})", true,
       {"<\n\"\\", "\xf0\x9f\x98\x80"}},
      {"other members ignored", R"({"a":1,"uris":["x"],"b":{"uris":2}})", true, {"x"}},
      {"similar name ignored", R"({"uri":["a"],"uriss":["b"]})", true, {}},
      {"deep nesting in other member", "{\"x\":" + std::string(100, '[') + std::string(100, ']') + "}",
       true, {}},
      {"empty body", "", false, {}},
      {"blank body", "  ", false, {}},
      {"not JSON", "hello", false, {}},
      {"trailing text", R"({"uris":["a"]} x)", false, {}},
      {"two values", "{} {}", false, {}},
      {"array body", R"(["a"])", false, {}},
      {"string body", R"("a")", false, {}},
      {"number body", "1", false, {}},
      {"member is a string", R"({"uris":"a"})", false, {}},
      {"member is an object", R"({"uris":{"a":1}})", false, {}},
      {"number in list", R"({"uris":["a",1]})", false, {}},
      {"null in list", R"({"uris":["a",null]})", false, {}},
      {"nested list", R"({"uris":[["a"]]})", false, {}},
      {"unterminated", R"({"uris":["a")", false, {}},
      {"trailing comma", R"({"uris":["a",]})", false, {}},
      {"comment", R"({"uris":[]} // c)", false, {}},
      {"invalid UTF-8", "{\"uris\":[\"\xff\"]}", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeListMember(c.body, "uris");
    // An assertion rather than an expectation, since *got below may be read only when a list is
    // there; a mismatch ends the test at that row.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "decoded" : got.error().Message());
    if (c.ok) {
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(DecodeListMemberTest, ErrorsSayWhatWasWrong) {
  EXPECT_EQ(DecodeListMember(R"({"uris":"a"})", "uris").error().Message(),
            R"(member "uris" holds a string, not an array of strings)");
  EXPECT_EQ(DecodeListMember("[]", "uris").error().Message(),
            "the request body is an array, not an object");
  // Offsets count bytes from 0: in "{} x" the stray x follows two braces and a blank, so it sits
  // at 3.
  EXPECT_NE(DecodeListMember("{} x", "uris").error().Message().find("offset 3"), std::string::npos);
}

TEST(DecodeListMemberTest, MatchesTheMemberAskedFor) {
  // The body spells the name with a small h and the lookup with a capital one; "uris" stands first
  // and must not be taken.
  auto got = DecodeListMember(R"({"uris":["u"],"sha256hashes":["h"]})", "sha256Hashes");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, List{"h"});
}

TEST(EncodeTest, StringsAreEscapedLikeHTMLSafeJSON) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\\ /", R"("\\ /")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
      {"a\xff" "b\xc3", R"("a\ufffdb\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(EncodeTest, Bodies) {
  EXPECT_EQ(EncodeListBody("sha256Hashes", {}), R"({"sha256Hashes":[]})");
  EXPECT_EQ(EncodeListBody("sha256Hashes", {"a", "b"}), R"({"sha256Hashes":["a","b"]})");
  EXPECT_EQ(EncodeBoolBody("ok", true), R"({"ok":true})");
  EXPECT_EQ(EncodeBoolBody("ok", false), R"({"ok":false})");
  // This record has no cause, so the member is left out altogether rather than written empty.
  EXPECT_EQ(EncodeError(ErrWebrpcBadRoute), R"({"error":"WebrpcBadRoute","code":-2,"msg":"bad route","status":404})");
  EXPECT_EQ(EncodeError(ErrorWithCause(ErrWebrpcBadMethod,
                                       core::Error("unsupported method \"GET\" (only POST is allowed)"))),
            R"j({"error":"WebrpcBadMethod","code":-3,"msg":"bad method","cause":"unsupported method \"GET\" (only POST is allowed)","status":405})j");
}

}  // namespace
}  // namespace proto::json
