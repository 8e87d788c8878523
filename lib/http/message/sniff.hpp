#pragma once
// Guessing a response's media type from its first bytes, for handlers that
// write a body without saying what it is (the usual content-sniffing
// signatures: HTML, XML, PDF, images, audio and video, fonts, archives, plain
// text, and application/octet-stream for anything else).

#include <string_view>

namespace http {

// Looks at no more than the first 512 bytes of `body`.
std::string_view DetectContentType(std::string_view body);

}  // namespace http
