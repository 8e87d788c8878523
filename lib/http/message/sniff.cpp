/*
 * Matches the start of a body against signatures and falls back to a scan for control bytes. HTML
 * and XML are looked for after leading whitespace, while the other signatures must stand at the
 * very first byte. The prefix tables are tried in turn with the masked and MP4 checks between
 * them, and the first match wins. The views returned refer to string literals, so they don't
 * depend on the lifetime of the body.
 */
#include "lib/http/message/sniff.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "lib/core/ascii.hpp"

namespace http {
namespace {

constexpr std::size_t kSniffLen = 512;

bool isWhitespace(unsigned char c) {
  return c == '\t' || c == '\n' || c == '\x0C' || c == '\r' || c == ' ';
}

std::string_view skipWhitespace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isWhitespace(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(i);
}

// An HTML tag name (case ignored) followed by a blank or ">".
bool htmlTag(std::string_view data, std::string_view sig) {
  // One byte beyond the name is needed, because the terminator is read from there; a bare "<HTML"
  // at the end of the data doesn't count.
  if (data.size() <= sig.size()) return false;
  for (std::size_t i = 0; i < sig.size(); ++i) {
    // Only the data is upper-cased, so the signatures must be written in upper case.
    if (core::AsciiUpper(data[i]) != sig[i]) return false;
  }
  char next = data[sig.size()];
  return next == ' ' || next == '>';
}

// `pattern` compared under `mask` ('\xFF' bytes must match, '\0' bytes are free).
bool masked(std::string_view data, std::string_view mask, std::string_view pattern) {
  if (data.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A free position must hold 0 in the pattern, since masking makes the data byte 0 there.
    if ((data[i] & mask[i]) != pattern[i]) return false;
  }
  return true;
}

bool isMP4(std::string_view data) {
  if (data.size() < 12) return false;
  // Going through unsigned char keeps bytes from 0x80 up from being sign-extended and spoiling the
  // bits joined below.
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(data[i])); };
  std::uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
  // The whole first box must lie within the data given, which the caller has already cut to
  // kSniffLen bytes. That also bounds the reads in the loop.
  if (data.size() < boxSize || boxSize % 4 != 0 || data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes apart: a box of 24 bytes is checked at offsets 8, 16 and 20. A size of 0
  // runs no step and gives false.
  for (std::size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool isBinary(unsigned char b) {
  // Tab, line feed, form feed, carriage return and escape (0x1B) are left out, and so are bytes
  // from 0x80 up, which lets UTF-8 text pass.
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

struct Prefix {
  std::string_view bytes;
  std::string_view type;
};

using namespace std::string_view_literals;

// The terminator that htmlTag demands keeps short names from matching longer ones: "<B" doesn't
// match "<BODY>", so the order here is free.
constexpr std::array kHtmlTags{"<!DOCTYPE HTML"sv, "<HTML"sv,  "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv,
                               "<H1"sv,           "<DIV"sv,   "<FONT"sv,  "<TABLE"sv,  "<A"sv,
                               "<STYLE"sv,        "<TITLE"sv, "<B"sv,     "<BODY"sv,   "<BR"sv,
                               "<P"sv,            "<!--"sv};

// The sv suffix matters: it keeps the zero bytes inside a signature, where a plain C string would
// end at the first one.
constexpr std::array kPrefixes{
    Prefix{"%PDF-"sv, "application/pdf"sv},
    Prefix{"%!PS-Adobe-"sv, "application/postscript"sv},
    Prefix{"\x00\x00\x01\x00"sv, "image/x-icon"sv},
    Prefix{"\x00\x00\x02\x00"sv, "image/x-icon"sv},
    Prefix{"BM"sv, "image/bmp"sv},
    Prefix{"GIF87a"sv, "image/gif"sv},
    Prefix{"GIF89a"sv, "image/gif"sv},
};

constexpr std::array kLaterPrefixes{
    Prefix{"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"sv},
    Prefix{"\xFF\xD8\xFF"sv, "image/jpeg"sv},
    Prefix{"ID3"sv, "audio/mpeg"sv},
    Prefix{"OggS\x00"sv, "application/ogg"sv},
    Prefix{"MThd\x00\x00\x00\x06"sv, "audio/midi"sv},
};

constexpr std::array kFinalPrefixes{
    Prefix{"\x1A\x45\xDF\xA3"sv, "video/webm"sv},
    Prefix{"\x00\x01\x00\x00"sv, "font/ttf"sv},
    Prefix{"OTTO"sv, "font/otf"sv},
    Prefix{"ttcf"sv, "font/collection"sv},
    Prefix{"wOFF"sv, "font/woff"sv},
    Prefix{"wOF2"sv, "font/woff2"sv},
    Prefix{"\x1F\x8B\x08"sv, "application/x-gzip"sv},
    Prefix{"PK\x03\x04"sv, "application/zip"sv},
    Prefix{"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"sv},
    Prefix{"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"sv},
    Prefix{"\x00\x61\x73\x6D"sv, "application/wasm"sv},
};

std::string_view byPrefix(std::string_view data, const auto& table) {
  for (const auto& p : table) {
    // The first entry that matches decides; an empty view means that none did.
    if (data.starts_with(p.bytes)) return p.type;
  }
  return {};
}

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv;

}  // namespace

std::string_view DetectContentType(std::string_view body) {
  std::string_view data = body.substr(0, std::min(body.size(), kSniffLen));
  std::string_view trimmed = skipWhitespace(data);

  for (auto tag : kHtmlTags) {
    if (htmlTag(trimmed, tag)) return "text/html; charset=utf-8";
  }
  if (trimmed.starts_with("<?xml")) return "text/xml; charset=utf-8";
  if (auto t = byPrefix(data, kPrefixes); !t.empty()) return t;
  // These patterns are four bytes long, so a byte order mark needs further bytes behind it to
  // match here.
  if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv)) return "text/plain; charset=utf-16be";
  if (masked(data, "\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv)) return "text/plain; charset=utf-16le";
  if (masked(data, "\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv)) return "text/plain; charset=utf-8";
  if (masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (auto t = byPrefix(data, kLaterPrefixes); !t.empty()) return t;
  // The literal is in two pieces because the "A" would otherwise be read as another hex digit of
  // the escape before it.
  if (masked(data, kRiffMask, "FORM\x00\x00\x00\x00" "AIFF"sv)) return "audio/aiff";
  if (masked(data, kRiffMask, "RIFF\x00\x00\x00\x00" "AVI "sv)) return "video/avi";
  if (masked(data, kRiffMask, "RIFF\x00\x00\x00\x00WAVE"sv)) return "audio/wave";
  if (isMP4(data)) return "video/mp4";
  if (auto t = byPrefix(data, kFinalPrefixes); !t.empty()) return t;

  // An empty or all-blank body has nothing to scan and ends up as plain text.
  bool binary = std::any_of(trimmed.begin(), trimmed.end(),
                            [](char c) { return isBinary(static_cast<unsigned char>(c)); });
  return binary ? "application/octet-stream" : "text/plain; charset=utf-8";
}

}  // namespace http
