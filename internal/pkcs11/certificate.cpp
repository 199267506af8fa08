/*
 * Builds the CertificateInfo record for one parsed certificate and its DER bytes. The subject and
 * issuer common names, the decimal serial, the subject's serialNumber attribute and both validity
 * bounds all come from the x509 helpers, and the validity flag is judged against the time the
 * caller passes in. The two formatters render a time point in UTC, either as a date alone or as a
 * date with the time of day.
 */
#include "internal/pkcs11/certificate.h"

namespace orvane::pkcs11 {

CertificateInfo MakeCertificateInfo(x509::CertificatePtr cert, Bytes der, base::TimePoint now) {
  CertificateInfo info;
  const X509* c = cert.get();
  info.Subject = x509::SubjectCommonName(c);
  info.Issuer = x509::IssuerCommonName(c);
  info.Serial = x509::SerialDecimal(c);
  info.TCKimlikNo = x509::SubjectSerialNumber(c);
  info.ValidFrom = x509::NotBefore(c);
  info.ValidTo = x509::NotAfter(c);
  info.IsValid = now > info.ValidFrom && now < info.ValidTo;
  info.Certificate = std::move(cert);
  info.Der = std::move(der);
  return info;
}

std::string FormatDateUTC(base::TimePoint t) { return base::FormatUTC(t, "%Y-%m-%d"); }
std::string FormatDateTimeUTC(base::TimePoint t) { return base::FormatUTC(t, "%Y-%m-%d %H:%M:%S"); }

}  // namespace orvane::pkcs11
