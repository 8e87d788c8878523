/*
 * Decides which cross-origin requests get a grant and writes the matching response fields. The
 * constructor brings the options into one normal form, lower-case origins, upper-case methods and
 * canonical header names, and the checks bring request values into the same form before comparing.
 * The middleware answers a preflight itself and passes other requests on after adding their
 * fields. A refusal isn't an error status: the grant fields are simply absent.
 */
#include "lib/http/middleware/cors.hpp"

#include <algorithm>
#include <memory>
#include <string>

#include "lib/core/ascii.hpp"

namespace http {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

Cors::Cors(const CorsOptions& options) : maxAge_(options.maxAgeSeconds) {
  for (const auto& origin : options.allowedOrigins) {
    std::string o = core::AsciiLower(origin);
    if (auto star = o.find('*'); star != std::string::npos) {
      // The split is at the first "*"; a second one would stay in the suffix and be matched
      // literally.
      originPatterns_.push_back(Pattern{o.substr(0, star), o.substr(star + 1)});
    } else {
      exactOrigins_.push_back(std::move(o));
    }
  }
  for (const auto& m : options.allowedMethods) methods_.push_back(core::AsciiUpper(m));
  headers_.push_back("Origin");
  for (const auto& h : options.allowedHeaders) headers_.push_back(CanonicalHeaderKey(h));
  exposed_ = join(options.exposedHeaders);
}

bool Cors::OriginAllowed(std::string_view origin) const {
  std::string o = core::AsciiLower(origin);
  if (contains(exactOrigins_, o)) return true;
  return std::any_of(originPatterns_.begin(), originPatterns_.end(), [&](const Pattern& p) {
    // The length test keeps prefix and suffix from sharing characters: "ab*ba" needs four, so
    // "aba" fails although it starts and ends correctly.
    return o.size() >= p.prefix.size() + p.suffix.size() && o.starts_with(p.prefix) &&
           o.ends_with(p.suffix);
  });
}

bool Cors::MethodAllowed(std::string_view method) const {
  std::string m = core::AsciiUpper(method);
  return m == "OPTIONS" || contains(methods_, m);
}

bool Cors::HeadersAllowed(const std::vector<std::string>& canonicalNames) const {
  // Names must already be canonical, as ParseHeaderList makes them. An empty list is allowed.
  return std::all_of(canonicalNames.begin(), canonicalNames.end(),
                     [&](const std::string& h) { return contains(headers_, h); });
}

bool Cors::IsPreflight(const Request& req) {
  // An OPTIONS request without the requested-method field is an ordinary request and goes on to
  // the next step.
  return req.method == "OPTIONS" && !req.header.Get("Access-Control-Request-Method").empty();
}

std::vector<std::string> Cors::ParseHeaderList(std::string_view list) {
  std::vector<std::string> names;
  std::string name;
  bool upperNext = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    char c = list[i];
    if (c >= 'a' && c <= 'z') {
      name.push_back(upperNext ? static_cast<char>(c - 'a' + 'A') : c);
    } else if (c >= 'A' && c <= 'Z') {
      name.push_back(upperNext ? c : static_cast<char>(c - 'A' + 'a'));
    } else if (c == '-' || c == '_' || c == '.' || (c >= '0' && c <= '9')) {
      name.push_back(c);
    }
    // The last character also closes a name, as no separator need follow it. An empty list never
    // enters the loop, so size() - 1 can't wrap here.
    if (c == ' ' || c == ',' || i == list.size() - 1) {
      if (!name.empty()) names.push_back(std::move(name));
      // A moved-from string has unspecified content, so it is cleared before the next name.
      name.clear();
      upperNext = true;
    } else {
      // A dropped character also ends the upper-case state: "a(b)c" becomes "Abc".
      upperNext = c == '-';
    }
  }
  return names;
}

void Cors::HandlePreflight(const Request& req, Response& res) const {
  Headers& h = res.Header();
  // Vary goes in before any early return, so that caches keep refusals apart by these request
  // fields as well as grants.
  h.Add("Vary", "Origin");
  h.Add("Vary", "Access-Control-Request-Method");
  h.Add("Vary", "Access-Control-Request-Headers");
  std::string origin = req.header.Get("Origin");
  if (origin.empty() || !OriginAllowed(origin)) return;
  std::string method = core::AsciiUpper(req.header.Get("Access-Control-Request-Method"));
  if (!MethodAllowed(method)) return;
  auto requested = ParseHeaderList(req.header.Get("Access-Control-Request-Headers"));
  if (!HeadersAllowed(requested)) return;
  // Reached only when all three checks have passed, so a refusal never carries part of a grant.
  // The origin is echoed as the client spelled it, not in lower case.
  h.Set("Access-Control-Allow-Origin", origin);
  h.Set("Access-Control-Allow-Methods", method);
  if (!requested.empty()) h.Set("Access-Control-Allow-Headers", join(requested));
  if (maxAge_ > 0) h.Set("Access-Control-Max-Age", std::to_string(maxAge_));
}

void Cors::HandleActualRequest(const Request& req, Response& res) const {
  Headers& h = res.Header();
  h.Add("Vary", "Origin");
  std::string origin = req.header.Get("Origin");
  if (origin.empty() || !OriginAllowed(origin) || !MethodAllowed(req.method)) return;
  h.Set("Access-Control-Allow-Origin", origin);
  if (!exposed_.empty()) h.Set("Access-Control-Expose-Headers", exposed_);
}

Middleware Cors::AsMiddleware() const {
  // The handlers share this copy, so they keep working after the Cors object they came from is
  // gone.
  auto self = std::make_shared<const Cors>(*this);
  return [self](Handler next) -> Handler {
    // Not a coroutine (see Answered).
    return [self, next = std::move(next)](Request& req, Response& res) {
      if (IsPreflight(req)) {
        self->HandlePreflight(req, res);
        res.WriteHeader(200);
        return Answered();
      }
      // The fields are set before the next step is called, so they are already there when its
      // handler fills in the response.
      self->HandleActualRequest(req, res);
      return next(req, res);
    };
  };
}

}  // namespace http
