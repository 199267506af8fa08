// Orvane e-Imza: repairs a failed update, updates the installation, starts Orvane.Core.
#include "internal/launcher/launcher.h"
#include "internal/updater/verify.h"

int main(int argc, char** argv) {
  return orvane::launcher::Main(argc, argv, orvane::updater::ManifestPublicKey());
}
