#pragma once
// Whether an address lies on the public internet, for refusing redirects
// that would lead a fetch into the local machine or the player's network.

#include <string_view>

namespace httpclient {

// False for loopback, private (RFC 1918), link-local, unique-local (fc00::/7),
// unspecified and the IPv4-mapped and IPv4-compatible forms of these, and for
// text that is not an address at all.
bool IsPublicAddress(std::string_view address);

}  // namespace httpclient
