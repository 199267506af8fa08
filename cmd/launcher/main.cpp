// Orvane e-Imza: repairs a failed update, updates the installation, starts Orvane.Core.
#include <cstdio>

#include "internal/launcher/launcher.h"
#include "internal/updater/public_key.h"

#ifdef ORVANE_TEST_MANIFEST_PUBLIC_KEY
#include <charconv>
#include <string>

#include "internal/base/encoding.h"
#include "internal/base/files.h"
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
  // The end-to-end tests of a launcher that never gets the update lock shorten its wait for
  // it, rather than waiting out the production bound in every run.
  auto lockWait = orvane::launcher::kUpdateLockWait;
  if (auto text = orvane::base::Getenv("ORVANE_TEST_UPDATE_LOCK_WAIT_MS")) {
    long long ms = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), ms);
    if (ec != std::errc() || end != text->data() + text->size() || ms < 0) {
      std::fprintf(stderr, "Error: bad ORVANE_TEST_UPDATE_LOCK_WAIT_MS\n");
      return 1;
    }
    lockWait = std::chrono::milliseconds(ms);
  }
  return orvane::launcher::Main(argc, argv, *key, lockWait);
#else
  return orvane::launcher::Main(argc, argv, orvane::updater::ManifestPublicKey());
#endif
}
