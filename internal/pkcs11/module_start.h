#pragma once
// Starting and ending the use of a PKCS#11 module.
//
// PKCS#11 initialisation belongs to the whole process: one C_Finalize ends the module for every
// caller. So each module (one loaded library, whichever path names it) has a use count: the
// first start initialises it, the last end finalises it, and an operation that ends never pulls
// the module from under another one still running (a card scan beside a signing request).
//
// Login state belongs to the whole process too: while one session is logged in to a token,
// another C_Login on that token answers CKR_USER_ALREADY_LOGGED_IN without checking its PIN.
// Each token (module and slot) therefore has a gate that a session holds from its C_Login
// until it ends, so every PIN is checked by the token itself. Listings, which do not log in,
// never touch the gate.
//
// Thread-safety: everything here may be called from any thread.
#include <p11-kit/pkcs11.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "internal/base/error.h"
#include "internal/pkcs11/binding.h"

namespace orvane::pkcs11 {

// A binary semaphore: held by at most one owner, released from whichever thread ends it.
class TokenGate {
 public:
  // Waits until the gate is free and takes it; false, without taking it, once stop is
  // requested (also when it was before the call).
  bool Acquire(std::stop_token stop = {});
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool held_ = false;
};

namespace detail {
struct ModuleState;
}

// One user's share of a started module: its own context (library reference) and a place in
// the module's use count. Ending it (End or the destructor) finalises the module when it was
// the last user. Move-only; ending twice is harmless.
class ModuleUse {
 public:
  ModuleUse() = default;
  ModuleUse(std::shared_ptr<detail::ModuleState> state, std::unique_ptr<ModuleContext> ctx);
  ModuleUse(ModuleUse&&) noexcept = default;
  ModuleUse& operator=(ModuleUse&& other) noexcept;
  ModuleUse(const ModuleUse&) = delete;
  ModuleUse& operator=(const ModuleUse&) = delete;
  ~ModuleUse() { End(); }

  bool Active() const { return ctx_ != nullptr; }
  ModuleContext& Context() const { return *ctx_; }
  // The login gate of one token of this module.
  std::shared_ptr<TokenGate> Gate(CK_SLOT_ID slot) const;
  void End();

 private:
  std::shared_ptr<detail::ModuleState> state_;
  std::unique_ptr<ModuleContext> ctx_;
};

// Which debug record a start writes when both ways of initialising failed.
enum class StartRecords {
  kSession,  // "driver initialization failed"
  kListing,  // "both initialization methods failed"
  kQuiet,    // none
};

// The module start: InitializeDriver, the binding's load ("failed to load PKCS#11 library:
// %s"), the binding's C_Initialize ("failed to initialize driver: %w" when both failed).
Result<ModuleUse> StartModule(const std::string& path, StartRecords records);

// The first step of the start: linux_c_initialize on path, with its debug records. An error
// "C_Initialize failed with code: 0x%X" for a result other than CKR_OK and
// CKR_CRYPTOKI_ALREADY_INITIALIZED.
Result<void> InitializeDriver(const std::string& path);

// The number of running users of the module at path (for tests and diagnostics).
int ModuleUsers(const std::string& path);

}  // namespace orvane::pkcs11
