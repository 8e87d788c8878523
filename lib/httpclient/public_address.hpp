#pragma once
// What an address is: one at all (a host written as an IPv4 or IPv6 address
// rather than a name), and one on the public internet, for refusing
// redirects that would lead a fetch into the local machine or the player's
// network.

#include <string_view>

namespace httpclient {

// False for loopback, private (RFC 1918), link-local, unique-local (fc00::/7),
// unspecified and the IPv4-mapped and IPv4-compatible forms of these, and for
// text that is not an address at all.
bool IsPublicAddress(std::string_view address);

// Whether `host` is an IPv4 or IPv6 address (without brackets) rather than a name.
bool IsIpAddress(std::string_view host);

}  // namespace httpclient
