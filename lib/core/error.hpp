#pragma once
// The project's one error type: a text, an optional wrapped cause, and an
// identity that survives copies so that sentinels can be recognised with Is().

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace core {

class Error {
 public:
  // A leaf error. Each call makes a new identity: keep sentinels in a static.
  explicit Error(std::string message);

  // An error whose text is already formatted and whose cause stays attached,
  // like "health check failed after 10s, last error was: timed-out".
  static Error WithCause(std::string message, Error cause);

  // Tags the error with a kind code; Is() also matches errors of the same
  // non-empty kind, for error records compared by their code rather than
  // their identity.
  static Error WithKind(std::string message, std::string kind,
                        std::shared_ptr<const void> payload = nullptr);
  // The same, wrapping `cause`: for error records that carry a cause of
  // their own, so that Is() and Unwrap() reach through them.
  static Error WithKind(std::string message, std::string kind,
                        std::shared_ptr<const void> payload, Error cause);

  // The full text, causes included.
  const std::string& Message() const { return node_->message; }
  const std::string& Kind() const { return node_->kind; }

  // The cause, or nullptr when there is none.
  const Error* Unwrap() const { return node_->cause.get(); }

  // True when this error or any of its causes is `target` (same identity)
  // or carries the same non-empty kind.
  bool Is(const Error& target) const;

  // The innermost cause.
  const Error& Root() const;

  // Extra data of a kinded error (for example a protocol error record).
  template <class T>
  const T* Payload() const {
    return static_cast<const T*>(node_->payload.get());
  }

 private:
  struct Node {
    std::string message;
    std::string kind;
    std::shared_ptr<const Error> cause;
    std::shared_ptr<const void> payload;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// wrap("open: ", cause): the text "open: <cause>", with cause kept for Is/Unwrap.
Error wrap(std::string_view prefix, const Error& cause);

// Free functions in the style of the rest of the code base.
inline bool Is(const Error& err, const Error& target) { return err.Is(target); }
inline const Error* Unwrap(const Error& err) { return err.Unwrap(); }

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

// An errno value as an error, with the usual strerror text.
Error ErrnoError(std::string_view prefix, int errnum);

}  // namespace core
