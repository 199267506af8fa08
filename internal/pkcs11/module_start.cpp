#include "internal/pkcs11/module_start.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/pkcs11/linux_init.h"
#include "internal/pkcs11/rv.h"

namespace orvane::pkcs11 {

bool TokenGate::Acquire(std::stop_token stop) {
  std::unique_lock lock(mu_);
  const bool free = cv_.wait(lock, stop, [this] { return !held_; });
  if (!free || stop.stop_requested()) return false;
  held_ = true;
  return true;
}

void TokenGate::Release() {
  {
    std::lock_guard lock(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

namespace detail {

struct ModuleState {
  std::mutex lifecycle;  // orders starts and ends; guards users
  int users = 0;
  std::shared_ptr<CallSerializer> calls = std::make_shared<CallSerializer>();
  std::mutex gatesMu;
  std::map<CK_SLOT_ID, std::shared_ptr<TokenGate>> gates;
};

namespace {

// The loader maps one file once, whatever name it is opened by (a symbolic link in the drivers
// folder, a second copy of a link): the file's identity, not its path, names the module.
std::string ModuleKey(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    return base::Sprintf("file:%d:%d", static_cast<uint64_t>(st.st_dev),
                         static_cast<uint64_t>(st.st_ino));
  }
  return "path:" + path;
}

std::mutex registryMu;
// Entries are never removed: there are as many as distinct modules the process has seen.
std::map<std::string, std::shared_ptr<ModuleState>>& Registry() {
  static auto* registry = new std::map<std::string, std::shared_ptr<ModuleState>>();
  return *registry;
}

}  // namespace

std::shared_ptr<ModuleState> StateFor(const std::string& path) {
  std::string key = ModuleKey(path);
  std::lock_guard lock(registryMu);
  auto& slot = Registry()[key];
  if (!slot) slot = std::make_shared<ModuleState>();
  return slot;
}

}  // namespace detail

namespace {

struct DirectStart {
  CK_RV rv = CKR_FUNCTION_FAILED;
  bool withLocking = false;
};

std::string BaseName(const std::string& path) {
  return std::filesystem::path(path).filename().string();
}

// InitializeDriver, also giving what linux_c_initialize did. The call holds the module's call
// lock: other users may be inside the module while C_Initialize answers "already initialised".
Result<void> InitializeDriverWith(const std::string& path, CallSerializer& calls,
                                  DirectStart* out) {
  base::LogDebug("linux: initializing PKCS#11 driver via dlopen", {{"path", path}});
  std::string copy(path);  // NUL-terminated whatever the caller's storage
  DirectStart start;
  {
    auto lock = calls.Lock();
    int withLocking = 0;
    start.rv = orvane_p11_initialize_direct(copy.c_str(), &withLocking);
    start.withLocking = withLocking != 0;
  }
  if (out != nullptr) *out = start;
  if (start.rv != CKR_OK && start.rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    return Fail(
        base::Sprintf("C_Initialize failed with code: 0x%X", static_cast<uint64_t>(start.rv)),
        static_cast<int64_t>(start.rv));
  }
  base::LogDebug("linux: driver initialized successfully", {{"driver", BaseName(path)}});
  return {};
}

}  // namespace

Result<void> InitializeDriver(const std::string& path) {
  auto state = detail::StateFor(path);
  return InitializeDriverWith(path, *state->calls, nullptr);
}

ModuleUse::ModuleUse(std::shared_ptr<detail::ModuleState> state, std::unique_ptr<ModuleContext> ctx)
    : state_(std::move(state)), ctx_(std::move(ctx)) {}

ModuleUse& ModuleUse::operator=(ModuleUse&& other) noexcept {
  if (this != &other) {
    End();
    state_ = std::move(other.state_);
    ctx_ = std::move(other.ctx_);
  }
  return *this;
}

std::shared_ptr<TokenGate> ModuleUse::Gate(CK_SLOT_ID slot) const {
  std::lock_guard lock(state_->gatesMu);
  auto& gate = state_->gates[slot];
  if (!gate) gate = std::make_shared<TokenGate>();
  return gate;
}

void ModuleUse::End() {
  if (!ctx_) return;
  {
    std::lock_guard life(state_->lifecycle);
    if (--state_->users == 0) (void)ctx_->Finalize();
    ctx_.reset();  // the binding's release of its library reference
  }
  state_.reset();
}

Result<ModuleUse> StartModule(const std::string& path, StartRecords records) {
  auto state = detail::StateFor(path);
  std::lock_guard life(state->lifecycle);
  const bool first = state->users == 0;
  // Until the start tells otherwise, assume the module wants one caller at a time.
  if (first) state->calls->SetEnabled(true);

  DirectStart direct;
  Result<void> syscallInit = InitializeDriverWith(path, *state->calls, &direct);

  auto ctx = ModuleContext::Load(path, state->calls);
  if (!ctx) {
    // The direct start may have initialised a module whose function list cannot be had; it
    // has no other user, so it is finalised rather than left running.
    if (first && direct.rv == CKR_OK) {
      auto lock = state->calls->Lock();
      (void)orvane_p11_finalize_direct(path.c_str());
    }
    return Fail(base::Sprintf("failed to load PKCS#11 library: %s", path));
  }

  bool bindingStarted = false;
  if (auto init = (*ctx)->Initialize(); init) {
    bindingStarted = true;
  } else if (init.error().Code() != static_cast<int64_t>(CKR_CRYPTOKI_ALREADY_INITIALIZED)) {
    if (syscallInit) {
      base::LogDebug("p.Initialize failed but syscall init succeeded", {{"error", init.error()}});
    } else {
      if (records == StartRecords::kSession) {
        base::LogDebug("driver initialization failed",
                       {{"syscallErr", syscallInit.error()}, {"p11Err", init.error()}});
      } else if (records == StartRecords::kListing) {
        base::LogDebug("both initialization methods failed",
                       {{"syscallErr", syscallInit.error()}, {"p11Err", init.error()}});
      }
      return Wrap("failed to initialize driver", init.error());
    }
  }

  if (first) {
    // C_Initialize(NULL) tells the module it will not be called from two threads at once; a
    // module found already initialised was started by someone whose flags are unknown. Only a
    // start with CKF_OS_LOCKING_OK lets calls run side by side.
    bool locking = syscallInit ? (direct.rv == CKR_OK && direct.withLocking) : bindingStarted;
    state->calls->SetEnabled(!locking);
  }
  ++state->users;
  return ModuleUse(std::move(state), std::move(*ctx));
}

int ModuleUsers(const std::string& path) {
  auto state = detail::StateFor(path);
  std::lock_guard life(state->lifecycle);
  return state->users;
}

}  // namespace orvane::pkcs11
