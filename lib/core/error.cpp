/*
 * Builds errors as handles to shared, immutable nodes, so a copy costs one pointer and keeps its
 * identity. Wrapping makes a new node that holds the cause, and Is() and Root() follow those links
 * inwards.
 */
#include "lib/core/error.hpp"

#include <cstring>

namespace core {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), {}, nullptr, nullptr})) {}

Error Error::WithCause(std::string message, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), {}, std::make_shared<const Error>(std::move(cause)), nullptr}));
}

Error Error::WithKind(std::string message, std::string kind, std::shared_ptr<const void> payload) {
  return Error(std::make_shared<const Node>(
      Node{std::move(message), std::move(kind), nullptr, std::move(payload)}));
}

Error Error::WithKind(std::string message, std::string kind, std::shared_ptr<const void> payload,
                      Error cause) {
  return Error(std::make_shared<const Node>(Node{std::move(message), std::move(kind),
                                                 std::make_shared<const Error>(std::move(cause)),
                                                 std::move(payload)}));
}

// Tries each link of the chain, first by node address, then by kind. An empty kind never matches,
// or any two plain errors would count as equal.
bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Unwrap()) {
    if (e->node_ == target.node_) return true;
    if (!target.node_->kind.empty() && e->node_->kind == target.node_->kind) return true;
  }
  return false;
}

const Error& Error::Root() const {
  const Error* e = this;
  while (e->Unwrap() != nullptr) e = e->Unwrap();
  return *e;
}

// Nothing is put between prefix and cause, so the prefix brings its own separator, as in "open: ".
Error wrap(std::string_view prefix, const Error& cause) {
  std::string text(prefix);
  text += cause.Message();
  return Error::WithCause(std::move(text), cause);
}

Error ErrnoError(std::string_view prefix, int errnum) {
  char buf[256];
  // The returned pointer is used, not `buf`, because the GNU strerror_r may return a fixed string
  // and leave the buffer untouched.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(prefix) + text);
}

}  // namespace core
