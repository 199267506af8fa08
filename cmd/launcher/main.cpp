// Orvane e-Imza: repairs a failed update, updates the installation, starts Orvane.Core.
#include <cstdio>

#include "internal/launcher/launcher.h"
#include "internal/updater/public_key.h"

#ifdef ORVANE_TEST_MANIFEST_PUBLIC_KEY
#include "internal/base/encoding.h"
#endif

int main(int argc, char** argv) {
#ifdef ORVANE_TEST_MANIFEST_PUBLIC_KEY
  // The test build verifies manifests with a key pair made when the build tree was configured,
  // so that the end-to-end tests can sign releases; the production build never has this.
  auto key = orvane::base::HexDecode(ORVANE_TEST_MANIFEST_PUBLIC_KEY);
  if (!key) {
    std::fprintf(stderr, "Error: bad test manifest key\n");
    return 1;
  }
  return orvane::launcher::Main(argc, argv, *key);
#else
  return orvane::launcher::Main(argc, argv, orvane::updater::ManifestPublicKey());
#endif
}
