/*
 * A read but empty list and an unread one both give false.
 */
#include "internal/cards/card_info.h"

namespace orvane::cards {

bool CardInfo::HasCertificates() const { return CertificatesLoaded && !Certificates.empty(); }

}  // namespace orvane::cards
