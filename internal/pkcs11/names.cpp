/*
 * Implements the ASCII-only text tests used to spot virtual-card slot descriptions, and the
 * listing and naming of driver files. DriverFiles reads a folder into a sorted list of names, and
 * DriverPath turns one name into a path only after refusing names that could leave that folder.
 * The helpers lower only A to Z by hand, so results do not depend on the process locale.
 */
#include "internal/pkcs11/names.h"

#include <dirent.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/handle.h"

namespace orvane::pkcs11 {
namespace fs = std::filesystem;
namespace {

char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerAscii(c);
  return out;
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool containsStr(std::string_view text, std::string_view part) {
  // Both sides are lowered into copies, so case never matters; an empty part is found at position
  // 0, hence true.
  return LowerAscii(text).find(LowerAscii(part)) != std::string::npos;
}

std::string TrimLower(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && IsSpace(text[b])) ++b;
  while (e > b && IsSpace(text[e - 1])) --e;
  return LowerAscii(text.substr(b, e - b));
}

bool ContainsWord(std::string_view text, std::string_view word) {
  if (word.empty()) return true;
  // After a rejected hit the search restarts one byte later, so overlapping occurrences are still
  // tried: in "xngc ngc" the hit at 1 fails the start test, the one at 5 passes.
  for (size_t pos = text.find(word); pos != std::string_view::npos;
       pos = text.find(word, pos + 1)) {
    bool startOk = pos == 0 || !IsWordChar(text[pos - 1]);
    size_t end = pos + word.size();
    bool endOk = end == text.size() || !IsWordChar(text[end]);
    if (startOk && endOk) return true;
  }
  return false;
}

bool isWindowsHelloDescription(std::string_view description) {
  static constexpr std::array<std::string_view, 5> kPhrases = {
      "windows hello", "microsoft virtual smart card", "virtual smart card", "ms smart card",
      "tpm virtual"};
  std::string d = TrimLower(description);
  for (std::string_view p : kPhrases) {
    if (d.find(p) != std::string::npos) return true;
  }
  // Runs on the lowered text, so "NGC" matches in any case, while "springcard" does not because
  // its "ngc" follows the letter 'i'.
  return ContainsWord(d, "ngc");
}

Result<std::vector<std::string>> DriverFiles(const fs::path& dir) {
  const base::CHandle<DIR, ::closedir> listing(::opendir(dir.c_str()));
  if (!listing) return std::unexpected(base::ErrnoError("open", dir, errno));
  DIR* d = listing.get();
  std::vector<std::string> names;
  int err = 0;
  for (;;) {
    errno = 0;  // readdir reports its errors only through errno
    dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      // A null entry means either the end or an error; errno is copied at once so that no later
      // call can overwrite it.
      err = errno;
      break;
    }
    std::string_view name(ent->d_name);
    if (name == "." || name == "..") continue;
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || name.substr(dot) != ".so") continue;
    std::error_code ec;
    // is_directory follows symbolic links, so a link to a folder is skipped; an entry that cannot
    // be examined yields false and is kept.
    if (fs::is_directory(dir / fs::path(std::string(name)), ec)) continue;
    names.emplace_back(name);
  }
  if (err != 0) return std::unexpected(base::ErrnoError("readdirent", dir, err));
  // Sorting removes any dependence on readdir's order, which differs between file systems.
  std::sort(names.begin(), names.end());
  return names;
}

Result<fs::path> DriverPath(std::string_view name, const fs::path& driversDir) {
  if (name.empty() || name == "." || name.find('/') != std::string_view::npos ||
      name.find("..") != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return Fail(base::Sprintf(
        "invalid driver name %q: a driver is a file name inside the drivers directory", name));
  }
  fs::path dir = driversDir.empty() ? appdata::DriversDir() : driversDir;
  return dir / fs::path(std::string(name));
}

}  // namespace orvane::pkcs11
