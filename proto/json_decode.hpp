#pragma once
// Reading the administration protocol's request bodies: a JSON object with one
// member that holds a list of texts.

#include <string>
#include <string_view>
#include <vector>

#include "lib/core/error.hpp"

namespace proto::json {

// Decodes `body`, which must hold exactly one JSON value (white space around
// it allowed), and returns the list of texts under `member`. The member is
// matched exactly or, when no member is named exactly so, without regard to
// letter case; the last matching member wins and other members are ignored.
// A missing member, a member holding null and a body that is null give an
// empty list. Any other shape, invalid UTF-8 and text after the value fail.
core::Result<std::vector<std::string>> DecodeListMember(std::string_view body,
                                                        std::string_view member);

}  // namespace proto::json
