#pragma once
// One detected card as the window's card panel and the local service's certificate routes see
// it: the driver that sees the reader, the slot, the token's label and the certificates read
// without a PIN. Plain data of the token-access layer.
#include <p11-kit/pkcs11.h>

#include <string>
#include <vector>

#include "internal/pkcs11/certificate.h"

namespace orvane::cards {

struct CardInfo {
  std::string DriverName;  // the driver file's name
  std::string DriverPath;  // the drivers folder joined with it, for InitPKCS11WithSlot
  CK_SLOT_ID SlotID = 0;   // the module's slot identifier
  int SlotIndex = 0;       // position among the driver's listed slots (InitPKCS11WithSlot)
  std::string TokenLabel;
  std::string SlotDescription;  // the reader's name
  bool IsConnected = false;     // false from the scan; set when the user connects
  std::vector<pkcs11::CertificateInfo> Certificates;  // read without a PIN
  bool CertificatesLoaded = false;  // the certificates were read (even when there are none)
  std::string CertificateError;     // why they could not be, when not loaded

  // Loaded and at least one.
  bool HasCertificates() const;
};

}  // namespace orvane::cards
