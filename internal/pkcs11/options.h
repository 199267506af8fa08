#pragma once
#include <cstddef>
#include <filesystem>
#include <stop_token>

#include "internal/base/bytes.h"
#include "internal/base/clock.h"

namespace orvane::pkcs11 {

// Bounds on what a token's listing reads, so a module that never ends a search (or a token
// stuffed with objects) cannot keep a scan going for ever.
struct ListingLimits {
  size_t findBatch = 10;               // handles asked for per C_FindObjects
  size_t maxCertificateObjects = 512;  // handles taken from one search at most
};

// What the token operations take from their surroundings. The defaults are the program's.
struct Options {
  const base::Clock* clock = nullptr;  // nullptr: the system clock
  std::filesystem::path driversDir;    // empty: appdata::DriversDir()
  ListingLimits limits;
  // A session's login only on a token that holds this certificate (DER, byte for byte): the
  // token's certificates are public objects, read before C_Login, and without a match the
  // session fails with kCertificateNotOnToken and the PIN is not presented. Whoever chose a
  // certificate from an earlier scan sets it, so that a PIN typed for one card is never tried
  // on another one that took its reader meanwhile (which would cost that card a retry).
  // The session then signs with that certificate's own key (the private key of its CKA_ID),
  // whichever key pair the token lists first. Empty: any token.
  Bytes requireCertificate;
  // Logins on behalf of a web page (the local signing service): the token's flags are read
  // (C_GetTokenInfo) before C_Login, and the PIN is not presented when the token says it is
  // locked or that the next wrong PIN would lock it (CKF_USER_PIN_LOCKED,
  // CKF_USER_PIN_FINAL_TRY). Any page can call the service, so without this one that guesses
  // could use up a card's tries; the user unblocks or types the PIN on the desktop instead.
  // The refusal reads "login failed: ..." with the code CKR_PIN_LOCKED, so it ends
  // InitPKCS11Auto's search and translates as the locked-PIN text. Off for the desktop's own
  // logins, where the user types the PIN and sees the result.
  bool guardLastPinTry = false;
  // A session's login that still waits for the token (another session holds it) gives up once
  // this is requested, before the PIN is presented: "login cancelled". Empty: it waits.
  std::stop_token cancel;

  const base::Clock& Clock() const { return clock != nullptr ? *clock : base::SystemClock(); }
  std::filesystem::path DriversDir() const;
};

}  // namespace orvane::pkcs11
