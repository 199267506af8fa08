#include "internal/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "internal/base/format.h"

namespace orvane::base {
namespace {

std::string Reason(int err) {
  std::string r = std::strerror(err);
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z' && !(r.size() > 1 && r[1] >= 'A' && r[1] <= 'Z')) {
    r[0] = static_cast<char>(r[0] - 'A' + 'a');
  }
  return r;
}

std::string RandomSuffix() {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return Sprintf("%016x", rng());
}

// Writes data to a fresh temporary file in the folder of path; returns its path.
Result<fs::path> WriteTemp(const fs::path& path, std::string_view data, mode_t mode) {
  fs::path dir = path.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    fs::path tmp = dir / ("." + path.filename().string() + ".tmp" + RandomSuffix());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(ErrnoError("open", tmp, errno));
    }
    UniqueFd owner(fd);
    auto cleanup = [&](Error e) -> Result<fs::path> {
      ::unlink(tmp.c_str());
      return std::unexpected(std::move(e));
    };
    if (::fchmod(fd, mode) != 0) return cleanup(ErrnoError("chmod", tmp, errno));
    if (auto w = WriteAll(fd, data); !w) return cleanup(w.error());
    if (::fsync(fd) != 0) return cleanup(ErrnoError("sync", tmp, errno));
    int rc = ::close(owner.release());
    if (rc != 0) return cleanup(ErrnoError("close", tmp, errno));
    return tmp;
  }
  return std::unexpected(Error(Sprintf("open %s: could not make a temporary file", path.string())));
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Error ErrnoError(std::string_view op, const fs::path& path, int err) {
  return Error(Sprintf("%s %s: %s", op, path.string(), Reason(err)));
}

std::optional<std::string> Getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Result<std::string> ReadFileLimited(const fs::path& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  UniqueFd owner(fd);
  std::string out;
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > limit) {
      return Fail(Sprintf("read %s: file larger than %d bytes", path.string(), limit));
    }
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const fs::path& path) {
  return ReadFileLimited(path, static_cast<size_t>(-1) / 2);
}

Result<Bytes> ReadFileBytes(const fs::path& path) {
  auto text = ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return ToBytes(*text);
}

Result<void> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Sprintf("write: %s", Reason(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<void> WriteFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return std::unexpected(tmp.error());
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp->c_str());
    return std::unexpected(ErrnoError("rename", path, err));
  }
  FsyncDir(path.parent_path());
  return {};
}

Result<bool> CreateFileAtomic(const fs::path& path, std::string_view data, mode_t mode) {
  auto tmp = WriteTemp(path, data, mode);
  if (!tmp) return std::unexpected(tmp.error());
  // link() never replaces an existing name, so a file made meanwhile by someone else wins.
  int rc = ::link(tmp->c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) {
    if (err == EEXIST) return false;
    return std::unexpected(ErrnoError("link", path, err));
  }
  FsyncDir(path.parent_path());
  return true;
}

Result<void> MakeDirs(const fs::path& path, mode_t mode) {
  if (path.empty()) return {};
  fs::path current;
  for (const auto& part : path) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), mode) == 0) {
      ::chmod(current.c_str(), mode);  // mkdir applies the umask; the mode is meant exactly
      continue;
    }
    int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    if (err == EEXIST) err = ENOTDIR;
    return std::unexpected(ErrnoError("mkdir", current, err));
  }
  return {};
}

Result<UniqueFd> OpenAppend(const fs::path& path, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(ErrnoError("open", path, errno));
  return UniqueFd(fd);
}

Result<fs::path> ExecutablePath() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Fail(Sprintf("readlink /proc/self/exe: %s", ec.message()));
  return p;
}

Result<fs::path> ExecutableDir() {
  auto p = ExecutablePath();
  if (!p) return std::unexpected(p.error());
  return p->parent_path();
}

void FsyncDir(const fs::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(pos, end - pos);
    pos = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out.append(parts[i]);
  }
  if (out.empty()) out = ".";
  return out;
}

}  // namespace orvane::base
