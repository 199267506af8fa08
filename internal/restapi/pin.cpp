/*
 * Copies a PIN out of a request's query into a Pin and wipes it where it lay, the decoded values
 * through base::Wipe and the raw query text in place. TakePin picks the first value of key and
 * wipes the later ones, then the Pin constructor copies that first value and wipes it. A Pin
 * counts down its logins and wipes its text at the last one.
 */
#include "internal/restapi/pin.h"

#include <openssl/crypto.h>

#include "internal/base/memory.h"

namespace orvane::restapi {

Pin::Pin(std::string& source, int logins) : text_(source), logins_(logins) { base::Wipe(source); }

void Pin::Wipe() {
  base::Wipe(text_);
  text_.shrink_to_fit();
}

void Pin::LoginDone() {
  // With logins 1, the first call brings the count to 0 and wipes; a count of 0 or below also
  // wipes on the first call.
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
      base::Wipe(v);  // a repeated key's later values, which the route does not use
    }
  }
  // With no value of key, the empty local gives an empty Pin that reports Wiped().
  return Pin(first != nullptr ? *first : none, logins);  // wipes the first
}

void WipeQueryValues(base::QueryValues& query, std::string_view key) {
  for (auto& [k, v] : query.items()) {
    if (k == key) base::Wipe(v);
  }
}

void WipeRawQueryValues(std::span<char> rawQuery, std::string_view key) {
  const std::string_view text(rawQuery.data(), rawQuery.size());
  // Only value bytes are cleansed, and the length stays as it is, so later pairs keep their
  // offsets; for "pin=1234&x=5" and key "pin", eq is 3 and the 4 bytes from offset 4 are zeroed.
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
