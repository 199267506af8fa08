#pragma once
// Finding a test token by its label, the only stable name a SoftHSM token has.
#include <p11-kit/pkcs11.h>

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/pkcs11/session.h"

namespace orvane::testing {

struct TokenSlot {
  CK_SLOT_ID id = 0;
  int index = -1;  // position among the module's listed slots (for InitPKCS11WithSlot)
};

// The slot of the token labelled label on the module at path; an error when there is none.
Result<TokenSlot> FindTokenSlot(const std::string& modulePath, const std::string& label);

// A session logged in to the token labelled label: FindTokenSlot, then InitPKCS11WithSlot.
Result<pkcs11::TokenSession> OpenTokenByLabel(const std::string& modulePath,
                                              const std::string& label, std::string_view pin);

}  // namespace orvane::testing
