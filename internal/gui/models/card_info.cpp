/*
 * True only when certificates were loaded and at least one exists.
 */
#include "internal/gui/models/card_info.h"

namespace orvane::gui::models {

bool CardInfo::HasCertificates() const { return CertificatesLoaded && !Certificates.empty(); }

}  // namespace orvane::gui::models
