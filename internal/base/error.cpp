/*
 * Builds chained errors. Wrap joins the prefix and the cause's text with ": " and keeps the cause
 * shared. Code walks that chain and returns the outermost code it finds.
 */
#include "internal/base/error.h"

namespace orvane {

Error Error::Wrap(std::string_view prefix, Error cause) {
  Error e;
  e.text_.reserve(prefix.size() + 2 + cause.text_.size());
  e.text_.append(prefix).append(": ").append(cause.text_);
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::optional<int64_t> Error::Code() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_) return e->code_;
  }
  return std::nullopt;
}

}  // namespace orvane
