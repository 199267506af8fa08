#pragma once
// What is inserted, looked at without a PIN: the slots of one module, the certificates of one
// slot, and scans of every driver file of the drivers folder. Every operation starts its module
// itself (module_start.h) and ends its use when it returns; none logs in, so none waits for a
// token's login gate.
//
// Slot order: the listings report the listed slots of a module (session.h) in the module's
// order, so a position found here (a card's SlotIndex) opens the same slot in
// InitPKCS11WithSlot.
//
// Thread-safety: any function may run on any task, beside token sessions on the same modules.
#include <p11-kit/pkcs11.h>

#include <map>
#include <span>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/pkcs11/binding.h"
#include "internal/pkcs11/certificate.h"
#include "internal/pkcs11/options.h"

namespace orvane::pkcs11 {

// One slot of one module. Texts are the module's fixed-width fields, trailing blanks removed.
struct SlotInfo {
  CK_SLOT_ID SlotID = 0;
  std::string SlotDescription;  // for a card reader, the reader's name
  std::string ManufacturerID;
  bool TokenPresent = false;
  std::string TokenLabel;   // empty when no token information was read
  std::string TokenSerial;  // likewise
};

// A slot with the certificates read from its token, or why they could not be read.
struct SlotWithCerts : SlotInfo {
  std::vector<CertificateInfo> Certificates;
  std::string CertError;  // empty when the certificates were read
};

// Driver file name (not path) -> that driver's records; only drivers with records are keys.
template <class T>
using DriverScan = std::map<std::string, std::vector<T>>;

Result<std::vector<SlotInfo>> ListSlots(const std::string& path, const Options& options = {});
// The certificates on the token of slot (an identifier, not a position), read in a read-only
// session without login.
Result<std::vector<CertificateInfo>> ListCertificates(const std::string& path, CK_SLOT_ID slot,
                                                      const Options& options = {});
// Every certificate object of an open session, fetched in batches of options.limits.findBatch
// handles; objects without a value or that do not parse are skipped.
Result<std::vector<CertificateInfo>> readCertificatesFromSession(ModuleContext& ctx,
                                                                 CK_SESSION_HANDLE session,
                                                                 const Options& options = {});
// ListSlots with each token's certificates; failures inside a slot become its CertError.
Result<std::vector<SlotWithCerts>> listSlotsWithCerts(const std::string& path,
                                                      const Options& options = {});

// Scans of every driver file in order. "no card inserted" when a driver loaded but none had a
// slot; "no working driver found: %v" when none loaded.
Result<DriverScan<SlotWithCerts>> ListAllDriversWithCerts(const Options& options = {});
Result<DriverScan<SlotInfo>> ListAllDriversAndSlots(const Options& options = {});

namespace detail {

// The handles of every certificate object of an open session, in batches of
// options.limits.findBatch, at most options.limits.maxCertificateObjects. The search is left
// active (reading attributes may go on beside it): the caller ends it with C_FindObjectsFinal
// once it has read the values. Errors: "failed to init certificate search: ...", "failed to
// find certificates: ..." (the search then ended).
Result<std::vector<CK_OBJECT_HANDLE>> FindCertificateHandles(ModuleContext& ctx,
                                                             CK_SESSION_HANDLE session,
                                                             const Options& options);

struct ListedSlot {
  CK_SLOT_ID id = 0;
  CK_SLOT_INFO info{};
};

// The listed slots among ids: slots whose C_GetSlotInfo fails are left out, and so are
// token-present slots whose description names a virtual card. With records, the two debug
// records of ListSlots are written for the slots left out.
std::vector<ListedSlot> FilterListedSlots(ModuleContext& ctx, std::span<const CK_SLOT_ID> ids,
                                          bool records);

}  // namespace detail
}  // namespace orvane::pkcs11
