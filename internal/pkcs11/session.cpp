#include "internal/pkcs11/session.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>

#include "internal/appdata/appdata.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/pkcs11/certificate.h"
#include "internal/pkcs11/listing.h"
#include "internal/pkcs11/names.h"
#include "internal/pkcs11/rv.h"
#include "internal/x509/x509.h"

namespace orvane::pkcs11 {
namespace fs = std::filesystem;

std::filesystem::path Options::DriversDir() const {
  return driversDir.empty() ? appdata::DriversDir() : driversDir;
}

namespace {

bool HasCode(const Error& e, CK_RV rv) { return e.Code() == static_cast<int64_t>(rv); }

template <class T>
std::string ListText(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ' ';
    out += base::Sprintf("%v", items[i]);
  }
  return out + "]";
}

// Logs in as the normal user. The caller holds the token's gate, so no session of ours is
// logged in to this token: CKR_USER_ALREADY_LOGGED_IN means a login state that someone else
// left behind, which would let any PIN through. It is logged out and the PIN presented once
// more, so the token itself judges it; a module that still answers "already logged in" is
// taken at its word.
Result<void> LoginUser(ModuleContext& ctx, CK_SESSION_HANDLE session, std::string_view pin) {
  auto r = ctx.Login(session, CKU_USER, pin);
  if (r || !HasCode(r.error(), CKR_USER_ALREADY_LOGGED_IN)) return r;
  (void)ctx.Logout(session);
  r = ctx.Login(session, CKU_USER, pin);
  if (!r && HasCode(r.error(), CKR_USER_ALREADY_LOGGED_IN)) return {};
  return r;
}

// Options::guardLastPinTry: the token's own word on its PIN before the PIN is presented. The
// refusal carries CKR_PIN_LOCKED as its code and in its text, so that the callers' mapping
// (i18n::TranslateError, Classify) treats it as the locked PIN it would become.
Result<void> CheckPinTries(ModuleContext& ctx, CK_SLOT_ID slot) {
  auto info = ctx.GetTokenInfo(slot);
  if (!info) return Wrap("login failed: cannot read the token's PIN state", info.error());
  if (info->flags & CKF_USER_PIN_LOCKED) {
    return std::unexpected(Error(
        "login failed: the token reports its user PIN locked (CKR_PIN_LOCKED); the PIN was not "
        "presented",
        static_cast<int64_t>(CKR_PIN_LOCKED)));
  }
  if (info->flags & CKF_USER_PIN_FINAL_TRY) {
    return std::unexpected(Error(
        "login failed: one more wrong PIN would lock the token (CKR_PIN_LOCKED); the PIN was not "
        "presented",
        static_cast<int64_t>(CKR_PIN_LOCKED)));
  }
  return {};
}

enum class FindStep { kInit, kFind };
struct FindFailure {
  FindStep step;
  Error error;
};

// The first object matching templ, if any: C_FindObjectsInit, C_FindObjects for one handle,
// C_FindObjectsFinal (also after a failed C_FindObjects).
std::expected<std::optional<CK_OBJECT_HANDLE>, FindFailure> FindFirst(
    ModuleContext& ctx, CK_SESSION_HANDLE session, std::span<CK_ATTRIBUTE> templ) {
  if (auto r = ctx.FindObjectsInit(session, templ); !r) {
    return std::unexpected(FindFailure{FindStep::kInit, r.error()});
  }
  auto found = ctx.FindObjects(session, 1);
  (void)ctx.FindObjectsFinal(session);
  if (!found) return std::unexpected(FindFailure{FindStep::kFind, found.error()});
  if (found->empty()) return std::optional<CK_OBJECT_HANDLE>();
  return std::optional<CK_OBJECT_HANDLE>(found->front());
}

CK_KEY_TYPE KeyTypeOfCertificate(const X509* cert) {
  switch (EVP_PKEY_get_base_id(X509_get0_pubkey(cert))) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_RSA_PSS:
      return CKK_RSA;
    case EVP_PKEY_EC:
      return CKK_EC;
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return CKK_EC_EDWARDS;
    default:
      return CKK_VENDOR_DEFINED;
  }
}

// The object of the certificate a caller chose (Options::requireCertificate) and its CKA_ID
// (empty when it has none).
struct ChosenCertificate {
  CK_OBJECT_HANDLE handle = CK_INVALID_HANDLE;
  Bytes id;
};

// The token's certificate objects compared by value with the chosen certificate, in the same
// batches and bounds as the listings; none when the token does not hold it. Every object is
// looked at rather than searched for by CKA_VALUE, which not every module matches.
Result<std::optional<ChosenCertificate>> FindChosenCertificate(ModuleContext& ctx,
                                                               CK_SESSION_HANDLE session,
                                                               const Options& options) {
  auto handles = detail::FindCertificateHandles(ctx, session, options);
  if (!handles) return std::unexpected(handles.error());
  std::optional<ChosenCertificate> chosen;
  const CK_ATTRIBUTE_TYPE attributes[] = {CKA_VALUE, CKA_ID};
  for (CK_OBJECT_HANDLE handle : *handles) {
    auto attrs = ctx.GetAttributeValues(session, handle, attributes);
    if (!attrs || !(*attrs)[0] || *(*attrs)[0] != options.requireCertificate) continue;
    chosen = ChosenCertificate{handle, (*attrs)[1] ? std::move(*(*attrs)[1]) : Bytes{}};
    break;
  }
  (void)ctx.FindObjectsFinal(session);
  return chosen;
}

}  // namespace

TokenSession::TokenSession(TokenSession&& o) noexcept
    : module_(std::move(o.module_)),
      session_(std::exchange(o.session_, CK_INVALID_HANDLE)),
      sessionOpen_(std::exchange(o.sessionOpen_, false)),
      loggedIn_(std::exchange(o.loggedIn_, false)),
      gate_(std::move(o.gate_)),
      slot_(o.slot_),
      key_(std::exchange(o.key_, CK_INVALID_HANDLE)),
      keyType_(o.keyType_),
      keyId_(std::move(o.keyId_)),
      cert_(std::move(o.cert_)),
      certDer_(std::move(o.certDer_)),
      driverPath_(std::move(o.driverPath_)) {}

TokenSession& TokenSession::operator=(TokenSession&& o) noexcept {
  if (this != &o) {
    Cleanup();
    module_ = std::move(o.module_);
    session_ = std::exchange(o.session_, CK_INVALID_HANDLE);
    sessionOpen_ = std::exchange(o.sessionOpen_, false);
    loggedIn_ = std::exchange(o.loggedIn_, false);
    gate_ = std::move(o.gate_);
    slot_ = o.slot_;
    key_ = std::exchange(o.key_, CK_INVALID_HANDLE);
    keyType_ = o.keyType_;
    keyId_ = std::move(o.keyId_);
    cert_ = std::move(o.cert_);
    certDer_ = std::move(o.certDer_);
    driverPath_ = std::move(o.driverPath_);
  }
  return *this;
}

void TokenSession::Cleanup() {
  if (module_.Active()) {
    ModuleContext& ctx = module_.Context();
    if (loggedIn_) (void)ctx.Logout(session_);
    if (sessionOpen_) (void)ctx.CloseSession(session_);
  }
  loggedIn_ = false;
  sessionOpen_ = false;
  // Released only after the logout: the next holder's C_Login must find the token logged out.
  if (gate_) std::exchange(gate_, nullptr)->Release();
  module_.End();
}

Result<Bytes> TokenSession::Sign(CK_MECHANISM_TYPE mechanism, BytesView data) const {
  return Sign(CK_MECHANISM{mechanism, nullptr, 0}, data);
}

Result<Bytes> TokenSession::Sign(const CK_MECHANISM& mechanism, BytesView data) const {
  if (!Active() || !sessionOpen_) return Fail("token session has ended");
  ModuleContext& ctx = module_.Context();
  if (auto r = ctx.SignInit(session_, mechanism, key_); !r) return std::unexpected(r.error());
  return ctx.Sign(session_, data);
}

void Cleanup(TokenSession& session) { session.Cleanup(); }

Result<TokenSession> InitPKCS11WithSlot(const std::string& path, std::string_view pin,
                                        int slotIndex, const Options& options) {
  base::LogDebug("loading PKCS#11 driver", {{"path", path}, {"slotIndex", slotIndex}});
  auto use = StartModule(path, StartRecords::kSession);
  if (!use) return std::unexpected(use.error());

  // Built up step by step: whatever has been acquired when a step fails is released by the
  // session's destructor (logout, session, gate, module use), in that order.
  TokenSession s;
  s.module_ = std::move(*use);
  s.driverPath_ = path;
  ModuleContext& ctx = s.module_.Context();

  auto ids = ctx.GetSlotList(true);
  if (!ids) return Wrap("failed to get slot list", ids.error());
  base::LogDebug("slot list retrieved", {{"slotCount", ids->size()}, {"slots", ListText(*ids)}});
  auto listed = detail::FilterListedSlots(ctx, *ids, false);
  if (listed.empty()) {
    return Fail("no PKCS#11 slots found - please check if the smart card is inserted");
  }
  if (slotIndex < 0 || static_cast<size_t>(slotIndex) >= listed.size()) {
    return Fail(base::Sprintf("slot index %d out of range (available slots: %d)", slotIndex,
                              listed.size()));
  }
  s.slot_ = listed[static_cast<size_t>(slotIndex)].id;

  base::LogDebug("opening session", {{"slotID", s.slot_}});
  auto session = ctx.OpenSession(s.slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION);
  if (!session) return Wrap("failed to open session", session.error());
  s.session_ = *session;
  s.sessionOpen_ = true;
  base::LogDebug("session opened", {{"session", s.session_}});

  // The chosen certificate's object and CKA_ID, public like the certificate itself: after the
  // login its own private key is the one with that ID.
  std::optional<ChosenCertificate> chosen;
  if (!options.requireCertificate.empty()) {
    auto held = FindChosenCertificate(ctx, s.session_, options);
    if (!held) return Wrap("failed to read the token's certificates", held.error());
    if (!held->has_value()) return Fail(std::string(kCertificateNotOnToken));
    chosen = std::move(**held);
  }

  base::LogDebug("logging in to token");
  auto gate = s.module_.Gate(s.slot_);
  if (!gate->Acquire(options.cancel)) return Fail("login cancelled");
  s.gate_ = std::move(gate);
  if (options.guardLastPinTry) {
    // Read under the gate, so no login of ours changes the count between check and login.
    if (auto r = CheckPinTries(ctx, s.slot_); !r) {
      base::LogDebug("login refused by the PIN-try guard", {{"slotID", s.slot_}});
      return std::unexpected(r.error());
    }
  }
  if (auto r = LoginUser(ctx, s.session_, pin); !r) return Wrap("login failed", r.error());
  s.loggedIn_ = true;
  base::LogDebug("login successful");

  base::LogDebug("searching for private key");
  CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
  auto searchKey = [&](std::span<CK_ATTRIBUTE> templ) -> Result<std::optional<CK_OBJECT_HANDLE>> {
    auto found = FindFirst(ctx, s.session_, templ);
    if (!found) {
      return Wrap(found.error().step == FindStep::kInit ? "failed to init private key search"
                                                        : "failed to find private keys",
                  found.error().error);
    }
    return *found;
  };
  // A chosen certificate is signed with its own key, on a token holding several key pairs too;
  // only when no key carries its ID does the token's first private key stand in.
  std::optional<CK_OBJECT_HANDLE> key;
  if (chosen && !chosen->id.empty()) {
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                           {CKA_ID, chosen->id.data(), chosen->id.size()}};
    auto found = searchKey(byId);
    if (!found) return std::unexpected(found.error());
    key = *found;
  }
  const bool keyOfChosen = key.has_value();
  if (!key) {
    CK_ATTRIBUTE anyKey[] = {{CKA_CLASS, &keyClass, sizeof keyClass}};
    auto found = searchKey(anyKey);
    if (!found) return std::unexpected(found.error());
    key = *found;
  }
  if (!key) return Fail("no private key found in the smart card");
  s.key_ = *key;
  base::LogDebug("private key found", {{"handle", s.key_}});
  // The key's ID and type in one call; neither is required.
  const CK_ATTRIBUTE_TYPE keyAttributes[] = {CKA_ID, CKA_KEY_TYPE};
  std::optional<CK_KEY_TYPE> keyType;
  if (auto attrs = ctx.GetAttributeValues(s.session_, s.key_, keyAttributes)) {
    if ((*attrs)[0]) s.keyId_ = std::move(*(*attrs)[0]);
    if ((*attrs)[1] && (*attrs)[1]->size() == sizeof(CK_KEY_TYPE)) {
      CK_KEY_TYPE t;
      std::memcpy(&t, (*attrs)[1]->data(), sizeof t);
      keyType = t;
    }
  }

  // The certificate that goes with the key: the same CKA_ID. Only when the key has no ID, or
  // no certificate carries it, does the token's first certificate stand in.
  base::LogDebug("searching for certificate");
  CK_OBJECT_CLASS certClass = CKO_CERTIFICATE;
  std::optional<CK_OBJECT_HANDLE> certHandle;
  auto searchCertificate = [&](std::span<CK_ATTRIBUTE> templ) -> Result<void> {
    auto found = FindFirst(ctx, s.session_, templ);
    if (!found) {
      return Wrap(found.error().step == FindStep::kInit ? "failed to init certificate search"
                                                        : "failed to find certificates",
                  found.error().error);
    }
    certHandle = *found;
    return {};
  };
  if (keyOfChosen) certHandle = chosen->handle;
  if (!certHandle && !s.keyId_.empty()) {
    CK_ATTRIBUTE byId[] = {{CKA_CLASS, &certClass, sizeof certClass},
                           {CKA_ID, s.keyId_.data(), s.keyId_.size()}};
    if (auto r = searchCertificate(byId); !r) return std::unexpected(r.error());
  }
  if (!certHandle) {
    CK_ATTRIBUTE anyCert[] = {{CKA_CLASS, &certClass, sizeof certClass}};
    if (auto r = searchCertificate(anyCert); !r) return std::unexpected(r.error());
  }
  if (!certHandle) {
    return Fail(
        "no certificate found in the smart card - please make sure the certificate is installed");
  }
  base::LogDebug("certificate object found", {{"handle", *certHandle}});

  auto value = ctx.GetAttributeValue(s.session_, *certHandle, CKA_VALUE);
  if (!value) return Wrap("failed to read certificate attributes", value.error());
  if (value->empty()) return Fail("could not read certificate data from the smart card");
  base::LogDebug("certificate data read", {{"bytes", value->size()}});

  // The parser's error already reads "failed to parse certificate: <reasons>".
  auto cert = x509::Parse(*value);
  if (!cert) return std::unexpected(cert.error());
  const X509* x = cert->get();
  base::TimePoint notBefore = x509::NotBefore(x), notAfter = x509::NotAfter(x);
  std::string subject = x509::SubjectCommonName(x);
  base::LogDebug("certificate parsed", {{"subject", subject},
                                        {"issuer", x509::IssuerCommonName(x)},
                                        {"serial", x509::SerialDecimal(x)},
                                        {"notBefore", FormatDateUTC(notBefore)},
                                        {"notAfter", FormatDateUTC(notAfter)},
                                        {"keyAlgorithm", x509::KeyAlgorithmName(x)}});

  base::TimePoint now = options.Clock().Now();
  if (now < notBefore) {
    return Fail(base::Sprintf("certificate is not yet valid (valid from: %s, current time: %s)",
                              FormatDateTimeUTC(notBefore),
                              base::FormatLocal(now, "%Y-%m-%d %H:%M:%S")));
  }
  if (now > notAfter) {
    return Fail(base::Sprintf("certificate has expired (expired on: %s, current time: %s)",
                              FormatDateTimeUTC(notAfter),
                              base::FormatLocal(now, "%Y-%m-%d %H:%M:%S")));
  }

  s.keyType_ = keyType ? *keyType : KeyTypeOfCertificate(x);
  s.cert_ = std::move(*cert);
  s.certDer_ = std::move(*value);
  base::LogDebug("PKCS#11 initialization complete", {{"driver", path}, {"subject", subject}});
  return s;
}

Result<TokenSession> InitPKCS11(const std::string& path, std::string_view pin,
                                const Options& options) {
  return InitPKCS11WithSlot(path, pin, 0, options);
}

Result<TokenSession> InitPKCS11Auto(std::string_view pin, const Options& options) {
  fs::path dir = options.DriversDir();
  base::LogDebug("auto-detecting PKCS#11 driver", {{"driversDir", dir.string()}});
  auto files = DriverFiles(dir);
  if (!files) return Wrap("failed to read drivers directory", files.error());
  if (files->empty()) {
    return Fail(base::Sprintf("no %s files found in drivers directory: %s", ".so", dir.string()));
  }
  base::LogDebug("found driver files", {{"count", files->size()}, {"files", ListText(*files)}});

  Error last;
  for (const std::string& name : *files) {
    std::string path = (dir / name).string();
    base::LogDebug("trying driver", {{"driver", name}, {"path", path}});
    auto session = InitPKCS11(path, pin, options);
    if (session) {
      base::LogDebug("driver auto-detect success", {{"driver", name}});
      return session;
    }
    base::LogDebug("driver failed", {{"driver", name}, {"error", session.error()}});
    const std::string& text = session.error().Message();
    if (options.guardLastPinTry && session.error().Code() == static_cast<int64_t>(CKR_PIN_LOCKED)) {
      // A web request's refusal (or a locked PIN) keeps its words, which name CKR_PIN_LOCKED:
      // the page is told that the PIN is locked, not that it may be mistyped.
      return std::unexpected(std::move(session.error()));
    }
    if (containsStr(text, "login failed") || containsStr(text, "CKR_PIN_INCORRECT")) {
      // The PIN goes to no second driver, which may well see the same token. The text is the
      // bare phrase; the token's return value stays as the code (a locked PIN is told apart).
      auto code = session.error().Code();
      return std::unexpected(code ? Error("login failed", *code) : Error("login failed"));
    }
    last = std::move(session.error());
  }
  return Wrap("no working driver found. Last error", std::move(last));
}

}  // namespace orvane::pkcs11
