/*
 * Out-of-line deleters for OpenSSL memory and certificate stacks, and the conversion of OpenSSL's
 * per-thread error queue into one Error text.
 */
#include "internal/base/openssl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

namespace orvane::base {

void FreeOpenSslMemory(void* memory) { OPENSSL_free(memory); }

void OpenSslClearFreeDeleter::operator()(void* p) const { OPENSSL_clear_free(p, size); }

void FreeCertStack(STACK_OF(X509) * stack) { sk_X509_free(stack); }

std::string DrainOpenSslErrors(std::string_view fallback) {
  std::string out;
  // ERR_get_error returns 0 once the queue is empty, so the loop ends with the queue drained.
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? std::string(fallback) : out;
}

Error OpenSslError(std::string_view what, std::string_view fallback) {
  std::string reasons = DrainOpenSslErrors(fallback);
  std::string text(what);
  // With no queued reason and an empty fallback, the text is what alone.
  if (!reasons.empty()) text += ": " + reasons;
  return Error(std::move(text));
}

}  // namespace orvane::base
