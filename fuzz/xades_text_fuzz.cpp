// libFuzzer target: what the XAdES signer writes of text from outside, the issuer name of a
// certificate. The bytes go through the element-content escape as text, and through the
// signed properties as a DER certificate.
//
// Invariants: escaped text holds no "<", ">" or CR and every "&" starts one of the four
// references the escape writes; reading the references back gives the text; whatever the
// escape accepts is UTF-8, and a refusal names bytes that are not UTF-8 only when they are
// not; stripping the declarations from an element around escaped text leaves it as it was;
// the issuer name of signed properties satisfies the same invariants.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/utf8.h"
#include "internal/x509/x509.h"
#include "internal/xades/xades.h"

namespace {

using namespace orvane;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// The text of escaped content with its references read back; traps on anything the escape
// never writes.
std::string Unescape(std::string_view escaped) {
  std::string out;
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    Check(c != '<' && c != '>' && c != '\r');
    if (c != '&') {
      out += c;
      continue;
    }
    const std::string_view rest = escaped.substr(i);
    bool known = false;
    for (const auto& [ref, ch] : {std::pair<std::string_view, char>{"&amp;", '&'},
                                  {"&lt;", '<'},
                                  {"&gt;", '>'},
                                  {"&#xD;", '\r'}}) {
      if (rest.starts_with(ref)) {
        out += ch;
        i += ref.size() - 1;
        known = true;
        break;
      }
    }
    Check(known);
  }
  return out;
}

void CheckEscaped(std::string_view text, std::string_view escaped) {
  Check(Unescape(escaped) == text);
  const std::string element = "<ds:X509IssuerName>" + std::string(escaped) + "</ds:X509IssuerName>";
  Check(xades::stripNsDeclarations(element) == element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto escaped = xades::xmlEscape(text);
  if (escaped) {
    Check(base::ValidUtf8(text));
    CheckEscaped(text, *escaped);
  } else {
    // The first fault found is reported: bytes that are no UTF-8, or a character refused.
    const std::string& message = escaped.error().Message();
    const bool badUtf8 = message.starts_with("invalid UTF-8 at byte ");
    Check(badUtf8 || message.starts_with("character U+"));
    Check(!badUtf8 || !base::ValidUtf8(text));
  }

  auto cert = x509::Parse(BytesView(data, size));
  if (!cert) return 0;
  auto props = xades::buildSignedProperties(cert->get(), base::TimePoint{});
  if (!props) return 0;
  const std::string open = "<ds:X509IssuerName>";
  const size_t start = props->find(open) + open.size();
  const size_t end = props->find("</ds:X509IssuerName>", start);
  Check(start >= open.size() && end != std::string::npos);
  CheckEscaped(x509::IssuerRFC2253(cert->get()),
               std::string_view(*props).substr(start, end - start));
  return 0;
}
