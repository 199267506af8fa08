/*
 * Wraps each PKCS#11 call this program makes on a module opened with dlopen, turning the module's
 * return value into a Result through Check. Load resolves C_GetFunctionList and builds a
 * ModuleContext that owns the library handle and closes it when destroyed. Every other method
 * takes the shared CallSerializer lock around its call into the function list; that lock is a held
 * mutex only while serialising is enabled. The two-call length conventions are handled here: slot
 * lists are retried, and attribute values and signatures try a fixed buffer first, growing only on
 * CKR_BUFFER_TOO_SMALL. Results are trimmed to the length the module reports, but never past the
 * buffer it was given.
 */
#include "internal/pkcs11/binding.h"

#include <dlfcn.h>
#include <openssl/crypto.h>

#include <algorithm>

#include "internal/pkcs11/rv.h"

namespace orvane::pkcs11 {

Result<std::unique_ptr<ModuleContext>> ModuleContext::Load(const std::string& path,
                                                           std::shared_ptr<CallSerializer> calls) {
  // A caller without a serializer gets a new one, so Lock() always has an object to use; that lock
  // is then shared with no other context.
  if (!calls) calls = std::make_shared<CallSerializer>();
  // Clears any earlier loader error, so the dlerror below reports this dlopen's failure and not a
  // stale one.
  dlerror();
  void* dl = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (dl == nullptr) {
    const char* why = dlerror();
    return Fail(why != nullptr ? why : "dlopen failed");
  }
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(dl, "C_GetFunctionList"));
  if (getList == nullptr) {
    ::dlclose(dl);
    return Fail("no C_GetFunctionList in " + path);
  }
  CK_FUNCTION_LIST* functions = nullptr;
  CK_RV rv = getList(&functions);
  if (rv != CKR_OK || functions == nullptr) {
    ::dlclose(dl);
    // A failing return code is reported before the case of CKR_OK with a null list.
    if (rv != CKR_OK) return std::unexpected(RvError(rv));
    return Fail("C_GetFunctionList returned no function list");
  }
  return std::unique_ptr<ModuleContext>(new ModuleContext(path, dl, functions, std::move(calls)));
}

ModuleContext::ModuleContext(std::string path, void* dl, CK_FUNCTION_LIST* functions,
                             std::shared_ptr<CallSerializer> calls)
    : path_(std::move(path)), dl_(dl), functions_(functions), calls_(std::move(calls)) {}

ModuleContext::~ModuleContext() {
  if (dl_ != nullptr) ::dlclose(dl_);
}

Result<void> ModuleContext::Initialize() {
  CK_C_INITIALIZE_ARGS args{};
  args.flags = CKF_OS_LOCKING_OK;
  auto lock = Lock();
  return Check(functions_->C_Initialize(&args));
}

Result<void> ModuleContext::Finalize() {
  auto lock = Lock();
  return Check(functions_->C_Finalize(nullptr));
}

Result<std::vector<CK_SLOT_ID>> ModuleContext::GetSlotList(bool tokenPresent) {
  auto lock = Lock();
  // The number of slots can change between the two calls (a reader plugged in): retry while
  // the module says the buffer is too small, a few times.
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Reset on each attempt, because the previous attempt's second call may have overwritten it.
    CK_ULONG count = 0;
    if (auto r =
            Check(functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, nullptr, &count));
        !r) {
      return std::unexpected(r.error());
    }
    std::vector<CK_SLOT_ID> slots(count);
    // With no slots there is no second call; an empty vector may have a null data() pointer.
    if (count == 0) return slots;
    CK_RV rv = functions_->C_GetSlotList(tokenPresent ? CK_TRUE : CK_FALSE, slots.data(), &count);
    if (rv == CKR_BUFFER_TOO_SMALL) continue;
    if (auto r = Check(rv); !r) return std::unexpected(r.error());
    // A module reporting more slots than the buffer holds is not believed past the buffer.
    slots.resize(std::min<size_t>(count, slots.size()));
    return slots;
  }
  // Reached only after four too-small answers in a row.
  return std::unexpected(RvError(CKR_BUFFER_TOO_SMALL));
}

Result<CK_SLOT_INFO> ModuleContext::GetSlotInfo(CK_SLOT_ID slot) {
  CK_SLOT_INFO info{};
  auto lock = Lock();
  if (auto r = Check(functions_->C_GetSlotInfo(slot, &info)); !r) {
    return std::unexpected(r.error());
  }
  return info;
}

Result<CK_TOKEN_INFO> ModuleContext::GetTokenInfo(CK_SLOT_ID slot) {
  CK_TOKEN_INFO info{};
  auto lock = Lock();
  if (auto r = Check(functions_->C_GetTokenInfo(slot, &info)); !r) {
    return std::unexpected(r.error());
  }
  return info;
}

Result<CK_SESSION_HANDLE> ModuleContext::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  auto lock = Lock();
  if (auto r = Check(functions_->C_OpenSession(slot, flags, nullptr, nullptr, &session)); !r) {
    return std::unexpected(r.error());
  }
  return session;
}

Result<void> ModuleContext::CloseSession(CK_SESSION_HANDLE session) {
  auto lock = Lock();
  return Check(functions_->C_CloseSession(session));
}

Result<void> ModuleContext::Login(CK_SESSION_HANDLE session, CK_USER_TYPE user,
                                  std::string_view pin) {
  // The copy gives C_Login a mutable buffer that this method can wipe; the caller's string is left
  // untouched.
  std::vector<CK_UTF8CHAR> buf(pin.begin(), pin.end());
  CK_RV rv;
  {
    auto lock = Lock();
    // An empty PIN is passed as a null pointer with length 0.
    rv = functions_->C_Login(session, user, buf.empty() ? nullptr : buf.data(), buf.size());
  }
  // The wipe runs after the lock is released but before Check, on success and on failure alike.
  if (!buf.empty()) OPENSSL_cleanse(buf.data(), buf.size());
  return Check(rv);
}

Result<void> ModuleContext::Logout(CK_SESSION_HANDLE session) {
  auto lock = Lock();
  return Check(functions_->C_Logout(session));
}

Result<void> ModuleContext::FindObjectsInit(CK_SESSION_HANDLE session,
                                            std::span<CK_ATTRIBUTE> templ) {
  auto lock = Lock();
  return Check(functions_->C_FindObjectsInit(session, templ.data(), templ.size()));
}

Result<std::vector<CK_OBJECT_HANDLE>> ModuleContext::FindObjects(CK_SESSION_HANDLE session,
                                                                 size_t maxCount) {
  // With maxCount 0 the module is given an empty buffer and no handle can be returned.
  std::vector<CK_OBJECT_HANDLE> handles(maxCount);
  CK_ULONG found = 0;
  auto lock = Lock();
  if (auto r = Check(functions_->C_FindObjects(session, handles.data(), maxCount, &found)); !r) {
    return std::unexpected(r.error());
  }
  // A module that reports more than it was given room for is not believed past the room.
  handles.resize(std::min<size_t>(found, maxCount));
  return handles;
}

Result<void> ModuleContext::FindObjectsFinal(CK_SESSION_HANDLE session) {
  auto lock = Lock();
  return Check(functions_->C_FindObjectsFinal(session));
}

Result<Bytes> ModuleContext::GetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object,
                                               CK_ATTRIBUTE_TYPE type) {
  auto lock = Lock();
  // 8192 bytes is the first try; most values fit, so most reads cost one call.
  Bytes value(8192);
  CK_ATTRIBUTE attr{type, value.data(), value.size()};
  CK_RV rv = functions_->C_GetAttributeValue(session, object, &attr, 1);
  if (rv == CKR_BUFFER_TOO_SMALL) {
    // Longer than the buffer: ask for the length, then read into a buffer of that size.
    attr = {type, nullptr, 0};
    if (auto r = Check(functions_->C_GetAttributeValue(session, object, &attr, 1)); !r) {
      return std::unexpected(r.error());
    }
    // If the length query reports the value unavailable or empty, the result is empty without a
    // third call.
    if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION || attr.ulValueLen == 0) return Bytes();
    value.assign(attr.ulValueLen, 0);
    attr.pValue = value.data();
    rv = functions_->C_GetAttributeValue(session, object, &attr, 1);
  }
  if (auto r = Check(rv); !r) return std::unexpected(r.error());
  if (attr.ulValueLen == CK_UNAVAILABLE_INFORMATION) return Bytes();
  // For example, a 1200-byte certificate read into the 8192-byte buffer is trimmed to 1200 bytes.
  value.resize(std::min<size_t>(attr.ulValueLen, value.size()));
  return value;
}

Result<std::vector<std::optional<Bytes>>> ModuleContext::GetAttributeValues(
    CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, std::span<const CK_ATTRIBUTE_TYPE> types) {
  constexpr size_t kRoom = 512;
  // Each attribute gets its own 512-byte buffer, so one call can fill them all.
  std::vector<Bytes> buffers(types.size(), Bytes(kRoom));
  std::vector<CK_ATTRIBUTE> templ(types.size());
  for (size_t i = 0; i < types.size(); ++i) templ[i] = {types[i], buffers[i].data(), kRoom};
  CK_RV rv;
  {
    // The scope releases the lock before the fallback loop below, which calls GetAttributeValue
    // and takes the same non-recursive mutex again.
    auto lock = Lock();
    rv = functions_->C_GetAttributeValue(session, object, templ.data(), templ.size());
  }
  // These three still fill every attribute they can and mark the others unavailable
  // (PKCS#11 v2.40 section 5.7, C_GetAttributeValue).
  if (rv != CKR_OK && rv != CKR_ATTRIBUTE_SENSITIVE && rv != CKR_ATTRIBUTE_TYPE_INVALID &&
      rv != CKR_BUFFER_TOO_SMALL) {
    return std::unexpected(RvError(rv));
  }
  std::vector<std::optional<Bytes>> out(types.size());
  for (size_t i = 0; i < types.size(); ++i) {
    if (templ[i].ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      // Missing, secret, or only too long for the shared room: a module with several of these
      // reports just one of the reasons, so each is asked about alone.
      auto alone = GetAttributeValue(session, object, types[i]);
      // A failed or empty single read leaves nullopt; its error is not passed to the caller.
      if (alone && !alone->empty()) out[i] = std::move(*alone);
      continue;
    }
    // For example, a 20-byte label is trimmed from 512 bytes to 20.
    buffers[i].resize(std::min<size_t>(templ[i].ulValueLen, kRoom));
    out[i] = std::move(buffers[i]);
  }
  return out;
}

Result<void> ModuleContext::SignInit(CK_SESSION_HANDLE session, const CK_MECHANISM& mechanism,
                                     CK_OBJECT_HANDLE key) {
  // C_SignInit takes a non-const pointer, so the caller's mechanism is copied.
  CK_MECHANISM mech = mechanism;
  auto lock = Lock();
  return Check(functions_->C_SignInit(session, &mech, key));
}

Result<Bytes> ModuleContext::Sign(CK_SESSION_HANDLE session, BytesView data) {
  // Room for an RSA-8192 signature; a module needing more says so with CKR_BUFFER_TOO_SMALL,
  // which leaves the operation active (PKCS#11 v2.40 section 5.2, the length convention).
  Bytes sig(1024);
  // The input is copied because C_Sign takes a non-const pointer.
  Bytes in(data.begin(), data.end());
  auto lock = Lock();
  CK_ULONG len = sig.size();
  CK_RV rv = functions_->C_Sign(session, in.data(), in.size(), sig.data(), &len);
  // The buffer grows only when the module names a larger length; a too-small answer without one
  // goes to Check and fails.
  if (rv == CKR_BUFFER_TOO_SMALL && len > sig.size()) {
    sig.resize(len);
    rv = functions_->C_Sign(session, in.data(), in.size(), sig.data(), &len);
  }
  if (auto r = Check(rv); !r) return std::unexpected(r.error());
  // The signature is trimmed to the reported length: a 256-byte RSA-2048 signature leaves 256 of
  // the 1024 bytes.
  sig.resize(std::min<size_t>(len, sig.size()));
  return sig;
}

std::string FixedText(const unsigned char* field, size_t width) {
  size_t n = width;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace orvane::pkcs11
