#pragma once
// The PIN that a web page sends in a signing route's query, and the copies a request makes of
// it: the raw query (and the request target that holds it), the decoded query values, and the
// one copy a flow keeps for its logins (Pin). The route wipes the first two once it has parsed
// the query and again when it returns; the flow's copy is wiped after its last login.
//
// Wiping is OPENSSL_cleanse in place. A PIN is never moved from one string to another: a
// moved-from short string keeps its bytes in its own buffer, where no wipe of the (now empty)
// string reaches them.
//
// Thread-safety: plain values, each of one request.
#include <span>
#include <string>
#include <string_view>

#include "internal/base/httputil.h"

namespace orvane::restapi {

// The flow's copy of a PIN, wiped once it has been presented for its last login, and in any
// case when it goes. A list route signs several documents with one PIN: it makes the copy for
// as many logins.
class Pin {
 public:
  // Takes the PIN out of source (a query value): copies it, then wipes source where it lies.
  explicit Pin(std::string& source, int logins = 1);
  ~Pin() { Wipe(); }
  Pin(const Pin&) = delete;
  Pin& operator=(const Pin&) = delete;

  std::string_view View() const { return text_; }
  // Called after each login attempt; the last one wipes the text.
  void LoginDone();
  bool Wiped() const { return text_.empty(); }
  void Wipe();

 private:
  std::string text_;
  int logins_;
};

// A Pin made from the first value of key in query (an empty one when there is none); every
// value of key in query is wiped.
Pin TakePin(base::QueryValues& query, std::string_view key, int logins = 1);

// Wipes every value of key in query.
void WipeQueryValues(base::QueryValues& query, std::string_view key);
// Wipes the value of every "key=value" pair of a raw query string whose key form-decodes to
// key; the rest stays as it is.
void WipeRawQueryValues(std::span<char> rawQuery, std::string_view key);

}  // namespace orvane::restapi
