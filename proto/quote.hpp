#pragma once
// Double-quoted text with backslash escapes, the form that error causes use to
// show a method, a path or a header value exactly, unprintable bytes included.

#include <string>
#include <string_view>

namespace proto {

// `s` in double quotes: \" and \\ escaped, \a \b \f \n \r \t \v for those
// controls, \xhh for other control bytes and for bytes that are not UTF-8,
// \uhhhh for invisible characters (C1 controls, spaces other than the blank,
// format characters); every other character as it is.
std::string Quote(std::string_view s);

}  // namespace proto
