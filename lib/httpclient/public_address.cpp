/*
 * Sorts address text by parsing it with inet_pton into network-order bytes and testing the leading
 * ones. Both functions try IPv4 first and then IPv6; text that is neither is no address and not
 * public.
 */
#include "lib/httpclient/public_address.hpp"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <string>

namespace httpclient {
namespace {

bool isPublicV4(const std::uint8_t* a) {
  if (a[0] == 0) return false;                                // "this network", 0.0.0.0 included
  if (a[0] == 10) return false;                               // private
  if (a[0] == 127) return false;                              // loopback
  if (a[0] == 169 && a[1] == 254) return false;               // link-local
  // The mask keeps the high four bits, so second octets 16 to 31 match: 31 & 0xf0 is 16, while 32
  // & 0xf0 is 32.
  if (a[0] == 172 && (a[1] & 0xf0) == 16) return false;       // private
  if (a[0] == 192 && a[1] == 168) return false;               // private
  return true;
}

}  // namespace

bool IsIpAddress(std::string_view host) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string text(host);
  std::array<std::uint8_t, 16> raw{};
  return ::inet_pton(AF_INET, text.c_str(), raw.data()) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), raw.data()) == 1;
}

bool IsPublicAddress(std::string_view address) {
  const std::string text(address);
  std::array<std::uint8_t, 16> raw{};
  if (::inet_pton(AF_INET, text.c_str(), raw.data()) == 1) return isPublicV4(raw.data());
  if (::inet_pton(AF_INET6, text.c_str(), raw.data()) != 1) return false;
  bool firstTenZero = true;
  for (int i = 0; i < 10; ++i) firstTenZero = firstTenZero && raw[i] == 0;
  // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, which also covers ::
  // and ::1) reach the embedded IPv4 address.
  if (firstTenZero && ((raw[10] == 0xff && raw[11] == 0xff) || (raw[10] == 0 && raw[11] == 0))) {
    return isPublicV4(raw.data() + 12);
  }
  if ((raw[0] & 0xfe) == 0xfc) return false;                  // unique-local fc00::/7
  if (raw[0] == 0xfe && (raw[1] & 0xc0) == 0x80) return false;  // link-local fe80::/10
  return true;
}

}  // namespace httpclient
