#include "internal/updater/machine_id.h"

#include <limits.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/files.h"
#include "internal/base/openssl.h"
#include "internal/updater/update.h"

namespace orvane::updater {
namespace {

constexpr const char* kFileName = "orvane_machine_id";

// A first run killed while it wrote the identifier leaves its temporary file beside it, in a
// folder that other programs share. The identifier is written outside any lock, by whichever
// launcher of the user starts first, so only one that has not changed for kStaleTempAge is
// a leftover. Failures are passed over.
void RemoveLeftoverTemporaries(const std::filesystem::path& idFile) {
  const auto now = base::SystemClock().Now();
  std::error_code ec;
  for (std::filesystem::directory_iterator it(idFile.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (base::AtomicTempTarget(name) != std::optional<std::string_view>(kFileName)) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode) && IsStale(st, now)) {
      (void)base::RemoveFile(it->path());
    }
  }
}

}  // namespace

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "unknown";
  return name;
}

std::filesystem::path MachineIDPath() {
  // The XDG base-directory rules as user-config lookups apply them: an
  // empty variable counts as unset, and a relative XDG_CONFIG_HOME is ignored.
  std::filesystem::path dir = ".";
  auto xdg = base::Getenv("XDG_CONFIG_HOME");
  if (xdg && !xdg->empty()) {
    if (std::filesystem::path(*xdg).is_absolute()) dir = *xdg;
  } else if (auto home = base::Getenv("HOME"); home && !home->empty()) {
    dir = *home + "/.config";
  }
  return dir / kFileName;
}

Result<std::string> GetMachineID() {
  std::string host = HostName();
  std::filesystem::path path = MachineIDPath();
  RemoveLeftoverTemporaries(path);
  if (auto existing = base::ReadFile(path); existing && !existing->empty()) return *existing;

  uint8_t random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    return Wrap("failed to generate machine ID", base::OpenSslError("RAND_bytes"));
  }
  std::string id = host + "-" + base::HexEncode(random);
  // Without its folder the identifier would be drawn anew at every start, and the rollout
  // decision with it; XDG asks for 0700 on folders it names.
  (void)base::MakeDirs(path.parent_path(), 0700);
  (void)base::WriteFileAtomic(path, id, 0600);
  return id;
}

int CalculateRolloutBucket(std::string_view machineId) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(machineId.data()), machineId.size(), digest);
  return ((digest[0] << 8) | digest[1]) % 100;
}

}  // namespace orvane::updater
