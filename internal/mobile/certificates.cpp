#include "internal/mobile/certificates.h"

#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/base/format.h"

namespace orvane::mobile {
namespace {

// A certificate is a few KiB; a larger file is not one of ours.
constexpr size_t kMaxCertificateBytes = 64 * 1024;

bool Keepable(std::string_view number) {
  std::string_view digits = number;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || number.size() > 32) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<Bytes> FileCertificateStore::Load(std::string_view number) const {
  if (!Keepable(number)) return std::nullopt;
  auto text = base::ReadFileLimited(folder_ / (std::string(number) + ".der"), kMaxCertificateBytes);
  if (!text) return std::nullopt;
  return ToBytes(*text);
}

Result<void> FileCertificateStore::Save(std::string_view number, BytesView der) {
  if (!Keepable(number)) {
    return Fail(base::Sprintf("invalid phone number %q for a certificate file", number));
  }
  // The configuration folder as every folder of the program's; this one for the owner only.
  if (folder_.has_parent_path()) {
    if (auto ok = base::MakeDirs(folder_.parent_path(), 0755); !ok) return ok;
  }
  if (auto ok = base::MakeDirs(folder_, 0700); !ok) return ok;
  return base::WriteFileAtomic(folder_ / (std::string(number) + ".der"), der, 0600);
}

std::filesystem::path DefaultCertificateFolder() { return appdata::ConfigDir() / "mobile_certs"; }

}  // namespace orvane::mobile
