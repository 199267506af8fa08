// One update run of the launcher's updater against a release server, timed: the check first
// (not timed), then PerformUpdate (backup, download with size and hash checks, install,
// record). Driven by bench/launcher_apply_bench.sh, which serves the release from Pelorus on
// loopback and times curl + sha256sum + cp of the same files beside it.
//
// usage: launcher_apply_bench APP_DIR MANIFEST_URL PUBLIC_KEY_HEX
#include <sys/resource.h>

#include <chrono>
#include <cstdio>

#include "internal/base/encoding.h"
#include "internal/launcher/launcher.h"
#include "internal/updater/updater.h"

int main(int argc, char** argv) {
  using namespace orvane;
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s APP_DIR MANIFEST_URL PUBLIC_KEY_HEX\n", argv[0]);
    return 2;
  }
  auto key = base::HexDecode(argv[3]);
  if (!key) {
    std::fprintf(stderr, "bad key: %s\n", key.error().Message().c_str());
    return 2;
  }
  auto up =
      updater::NewUpdater(launcher::LauncherUpdateConfig(argv[1], argv[2], "bench-machine"), *key);
  // The launcher's shared limit is 60 seconds; a slow disk must not turn the bench into a
  // time-out, so it gets more.
  auto ctx = updater::Context::WithTimeout(std::chrono::minutes(10));
  auto check = up->CheckForUpdate(ctx);
  if (!check) {
    std::fprintf(stderr, "check failed: %s\n", check.error().Message().c_str());
    return 1;
  }
  if (!check->updateAvailable || !check->eligible || !check->manifest) {
    std::fprintf(stderr, "no eligible update offered\n");
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = up->PerformUpdate(ctx, *check->manifest);
  auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!result) {
    std::fprintf(stderr, "update failed: %s\n", result.error().Message().c_str());
    return 1;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  std::printf("perform_update_seconds=%.3f\n", seconds);
  std::printf("peak_rss_mib=%.1f\n", static_cast<double>(usage.ru_maxrss) / 1024);
  return 0;
}
