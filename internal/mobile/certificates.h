#pragma once
// The signer's certificate of each phone number, kept from its last successful signature.
//
// The signed attributes that the operator signs must name the certificate that signs
// (signing-certificate-v2, RFC 5035), but an operator tells the certificate only in its reply.
// So the certificate of a number's last signature is kept, to be named in the next one; a
// number without one (or whose certificate has changed) needs a second approval on the phone.
//
// FileCertificateStore keeps them as "<number>.der" (the DER certificate, mode 0600) in a
// folder of their own (mode 0700: the file names are phone numbers): by default
// "mobile_certs" in the configuration folder. CreateMobileSignature keys them on the national
// number (values.h, VodafoneMSISDN of the cleaned number: "5551234567" for "0555 123 45 67"
// and "+905551234567" alike). A key is digits with an optional leading "+", at most 32
// characters; others are never kept nor looked up, so no number can name a path outside the
// folder.
//
// Thread-safety: Load and Save may run on several tasks; two Saves of one number leave one of
// the two certificates, whole (the file is replaced atomically).
#include <filesystem>
#include <optional>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::mobile {

class CertificateStore {
 public:
  virtual ~CertificateStore() = default;
  // The DER certificate kept for the number; nullopt when none is (or it cannot be read).
  virtual std::optional<Bytes> Load(std::string_view number) const = 0;
  virtual Result<void> Save(std::string_view number, BytesView der) = 0;
};

class FileCertificateStore final : public CertificateStore {
 public:
  explicit FileCertificateStore(std::filesystem::path folder) : folder_(std::move(folder)) {}
  std::optional<Bytes> Load(std::string_view number) const override;
  // Errors: "invalid phone number %q for a certificate file", and those of the folder's
  // creation and the atomic write.
  Result<void> Save(std::string_view number, BytesView der) override;

  const std::filesystem::path& Folder() const { return folder_; }

 private:
  std::filesystem::path folder_;
};

// appdata::ConfigDir() / "mobile_certs".
std::filesystem::path DefaultCertificateFolder();

}  // namespace orvane::mobile
