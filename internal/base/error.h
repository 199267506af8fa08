#pragma once
// Errors travel as values: every operation returns Result<T>. An Error holds the whole English
// message, an optional numeric code (a PKCS#11 return value, say) and the cause it wraps.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : text_(std::move(message)) {}
  Error(std::string message, int64_t code) : text_(std::move(message)), code_(code) {}

  // "prefix: <cause's text>", keeping the cause (and its code) reachable.
  static Error Wrap(std::string_view prefix, Error cause);

  // The whole text, the causes included.
  const std::string& Message() const { return text_; }
  // The first numeric code found along the chain, this error first.
  std::optional<int64_t> Code() const;
  // The wrapped error, or nullptr.
  const Error* Cause() const { return cause_.get(); }
  // True when the text holds the phrase (byte for byte).
  bool Contains(std::string_view phrase) const { return text_.find(phrase) != std::string::npos; }

 private:
  std::string text_;
  std::optional<int64_t> code_;
  std::shared_ptr<const Error> cause_;
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(std::string message, int64_t code) {
  return std::unexpected(Error(std::move(message), code));
}
inline std::unexpected<Error> Wrap(std::string_view prefix, Error cause) {
  return std::unexpected(Error::Wrap(prefix, std::move(cause)));
}

}  // namespace orvane
