/*
 * Looks a token up by label among the slots a PKCS#11 module lists, then opens a logged-in session
 * on it by its position in that list, not by its slot ID.
 */
#include "testing/pkcs11_slots.h"

#include "internal/pkcs11/listing.h"

namespace orvane::testing {

Result<TokenSlot> FindTokenSlot(const std::string& modulePath, const std::string& label) {
  auto slots = pkcs11::ListSlots(modulePath);
  if (!slots) return std::unexpected(slots.error());
  for (size_t i = 0; i < slots->size(); ++i) {
    // The first slot whose token label matches wins; index is its position in the list.
    if ((*slots)[i].TokenLabel == label) return TokenSlot{(*slots)[i].SlotID, static_cast<int>(i)};
  }
  return Fail("no token labelled " + label + " on " + modulePath);
}

Result<pkcs11::TokenSession> OpenTokenByLabel(const std::string& modulePath,
                                              const std::string& label, std::string_view pin) {
  auto slot = FindTokenSlot(modulePath, label);
  if (!slot) return std::unexpected(slot.error());
  return pkcs11::InitPKCS11WithSlot(modulePath, pin, slot->index);
}

}  // namespace orvane::testing
