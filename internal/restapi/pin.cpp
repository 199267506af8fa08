#include "internal/restapi/pin.h"

#include <openssl/crypto.h>

namespace orvane::restapi {
namespace {

void Cleanse(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
}

}  // namespace

Pin::Pin(std::string& source, int logins) : text_(source), logins_(logins) { Cleanse(source); }

void Pin::Wipe() {
  Cleanse(text_);
  text_.clear();
  text_.shrink_to_fit();
}

void Pin::LoginDone() {
  if (--logins_ <= 0) Wipe();
}

Pin TakePin(base::QueryValues& query, std::string_view key, int logins) {
  std::string none;
  std::string* first = nullptr;
  for (auto& [k, v] : query.items()) {
    if (k != key) continue;
    if (first == nullptr) {
      first = &v;
    } else {
      Cleanse(v);  // a repeated key's later values, which the route does not use
    }
  }
  return Pin(first != nullptr ? *first : none, logins);  // wipes the first
}

void WipeQueryValues(base::QueryValues& query, std::string_view key) {
  for (auto& [k, v] : query.items()) {
    if (k == key) Cleanse(v);
  }
}

void WipeRawQueryValues(std::span<char> rawQuery, std::string_view key) {
  const std::string_view text(rawQuery.data(), rawQuery.size());
  for (size_t start = 0; start <= text.size();) {
    size_t amp = text.find('&', start);
    if (amp == std::string_view::npos) amp = text.size();
    std::string_view piece = text.substr(start, amp - start);
    size_t eq = piece.find('=');
    if (eq != std::string_view::npos && base::QueryUnescape(piece.substr(0, eq)) == key) {
      OPENSSL_cleanse(rawQuery.data() + start + eq + 1, piece.size() - eq - 1);
    }
    start = amp + 1;
  }
}

}  // namespace orvane::restapi
