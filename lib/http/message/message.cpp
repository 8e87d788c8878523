/*
 * Implements the header list, the buffered response and the wrapping of handlers in middleware.
 * Header lookups are linear scans through EqualFold, so the stored spelling of a name is kept.
 * In-memory writes to a response meet in append, which fixes the status, counts the bytes and
 * queues the chunk; a stream is recorded beside those chunks and adds its length to the same
 * count.
 */
#include "lib/http/message/message.hpp"

#include <algorithm>

namespace http {

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only ASCII letters are folded, so the result doesn't depend on the locale.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // In "content-type" the hyphen sets this again, so the "t" after it is raised and the letters
    // after that are lowered.
    upper = c == '-';
  }
  return out;
}

void Headers::Add(std::string_view name, std::string_view value) {
  // A proxied answer carries a dozen fields or so, added one at a time by
  // the handler and the middleware: room for them all at once spares the
  // vector four regrowths on every request.
  constexpr std::size_t kUsualFieldCount = 16;
  if (fields_.capacity() == 0) fields_.reserve(kUsualFieldCount);
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Set(std::string_view name, std::string_view value) {
  // Earlier fields of that name go first, so the new one lands at the end of the list, not in the
  // old position.
  Del(name);
  Add(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return {};
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

void Response::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void Response::Write(std::string_view data) {
  if (data.empty()) {
    WriteHeader(200);
    return;
  }
  // The view points into the shared string, not into the caller's buffer, so it stays good when
  // the chunk is moved or the vector grows.
  auto copy = std::make_shared<const std::string>(data);
  append(BodyChunk{copy, *copy});
}

void Response::WriteShared(std::shared_ptr<const void> owner, std::string_view data) {
  append(BodyChunk{std::move(owner), data});
}

void Response::WriteMapped(std::shared_ptr<const void> owner, std::string_view data) {
  append(BodyChunk{std::move(owner), data, true});
}

void Response::append(BodyChunk chunk) {
  WriteHeader(200);
  // An empty write still fixes the status, but leaves no empty chunk in the body.
  if (chunk.data.empty()) return;
  bytes_ += chunk.data.size();
  body_.push_back(std::move(chunk));
}

void Response::WriteStream(std::uint64_t length, std::shared_ptr<BodySource> source) {
  WriteHeader(200);
  if (length == 0) return;
  stream_ = std::move(source);
  streamLength_ = length;
  bytes_ += length;
}

void Response::Reset() {
  // A status of 0 lets the next WriteHeader take effect again. Header fields and the aborted mark
  // are left as they are.
  status_ = 0;
  bytes_ = 0;
  body_.clear();
  stream_.reset();
  streamLength_ = 0;
}

Handler Chain(const std::vector<Middleware>& chain, Handler h) {
  // Wrapping starts with the last element: {A, B} around h gives A(B(h)), so A sees the request
  // first.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

boost::asio::awaitable<void> Answered() { co_return; }

}  // namespace http
