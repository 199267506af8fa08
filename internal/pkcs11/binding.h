#pragma once
// A thin binding over one loaded PKCS#11 module: the library handle, its function list, and
// one method per call this program makes. Every method turns the module's return value into a
// Result through Check (rv.h). p11-kit's <p11-kit/pkcs11.h> supplies the declarations only;
// nothing links libp11-kit.
//
// Thread-safety: a ModuleContext may be shared by the tasks of one operation. When the module
// was started without locking flags (C_Initialize(NULL) promises the module it is never called
// from two threads at once), every call through the context holds the module's call lock, which
// all contexts of that module share. Code that calls the function list directly takes the same
// lock with Lock().
#include <p11-kit/pkcs11.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::pkcs11 {

// The call lock of one module, shared by every context of it.
class CallSerializer {
 public:
  // Whether calls must be serialised (true until the module is known to take OS locking).
  void SetEnabled(bool on) { enabled_.store(on); }
  bool Enabled() const { return enabled_.load(); }
  // A held lock when serialising, an empty one otherwise.
  std::unique_lock<std::mutex> Lock() {
    return enabled_.load() ? std::unique_lock<std::mutex>(mu_) : std::unique_lock<std::mutex>();
  }

 private:
  std::atomic<bool> enabled_{true};
  std::mutex mu_;
};

class ModuleContext {
 public:
  // Loads the library at path (RTLD_NOW | RTLD_LOCAL) and resolves C_GetFunctionList and the
  // function list. The error's text is the loader's reason; callers put their own words on it.
  static Result<std::unique_ptr<ModuleContext>> Load(const std::string& path,
                                                     std::shared_ptr<CallSerializer> calls);
  // Releases the library handle (once). The module itself is not finalised here.
  ~ModuleContext();
  ModuleContext(const ModuleContext&) = delete;
  ModuleContext& operator=(const ModuleContext&) = delete;

  const std::string& Path() const { return path_; }
  // The raw function list, for calls the binding does not wrap; hold Lock() around them.
  CK_FUNCTION_LIST* Functions() const { return functions_; }
  std::unique_lock<std::mutex> Lock() const { return calls_->Lock(); }

  // C_Initialize with CKF_OS_LOCKING_OK and no mutex functions.
  Result<void> Initialize();
  Result<void> Finalize();
  Result<std::vector<CK_SLOT_ID>> GetSlotList(bool tokenPresent);
  Result<CK_SLOT_INFO> GetSlotInfo(CK_SLOT_ID slot);
  Result<CK_TOKEN_INFO> GetTokenInfo(CK_SLOT_ID slot);
  Result<CK_SESSION_HANDLE> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags);
  Result<void> CloseSession(CK_SESSION_HANDLE session);
  // The PIN is copied into a buffer that is wiped after the call.
  Result<void> Login(CK_SESSION_HANDLE session, CK_USER_TYPE user, std::string_view pin);
  Result<void> Logout(CK_SESSION_HANDLE session);
  Result<void> FindObjectsInit(CK_SESSION_HANDLE session, std::span<CK_ATTRIBUTE> templ);
  // At most maxCount handles; none when the search is exhausted.
  Result<std::vector<CK_OBJECT_HANDLE>> FindObjects(CK_SESSION_HANDLE session, size_t maxCount);
  Result<void> FindObjectsFinal(CK_SESSION_HANDLE session);
  // The value of one attribute; empty when the module reports it as unavailable or empty.
  // One call into a buffer large enough for a certificate; only a longer value costs the
  // length query and a second read (on a smart card every call may be an exchange with the
  // card).
  Result<Bytes> GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                  CK_ATTRIBUTE_TYPE type);
  // Several small attributes of one object in one call (an attribute that does not fit the
  // shared room is read alone). An attribute the object does not have, will not reveal, or
  // holds empty is nullopt; the module's other failures are errors.
  Result<std::vector<std::optional<Bytes>>> GetAttributeValues(
      CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::span<const CK_ATTRIBUTE_TYPE> types);
  Result<void> SignInit(CK_SESSION_HANDLE session, const CK_MECHANISM& mechanism,
                        CK_OBJECT_HANDLE key);
  // C_Sign of data after SignInit; the buffer grows once when the module asks for more.
  Result<Bytes> Sign(CK_SESSION_HANDLE session, BytesView data);

 private:
  ModuleContext(std::string path, void* dl, CK_FUNCTION_LIST* functions,
                std::shared_ptr<CallSerializer> calls);

  std::string path_;
  void* dl_;
  CK_FUNCTION_LIST* functions_;
  std::shared_ptr<CallSerializer> calls_;
};

// A fixed-width PKCS#11 text field with its trailing blanks removed.
std::string FixedText(const unsigned char* field, size_t width);
template <size_t N>
std::string FixedText(const unsigned char (&field)[N]) {
  return FixedText(field, N);
}

}  // namespace orvane::pkcs11
