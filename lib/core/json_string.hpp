#pragma once
// JSON strings written by hand rather than by Boost.JSON's serializer: the log
// and the administration protocol both promise bytes the serializer does not
// write (bytes that are not UTF-8 as \ufffd, and for the protocol, text safe
// to embed in HTML), and both are read by programs that compare them exactly.

#include <string>
#include <string_view>

namespace core {

enum class JSONEscape {
  kPlain,
  // Also "<", ">", "&", U+2028 and U+2029 as \u escapes, as Go's
  // encoding/json writes them, so the text is safe inside HTML and
  // JavaScript source.
  kHTMLSafe,
};

// Appends `text` as a JSON string, quotes included: \" \\ \b \f \n \r \t,
// \u00hh for the other controls, \ufffd for each byte that does not start a
// valid UTF-8 sequence; every other character as it is.
void AppendJSONString(std::string& out, std::string_view text, JSONEscape escape = JSONEscape::kPlain);

}  // namespace core
