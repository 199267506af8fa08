#pragma once
// The card scan: every driver file's tokens turned into one CardInfo per physical reader, with
// the driver that sees it, the slot, the label and the certificates read without a PIN. Token
// access only, below both users: the window's card handler (from a background task) and the
// local service's certificate routes (on each request's task).
//
// Thread-safety: no lock and no shared state; any number of scans may run at once, beside token
// sessions on the same modules.
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/cards/card_info.h"
#include "internal/pkcs11/options.h"

namespace orvane::cards {

// Whether a token label names a virtual card: trimmed and lowered, it contains "windows hello",
// "microsoft virtual smart card", "virtual smart card", "ms smart card" or "tpm virtual smart
// card", or the word "ngc" on its own (not inside a word such as "SpringCard").
bool isWindowsHelloToken(std::string_view label);

// A slot description with every NUL byte removed and surrounding white space trimmed: the key
// that tells readers apart, whichever way a driver pads the name.
std::string cleanReaderName(std::string_view description);

// Scans the drivers folder (ListAllDriversWithCerts). No card at all is an empty list, not an
// error; an inserted card whose certificates cannot be read is listed with its CertificateError.
// Any other failure is an error whose text is already translated for the user
// (i18n::TranslateError), with the PKCS#11 return value kept as its code. The cards come in no
// fixed order; the list is the caller's.
Result<std::vector<CardInfo>> ScanAllCards(const pkcs11::Options& options = {});

}  // namespace orvane::cards
