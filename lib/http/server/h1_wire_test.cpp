#include "lib/http/server/h1_wire.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace http {
namespace {

// What a handler put in its fields must never split the head: a name that
// is no token is left out, a line break inside a value becomes a blank.
TEST(SerializeResponseHead, KeepsEveryFieldOnItsOwnLine) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string lines;  // between the status line and the blank line
  } cases[] = {
      {"fields in order", {{"Content-Type", "image/png"}, {"ETag", "\"v1\""}},
       "Content-Type: image/png\r\nETag: \"v1\"\r\n"},
      {"names that are no tokens are left out",
       {{"Bad Name", "x"}, {"", "x"}, {"X-A:B", "x"}, {"X\r\nInjected", "x"}, {"Good", "v"}},
       "Good: v\r\n"},
      {"line breaks inside a value become blanks",
       {{"X-Note", "a\r\nInjected: yes"}, {"X-Other", "b\nc\rd"}},
       "X-Note: a  Injected: yes\r\nX-Other: b c d\r\n"},
      {"blanks and line breaks at either end are trimmed", {{"X-Pad", " \t\r\n v \r\n"}},
       "X-Pad: v\r\n"},
      {"an empty value stays a field", {{"X-Empty", ""}, {"X-Blank", " \r\n "}},
       "X-Empty: \r\nX-Blank: \r\n"},
  };
  for (const auto& c : cases) {
    Headers header;
    for (const auto& [name, value] : c.fields) header.Add(name, value);
    EXPECT_EQ(SerializeResponseHead(200, header, std::nullopt), "HTTP/1.1 200 OK\r\n" + c.lines + "\r\n")
        << c.what;
  }
}

TEST(SerializeResponseHead, StatusLineAndLength) {
  Headers header;
  header.Add("Content-Type", "text/plain");
  EXPECT_EQ(SerializeResponseHead(404, header, 18446744073709551615ULL),
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n"
            "Content-Length: 18446744073709551615\r\n\r\n");
  EXPECT_EQ(SerializeResponseHead(299, Headers{}, 0),
            "HTTP/1.1 299 status code 299\r\nContent-Length: 0\r\n\r\n");
}

}  // namespace
}  // namespace http
