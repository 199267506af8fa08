#pragma once
// The token session: a module started, a read-write session on one slot logged in as the normal
// user, the token's signing key and the certificate that goes with it (for a certificate the
// caller chose, that certificate and the private key of the same CKA_ID).
//
// Ownership: a TokenSession belongs to its caller, who passes it to the signature engines and
// ends it with Cleanup (or by letting it go out of scope). It is move-only; ending it twice is
// harmless. While it lives it holds its token's login gate (module_start.h): another session on
// the same token, from any task, waits in InitPKCS11WithSlot until this one ends, so do not
// open a second session on a token from the task that holds one. Listings are not held up.
//
// Thread-safety: one TokenSession is used by one task at a time; different sessions may be used
// from different tasks at once.
#include <openssl/types.h>
#include <p11-kit/pkcs11.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/pkcs11/binding.h"
#include "internal/pkcs11/module_start.h"
#include "internal/pkcs11/options.h"
#include "internal/x509/x509.h"

namespace orvane::pkcs11 {

class TokenSession {
 public:
  TokenSession() = default;  // an ended session
  TokenSession(TokenSession&& other) noexcept;
  TokenSession& operator=(TokenSession&& other) noexcept;
  TokenSession(const TokenSession&) = delete;
  TokenSession& operator=(const TokenSession&) = delete;
  ~TokenSession() { Cleanup(); }

  // False once ended (or moved from).
  bool Active() const { return module_.Active(); }

  // The module context: every further call goes through it (or its function list, under its
  // Lock()).
  ModuleContext& Context() const { return module_.Context(); }
  CK_FUNCTION_LIST* Functions() const { return module_.Context().Functions(); }
  CK_SESSION_HANDLE Session() const { return session_; }
  CK_SLOT_ID SlotID() const { return slot_; }
  // The signing key: with Options::requireCertificate, the private key whose CKA_ID is that
  // certificate's; without one, or when no key carries its ID, the first private key the
  // token's search returned.
  CK_OBJECT_HANDLE PrivateKey() const { return key_; }
  // CKA_KEY_TYPE of that key (CKK_RSA, CKK_EC, ...), or the certificate's key type when the
  // token does not tell.
  CK_KEY_TYPE KeyType() const { return keyType_; }
  // CKA_ID of the key; empty when it has none.
  const Bytes& KeyID() const { return keyId_; }
  // The chosen certificate when its own key was found; otherwise the certificate with the
  // key's CKA_ID, and without IDs, or with no certificate of that ID, the first certificate the
  // token's search returned. Checked to be valid when the session began.
  X509* Certificate() const { return cert_.get(); }
  const x509::CertificatePtr& SharedCertificate() const { return cert_; }
  const Bytes& CertificateDer() const { return certDer_; }
  // The module file the session was opened with (for InitPKCS11Auto, the one that worked).
  const std::string& DriverPath() const { return driverPath_; }

  // C_SignInit with the mechanism and the session's key, then C_Sign of data. RSA takes
  // CKM_SHA256_RSA_PKCS and friends or CKM_RSA_PKCS over a DigestInfo; EC keys take CKM_ECDSA
  // over a hash computed outside (some modules, SoftHSM among them, have no CKM_ECDSA_SHA256)
  // and give the raw r||s.
  Result<Bytes> Sign(CK_MECHANISM_TYPE mechanism, BytesView data) const;
  Result<Bytes> Sign(const CK_MECHANISM& mechanism, BytesView data) const;

  // C_Logout, C_CloseSession, the token's gate released, then the module's use ended (the
  // last user's end finalises it) and the context released. Results are ignored.
  void Cleanup();

 private:
  friend Result<TokenSession> InitPKCS11WithSlot(const std::string& path, std::string_view pin,
                                                 int slotIndex, const Options& options);

  ModuleUse module_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  bool sessionOpen_ = false;
  bool loggedIn_ = false;
  std::shared_ptr<TokenGate> gate_;  // held while set
  CK_SLOT_ID slot_ = 0;
  CK_OBJECT_HANDLE key_ = CK_INVALID_HANDLE;
  CK_KEY_TYPE keyType_ = CKK_VENDOR_DEFINED;
  Bytes keyId_;
  x509::CertificatePtr cert_;
  Bytes certDer_;
  std::string driverPath_;
};

// The error text of a session refused before the login because the token does not hold
// Options::requireCertificate.
inline constexpr std::string_view kCertificateNotOnToken =
    "the token does not hold the chosen certificate";

// Opens a session on the slot at position slotIndex (from 0) among the module's listed slots:
// those C_GetSlotList reports with a token present, less slots whose C_GetSlotInfo fails and
// token-present slots whose description names a virtual card (isWindowsHelloDescription).
Result<TokenSession> InitPKCS11WithSlot(const std::string& path, std::string_view pin,
                                        int slotIndex, const Options& options = {});
// InitPKCS11WithSlot with slot index 0.
Result<TokenSession> InitPKCS11(const std::string& path, std::string_view pin,
                                const Options& options = {});
// Tries every driver file of the drivers folder in order. A refused login ("login failed",
// CKR_PIN_INCORRECT) ends the search at once with the error "login failed": a PIN is presented
// to one token at most, so its retry counter drops by one only. With Options::guardLastPinTry a
// refusal for a locked PIN (the guard's, or the token's) ends it with its own text.
Result<TokenSession> InitPKCS11Auto(std::string_view pin, const Options& options = {});

// Ends the session (TokenSession::Cleanup).
void Cleanup(TokenSession& session);

}  // namespace orvane::pkcs11
