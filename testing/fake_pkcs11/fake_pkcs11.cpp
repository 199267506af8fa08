// A PKCS#11 module for tests: its slots, tokens, objects and failures come from a scenario file
// (JSON, written by testing/fake_pkcs11.h), so that tests can show what real tokens rarely do
// on demand: a C_Initialize(NULL) that fails, slot lists that fail, virtual-card slots, locked
// PINs, tokens with many or broken certificates.
//
// The scenario is "<this library's path>.json" (so each copy of the library has its own) or,
// without that file, the file named by ORVANE_FAKE_PKCS11_SCENARIO. It is read once, at the
// first call; token state (PIN failures, a locked PIN) lasts until the process ends, login and
// sessions end at C_Finalize as with a real module.
//
// Besides the PKCS#11 functions the library exports two for tests:
//   long fake_p11_calls(const char* name)  how often a function was called ("C_Login"; also
//                                          "C_Initialize(NULL)" and "C_Initialize(args)")
//   long fake_p11_violations(void)         calls that overlapped although the module was
//                                          started without locking flags
//   long fake_p11_trace(char* out, long n) the names of the calls in the order made, each
//                                          ended by a line feed; copies at most n bytes and
//                                          returns the whole length
//
// Every C_* function is exported under its own name and the function list points at those
// names, as real modules do; loaded with RTLD_GLOBAL, another copy's exports would take over.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <p11-kit/pkcs11.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/base/openssl.h"

#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace {

using Bytes = std::vector<unsigned char>;

// One token object as the module serves it. Its class, id, label, value and key type are the only
// attributes that C_GetAttributeValue and C_FindObjectsInit know.
struct Object {
  CK_OBJECT_CLASS cls = CKO_DATA;
  Bytes id;
  std::string label;
  Bytes value;
  CK_KEY_TYPE keyType = CKK_RSA;
  // Stays null when the scenario gives no PEM or the PEM does not parse. Compute then returns hash
  // bytes instead of a signature.
  EVP_PKEY* key = nullptr;  // for real signatures; owned for the process's life
};

// The card in a slot. The PIN counters and the login flag are the state that changes while calls
// run, and the *Rv fields are forced answers from the scenario.
struct Token {
  std::string label, serial, pin;
  CK_RV loginRv = CKR_OK;  // forced result of every C_Login (CKR_OK: judge the PIN)
  int pinTries = 0;        // failures that lock the PIN; 0: never locks
  // Wrong PINs since the last right one. A successful C_Login resets it to 0. C_Finalize does not
  // touch it, so the count lasts until the process ends.
  int failures = 0;
  bool locked = false;
  CK_FLAGS extraFlags = 0;  // the scenario's tokenFlags
  // Shared by every session on the token. It is cleared by C_Logout, C_CloseAllSessions,
  // C_Finalize and the closing of the token's last session.
  bool loggedIn = false;
  CK_RV tokenInfoRv = CKR_OK, openSessionRv = CKR_OK, findInitRv = CKR_OK, findRv = CKR_OK;
  CK_RV getAttributeRv = CKR_OK, signRv = CKR_OK;
  bool endlessFind = false;
  std::vector<Object> objects;
};

// A reader as listed by C_GetSlotList. The id is the scenario's CK_SLOT_ID, while sessions and
// handles refer to the slot by its position in State::slots.
struct Slot {
  CK_SLOT_ID id = 0;
  std::string description, manufacturer;
  bool tokenPresent = true;
  std::string insertedAfterCall;  // the token is absent until this call was made ...
  long insertedAfterCalls = 1;    // ... so often
  CK_RV slotInfoRv = CKR_OK;
  Token token;
};

struct Session {
  // Position in State::slots, not the CK_SLOT_ID.
  size_t slot = 0;
  bool findActive = false;
  // The handles matched at C_FindObjectsInit, which is a snapshot. Logging in later does not add
  // private keys to a search that has already started.
  std::vector<CK_OBJECT_HANDLE> found;
  // Next index in found to hand out. C_FindObjects advances it until it reaches found.size().
  size_t pos = 0;
  // Set by C_SignInit. Cleared when C_Sign finishes or fails, but not when C_Sign only answers a
  // size query or gets a buffer that is too small.
  bool signActive = false;
  CK_MECHANISM_TYPE mechanism = 0;
  CK_OBJECT_HANDLE key = 0;
};

// All module state, guarded by mu except the three atomics, which Enter touches before it takes
// the lock.
struct State {
  std::mutex mu;
  bool loaded = false;
  // Once set, every C_Initialize answers CKR_GENERAL_ERROR, so nothing else can run.
  bool broken = false;  // no scenario could be read
  // Scripted answers of the first C_Initialize calls. Each call pops one whatever its argument. A
  // CKR_OK entry lets that call go on to the normal checks.
  std::deque<CK_RV> initResults;
  std::optional<CK_RV> nullInitRv;
  CK_RV slotListRv = CKR_OK, slotListAllRv = CKR_OK;
  unsigned delayMicros = 0;
  std::vector<Slot> slots;
  // Cleared by C_Finalize. Every session call checks it first through SessionOf.
  bool initialized = false;
  std::map<CK_SESSION_HANDLE, Session> sessions;
  // Starts at 1 and only grows, so a handle closed or cleared at C_Finalize is never given out
  // again.
  CK_SESSION_HANDLE nextSession = 1;
  // Counts every call by its name before any check runs, so failed and unsupported calls count
  // too. TokenPresent also reads it.
  std::map<std::string, long> calls;
  std::string trace;  // every call's name and a line feed, in order (bounded)
  // True only between a C_Initialize that asked for no locking and the next C_Finalize. Overlaps
  // outside that span are never counted.
  std::atomic<bool> noLocking{false};
  // Number of calls currently inside the module. Raised and lowered by Enter around the whole
  // function body.
  std::atomic<int> inflight{0};
  std::atomic<long> violations{0};
};

// The state is created on first use and never deleted, so it lives until the process ends, as the
// promise that token state lasts that long requires.
State& S() {
  static State* state = new State();
  return *state;
}

// An internal function of this copy of the library. Passing its address to dladdr yields the file
// that this copy was loaded from, even when several copies are mapped at once.
void Anchor() {}

// Decodes pairs of hex digits in either case. It stops at the first pair that holds a non-hex
// character and drops an odd last digit, so "0a1" gives {0x0a} and "0aZZ01" also gives {0x0a}.
Bytes Hex(const std::string& text) {
  Bytes out;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    int hi = nib(text[i]), lo = nib(text[i + 1]);
    if (hi < 0 || lo < 0) break;
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// A missing key means CKR_OK. A value that is not a number makes get throw, and Load catches that
// and marks the module broken.
CK_RV Rv(const nlohmann::json& j, const char* key) {
  return j.contains(key) ? j.at(key).get<CK_RV>() : CKR_OK;
}

// nlohmann's parse, at() and typed value() throw on malformed text, a missing "id" or a wrong
// type. Load catches these exceptions. Whatever was added before the throw stays in State, but
// broken then blocks every C_Initialize.
void ParseScenario(State& s, const std::string& text) {
  auto j = nlohmann::json::parse(text);
  // The answers are queued in file order. C_Initialize takes them from the front, one per call.
  for (const auto& rv : j.value("initialize", nlohmann::json::array())) {
    s.initResults.push_back(rv.get<CK_RV>());
  }
  if (j.contains("nullInitialize")) s.nullInitRv = j.at("nullInitialize").get<CK_RV>();
  s.slotListRv = Rv(j, "getSlotList");
  s.slotListAllRv = Rv(j, "getSlotListAll");
  // The unsigned default fixes the type that value() converts to. A negative number in the file
  // makes it throw.
  s.delayMicros = j.value("callDelayMicros", 0u);
  for (const auto& js : j.value("slots", nlohmann::json::array())) {
    Slot slot;
    // "id" is the only required member. at() throws when it is absent, which fails the whole
    // scenario.
    slot.id = js.at("id").get<CK_SLOT_ID>();
    slot.description = js.value("description", "");
    slot.manufacturer = js.value("manufacturer", "Orvane Test");
    slot.tokenPresent = js.value("tokenPresent", true);
    slot.insertedAfterCall = js.value("insertedAfterCall", "");
    // The default is a long, to match the field. Without "insertedAfterCall" this count is never
    // read.
    slot.insertedAfterCalls = js.value("insertedAfterCalls", 1L);
    slot.slotInfoRv = Rv(js, "getSlotInfo");
    Token& t = slot.token;
    t.label = js.value("label", "");
    t.serial = js.value("serial", "");
    t.pin = js.value("pin", "");
    t.loginRv = Rv(js, "login");
    t.pinTries = js.value("pinTries", 0);
    t.locked = js.value("pinLocked", false);
    // The default is a CK_FLAGS, so value() reads the member as that type and not as int.
    t.extraFlags = js.value("tokenFlags", CK_FLAGS{0});
    t.tokenInfoRv = Rv(js, "getTokenInfo");
    t.openSessionRv = Rv(js, "openSession");
    t.findInitRv = Rv(js, "findObjectsInit");
    t.findRv = Rv(js, "findObjects");
    t.getAttributeRv = Rv(js, "getAttributeValue");
    t.signRv = Rv(js, "sign");
    t.endlessFind = js.value("endlessFind", false);
    for (const auto& jo : js.value("objects", nlohmann::json::array())) {
      Object o;
      // Any text other than "privateKey" or "publicKey" becomes a certificate, and so does a
      // missing "class".
      std::string cls = jo.value("class", "certificate");
      o.cls = cls == "privateKey"  ? CKO_PRIVATE_KEY
              : cls == "publicKey" ? CKO_PUBLIC_KEY
                                   : CKO_CERTIFICATE;
      o.id = Hex(jo.value("idHex", ""));
      o.label = jo.value("label", "");
      o.value = Hex(jo.value("valueHex", ""));
      // Only "ec" selects CKK_EC. Any other text, and a missing member, means RSA.
      o.keyType = jo.value("keyType", "rsa") == "ec" ? CKK_EC : CKK_RSA;
      std::string pem = jo.value("keyPem", "");
      // A PEM that does not parse leaves key null, and the object then signs with the hash
      // fallback in Compute.
      if (!pem.empty()) {
        orvane::base::OpenSslPtr<BIO, BIO_free_all> bio(
            BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
        // The key read here is never freed. It lives as long as the process, as the Object field
        // notes.
        if (bio) o.key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
      }
      t.objects.push_back(std::move(o));
    }
    s.slots.push_back(std::move(slot));
  }
}

// Called with s.mu held.
void Load(State& s) {
  // loaded is set before the file is read, so a missing or bad scenario is tried only once per
  // process and every later call sees broken.
  if (s.loaded) return;
  s.loaded = true;
  std::string path;
  Dl_info info{};
  // dladdr reports this copy's file name as the loader recorded it, so ".json" is appended to the
  // same path that was given to dlopen.
  if (dladdr(reinterpret_cast<void*>(&Anchor), &info) != 0 && info.dli_fname != nullptr) {
    path = std::string(info.dli_fname) + ".json";
  }
  // An empty path, when dladdr failed, opens nothing and falls through to the environment
  // variable.
  std::ifstream f(path);
  if (!f) {
    const char* env = std::getenv("ORVANE_FAKE_PKCS11_SCENARIO");
    // The variable is consulted only when this copy has no file beside it.
    if (env != nullptr) f = std::ifstream(env);
  }
  // With no readable scenario, broken makes every C_Initialize fail with CKR_GENERAL_ERROR.
  if (!f) {
    s.broken = true;
    return;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  try {
    ParseScenario(s, ss.str());
  } catch (const std::exception&) {
    s.broken = true;
  }
}

// 1 MiB. A name is appended only while the trace is below this size, so a name is never cut and
// the text always ends with a line feed, exceeding the limit by at most one name.
constexpr size_t kTraceLimit = 1 << 20;

// Entered by every call: counts it, notices overlapping calls into a module started without
// locking flags, and holds the call for the scenario's delay so that overlaps show.
class Enter {
 public:
  // fetch_add returns the count from before this call, so a value above 0 means another call is
  // already inside. For example, if thread A is in C_Sign and thread B enters, B reads 1 and, when
  // noLocking holds, adds one violation.
  explicit Enter(const char* name) {
    State& s = S();
    if (s.inflight.fetch_add(1) > 0 && s.noLocking.load()) s.violations.fetch_add(1);
    unsigned delay;
    {
      std::lock_guard lock(s.mu);
      // Loading happens on whichever call comes first. C_GetFunctionList does not use Enter, so it
      // neither loads the scenario nor is counted.
      Load(s);
      ++s.calls[name];
      if (s.trace.size() < kTraceLimit) {
        s.trace += name;
        s.trace += '\n';
      }
      // The delay is copied under the lock and slept after it is released. inflight stays raised
      // during the sleep, so a second thread that enters meanwhile sees the overlap.
      delay = s.delayMicros;
    }
    if (delay > 0) usleep(delay);
  }
  // e is declared before each function's lock_guard, so it is destroyed last and inflight covers
  // the whole body.
  ~Enter() { S().inflight.fetch_sub(1); }
  Enter(const Enter&) = delete;
  Enter& operator=(const Enter&) = delete;
};

// Fills the field with blanks and then copies the text, because PKCS#11 text fields are
// blank-padded and not NUL-terminated. Text longer than the width is cut.
void Pad(unsigned char* field, size_t width, const std::string& text) {
  std::memset(field, ' ', width);
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// Whether the slot holds its token now; s.mu held.
bool TokenPresent(const State& s, const Slot& slot) {
  // A slot marked without a token stays empty whatever calls come. With insertedAfterCall
  // "C_CloseSession" and a count of 1, the token appears once C_CloseSession has been entered
  // once, even if that call failed.
  if (!slot.tokenPresent) return false;
  if (slot.insertedAfterCall.empty()) return true;
  auto it = s.calls.find(slot.insertedAfterCall);
  return it != s.calls.end() && it->second >= slot.insertedAfterCalls;
}

// Linear search by CK_SLOT_ID. With duplicate ids, the first slot wins. index receives the
// position that sessions and handles use.
Slot* FindSlot(State& s, CK_SLOT_ID id, size_t* index = nullptr) {
  for (size_t i = 0; i < s.slots.size(); ++i) {
    if (s.slots[i].id == id) {
      if (index != nullptr) *index = i;
      return &s.slots[i];
    }
  }
  return nullptr;
}

// Object handles: slot position * 1000 + object position + 1.
CK_OBJECT_HANDLE HandleOf(size_t slot, size_t object) { return slot * 1000 + object + 1; }

// This inverts HandleOf for the session's own slot: in slot 1, handle 1003 gives index 1003 - 1000
// - 1 = 2. Handles below the slot's range and indexes past its objects give null.
Object* ObjectOf(State& s, const Session& session, CK_OBJECT_HANDLE h) {
  if (h < session.slot * 1000 + 1) return nullptr;
  size_t idx = h - session.slot * 1000 - 1;
  auto& objects = s.slots[session.slot].token.objects;
  if (idx >= objects.size()) return nullptr;
  Object* o = &objects[idx];
  // Private keys stay invisible until the token is logged in, the same rule that C_FindObjectsInit
  // applies.
  if (o->cls == CKO_PRIVATE_KEY && !s.slots[session.slot].token.loggedIn) return nullptr;
  return o;
}

// The template value must have exactly the object's length and bytes. An empty value matches only
// an empty attribute, and any attribute type not listed here never matches, so a template holding
// one finds nothing.
bool Matches(const Object& o, const CK_ATTRIBUTE& a) {
  auto eq = [&](const void* p, size_t n) {
    return a.ulValueLen == n && (n == 0 || std::memcmp(a.pValue, p, n) == 0);
  };
  switch (a.type) {
    case CKA_CLASS:
      return eq(&o.cls, sizeof o.cls);
    case CKA_ID:
      return eq(o.id.data(), o.id.size());
    case CKA_LABEL:
      return eq(o.label.data(), o.label.size());
    case CKA_KEY_TYPE:
      // Certificates have no key type, so a CKA_KEY_TYPE entry in the template excludes them.
      return o.cls != CKO_CERTIFICATE && eq(&o.keyType, sizeof o.keyType);
    default:
      return false;
  }
}

// Enter still counts and traces the call, so a test can see that the program tried a function the
// module does not offer.
CK_RV Unsupported(const char* name) {
  Enter e(name);
  return CKR_FUNCTION_NOT_SUPPORTED;
}

// Session lookup with the common checks; s.mu held.
CK_RV SessionOf(State& s, CK_SESSION_HANDLE h, Session** out) {
  // The initialized check comes before the handle lookup, so after C_Finalize any old handle gets
  // CKR_CRYPTOKI_NOT_INITIALIZED rather than an invalid-handle error.
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  auto it = s.sessions.find(h);
  if (it == s.sessions.end()) return CKR_SESSION_HANDLE_INVALID;
  *out = &it->second;
  return CKR_OK;
}

Bytes Sha256(const unsigned char* data, size_t len) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(data, len, out.data());
  return out;
}

// r||s of a DER ECDSA signature, each padded to the curve's size.
Bytes RawEcdsa(const Bytes& der, EVP_PKEY* key) {
  // OpenSSL gives ECDSA signatures in DER, while PKCS#11 wants fixed-width r||s.
  const unsigned char* p = der.data();
  orvane::base::OpenSslPtr<ECDSA_SIG, ECDSA_SIG_free> sig(
      d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  // DER that cannot be decoded gives an empty result, which Compute reports as
  // CKR_FUNCTION_FAILED.
  if (!sig) return {};
  // The key size in bits is rounded up to bytes: P-256 gives 32 bytes per half, 64 in all, and
  // P-521 gives (521 + 7) / 8 = 66 bytes per half, 132 in all.
  int n = (EVP_PKEY_get_bits(key) + 7) / 8;
  Bytes out(static_cast<size_t>(2 * n));
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), n);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + n, n);
  return out;
}

// A real signature with the object's key, or, without one, 64 bytes made from the data.
CK_RV Compute(const Object& key, CK_MECHANISM_TYPE mech, const unsigned char* data, size_t len,
              Bytes* out) {
  // Without a key, the mechanism is not checked at all. The result is the SHA-256 of the data
  // twice in a row, so the same data always gives the same 64 bytes.
  if (key.key == nullptr) {
    Bytes h = Sha256(data, len);
    *out = h;
    out->insert(out->end(), h.begin(), h.end());
    return CKR_OK;
  }
  const EVP_MD* md = nullptr;
  bool raw = false, ec = false;
  // Raw mechanisms sign the data exactly as given. For CKM_RSA_PKCS, OpenSSL adds PKCS#1 v1.5
  // padding around it, and for CKM_ECDSA it is the hash. The other mechanisms hash it first with
  // md.
  switch (mech) {
    case CKM_RSA_PKCS:
      raw = true;
      break;
    case CKM_SHA256_RSA_PKCS:
      md = EVP_sha256();
      break;
    case CKM_SHA384_RSA_PKCS:
      md = EVP_sha384();
      break;
    case CKM_SHA512_RSA_PKCS:
      md = EVP_sha512();
      break;
    case CKM_ECDSA:
      raw = true;
      ec = true;
      break;
    case CKM_ECDSA_SHA256:
      md = EVP_sha256();
      ec = true;
      break;
    case CKM_ECDSA_SHA384:
      md = EVP_sha384();
      ec = true;
      break;
    default:
      return CKR_MECHANISM_INVALID;
  }
  // An EC mechanism on an RSA key, or an RSA mechanism on an EC key, is refused before any signing
  // starts.
  if (ec != (key.keyType == CKK_EC)) return CKR_KEY_TYPE_INCONSISTENT;
  // The buffer gets the key's maximum signature size. sigLen then shrinks to the real length,
  // which varies for DER ECDSA.
  Bytes sig(static_cast<size_t>(EVP_PKEY_get_size(key.key)));
  size_t sigLen = sig.size();
  bool ok;
  if (raw) {
    orvane::base::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> ctx(
        EVP_PKEY_CTX_new(key.key, nullptr));
    // For raw RSA, padding is set explicitly to PKCS#1 v1.5, the padding that CKM_RSA_PKCS means.
    // EC keys skip that step.
    ok = ctx && EVP_PKEY_sign_init(ctx.get()) == 1 &&
         (ec || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1) &&
         EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, data, len) == 1;
  } else {
    orvane::base::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free> ctx(EVP_MD_CTX_new());
    ok = ctx && EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key.key) == 1 &&
         EVP_DigestSign(ctx.get(), sig.data(), &sigLen, data, len) == 1;
  }
  if (!ok) return CKR_FUNCTION_FAILED;
  sig.resize(sigLen);
  *out = ec ? RawEcdsa(sig, key.key) : sig;
  return out->empty() ? CKR_FUNCTION_FAILED : CKR_OK;
}

CK_FUNCTION_LIST* FunctionList();

}  // namespace

extern "C" {

// Reads under the lock because Enter updates calls under it. These test exports skip Enter, so
// they are neither counted nor traced, and they do not load the scenario. A name never called
// gives 0.
__attribute__((visibility("default"))) long fake_p11_calls(const char* name) {
  State& s = S();
  std::lock_guard lock(s.mu);
  auto it = s.calls.find(name);
  return it == s.calls.end() ? 0 : it->second;
}

// Copies at most size bytes with no terminating NUL and returns the full length. A first call with
// (nullptr, 0) tells the caller how large a buffer to allocate.
__attribute__((visibility("default"))) long fake_p11_trace(char* out, long size) {
  State& s = S();
  std::lock_guard lock(s.mu);
  if (out != nullptr && size > 0) {
    std::memcpy(out, s.trace.data(), std::min(s.trace.size(), static_cast<size_t>(size)));
  }
  return static_cast<long>(s.trace.size());
}

// An atomic read needs no lock.
__attribute__((visibility("default"))) long fake_p11_violations(void) {
  return S().violations.load();
}

// This function does not use Enter, so a test cannot count it, and it does not trigger Load.
CK_RV C_GetFunctionList(CK_FUNCTION_LIST** list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = FunctionList();
  return CKR_OK;
}

// Checks run in this order: broken, then the next scripted answer, then the NULL-argument
// override, then double initialization. With initialize [CKR_GENERAL_ERROR], the first call fails
// and the second initializes normally.
CK_RV C_Initialize(void* args) {
  Enter e("C_Initialize");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (s.broken) return CKR_GENERAL_ERROR;
  if (!s.initResults.empty()) {
    CK_RV rv = s.initResults.front();
    s.initResults.pop_front();
    if (rv != CKR_OK) return rv;
  }
  // A set override is returned for every NULL call before any other check, and such a call leaves
  // the module uninitialized.
  if (args == nullptr && s.nullInitRv) return *s.nullInitRv;
  if (s.initialized) return CKR_CRYPTOKI_ALREADY_INITIALIZED;
  bool locking = false;
  if (args != nullptr) {
    auto* a = static_cast<CK_C_INITIALIZE_ARGS*>(args);
    if (a->pReserved != nullptr) return CKR_ARGUMENTS_BAD;
    // Locking counts as provided when the OS-locking flag is set or application mutex callbacks
    // are given. Otherwise noLocking turns on, and overlapping calls become violations.
    locking = (a->flags & CKF_OS_LOCKING_OK) != 0 || a->CreateMutex != nullptr;
  }
  // These two names are counted only when initialization succeeds, unlike the plain "C_Initialize"
  // counted by Enter.
  ++s.calls[args == nullptr ? "C_Initialize(NULL)" : "C_Initialize(args)"];
  s.initialized = true;
  s.noLocking.store(!locking);
  return CKR_OK;
}

// Clears sessions and logins but keeps PIN failures and the locked state, so a token locked before
// C_Finalize stays locked after the next C_Initialize. nextSession is not reset.
CK_RV C_Finalize(void* reserved) {
  Enter e("C_Finalize");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (reserved != nullptr) return CKR_ARGUMENTS_BAD;
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  s.initialized = false;
  s.noLocking.store(false);
  s.sessions.clear();
  for (auto& slot : s.slots) slot.token.loggedIn = false;
  return CKR_OK;
}

CK_RV C_GetInfo(CK_INFO* info) {
  Enter e("C_GetInfo");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (info == nullptr) return CKR_ARGUMENTS_BAD;
  // Reports Cryptoki 2.40, the same version as the function list.
  info->cryptokiVersion = {2, 40};
  Pad(info->manufacturerID, sizeof info->manufacturerID, "Orvane Test");
  info->flags = 0;
  Pad(info->libraryDescription, sizeof info->libraryDescription, "Fake PKCS#11 module");
  info->libraryVersion = {1, 0};
  return CKR_OK;
}

// Uses the usual two-call pattern. A null list returns the count, and a count below the number of
// ids returns CKR_BUFFER_TOO_SMALL with the needed count. With three slots, one holding a token, a
// filtered call gives 1 and an unfiltered call gives 3.
CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID* list, CK_ULONG* count) {
  Enter e("C_GetSlotList");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (count == nullptr) return CKR_ARGUMENTS_BAD;
  // Each filter has its own forced answer, so a test can make only the token-present listing fail.
  CK_RV forced = tokenPresent ? s.slotListRv : s.slotListAllRv;
  if (forced != CKR_OK) return forced;
  std::vector<CK_SLOT_ID> ids;
  for (const auto& slot : s.slots) {
    // Presence is judged again on every call, so a token set to appear after a given call can show
    // up between the count query and the fill.
    if (!tokenPresent || TokenPresent(s, slot)) ids.push_back(slot.id);
  }
  if (list == nullptr) {
    *count = ids.size();
    return CKR_OK;
  }
  if (*count < ids.size()) {
    *count = ids.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(ids.begin(), ids.end(), list);
  *count = ids.size();
  return CKR_OK;
}

CK_RV C_GetSlotInfo(CK_SLOT_ID id, CK_SLOT_INFO* info) {
  Enter e("C_GetSlotInfo");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot* slot = FindSlot(s, id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  // The forced answer comes after the slot lookup, so an unknown id still gets
  // CKR_SLOT_ID_INVALID.
  if (slot->slotInfoRv != CKR_OK) return slot->slotInfoRv;
  Pad(info->slotDescription, sizeof info->slotDescription, slot->description);
  Pad(info->manufacturerID, sizeof info->manufacturerID, slot->manufacturer);
  // Every slot is reported as a removable hardware reader. Only the token-present flag changes
  // over time.
  info->flags =
      CKF_HW_SLOT | CKF_REMOVABLE_DEVICE | (TokenPresent(s, *slot) ? CKF_TOKEN_PRESENT : 0);
  info->hardwareVersion = {1, 0};
  info->firmwareVersion = {1, 0};
  return CKR_OK;
}

CK_RV C_GetTokenInfo(CK_SLOT_ID id, CK_TOKEN_INFO* info) {
  Enter e("C_GetTokenInfo");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  Slot* slot = FindSlot(s, id);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  // The presence check comes before the forced answer, so a slot without a token reports
  // CKR_TOKEN_NOT_PRESENT whatever getTokenInfo says.
  if (!TokenPresent(s, *slot)) return CKR_TOKEN_NOT_PRESENT;
  const Token& t = slot->token;
  if (t.tokenInfoRv != CKR_OK) return t.tokenInfoRv;
  std::memset(info, 0, sizeof *info);
  Pad(info->label, sizeof info->label, t.label);
  Pad(info->manufacturerID, sizeof info->manufacturerID, slot->manufacturer);
  Pad(info->model, sizeof info->model, "Fake Token");
  Pad(info->serialNumber, sizeof info->serialNumber, t.serial);
  info->flags =
      CKF_LOGIN_REQUIRED | CKF_USER_PIN_INITIALIZED | CKF_TOKEN_INITIALIZED | t.extraFlags;
  // With pinTries 3: after one wrong PIN the flags show COUNT_LOW, after two COUNT_LOW and
  // FINAL_TRY, and after three only LOCKED, besides the extra flags from the scenario.
  if (t.locked) {
    info->flags |= CKF_USER_PIN_LOCKED;
  } else if (t.failures > 0) {
    info->flags |= CKF_USER_PIN_COUNT_LOW;
    if (t.pinTries > 0 && t.failures == t.pinTries - 1) info->flags |= CKF_USER_PIN_FINAL_TRY;
  }
  info->ulMaxSessionCount = CK_EFFECTIVELY_INFINITE;
  info->ulMaxRwSessionCount = CK_EFFECTIVELY_INFINITE;
  // These lengths are only reported. C_Login compares the PIN text and checks neither bound.
  info->ulMaxPinLen = 32;
  info->ulMinPinLen = 4;
  return CKR_OK;
}

CK_RV C_OpenSession(CK_SLOT_ID id, CK_FLAGS flags, void* app, CK_NOTIFY notify,
                    CK_SESSION_HANDLE* out) {
  Enter e("C_OpenSession");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  size_t index = 0;
  Slot* slot = FindSlot(s, id, &index);
  if (slot == nullptr) return CKR_SLOT_ID_INVALID;
  // Presence is checked only when a session opens. An open session stays usable whatever
  // TokenPresent says later.
  if (!TokenPresent(s, *slot)) return CKR_TOKEN_NOT_PRESENT;
  // Only serial sessions are accepted. A read-write flag is neither required nor recorded.
  if ((flags & CKF_SERIAL_SESSION) == 0) return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  if (slot->token.openSessionRv != CKR_OK) return slot->token.openSessionRv;
  CK_SESSION_HANDLE h = s.nextSession++;
  // The session keeps the slot's position, which ObjectOf and HandleOf use to build and check
  // handles.
  s.sessions[h].slot = index;
  *out = h;
  return CKR_OK;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE h) {
  Enter e("C_CloseSession");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  size_t slot = session->slot;
  s.sessions.erase(h);
  // Closing the application's last session on a token logs it out (PKCS#11 section 5.6).
  bool any = std::any_of(s.sessions.begin(), s.sessions.end(),
                         [&](const auto& kv) { return kv.second.slot == slot; });
  // When no other session on the same slot remains, the token's login ends.
  if (!any) s.slots[slot].token.loggedIn = false;
  return CKR_OK;
}

CK_RV C_CloseAllSessions(CK_SLOT_ID id) {
  Enter e("C_CloseAllSessions");
  State& s = S();
  std::lock_guard lock(s.mu);
  if (!s.initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  size_t index = 0;
  if (FindSlot(s, id, &index) == nullptr) return CKR_SLOT_ID_INVALID;
  // Removes only this slot's sessions. Handles on other slots stay valid.
  std::erase_if(s.sessions, [&](const auto& kv) { return kv.second.slot == index; });
  s.slots[index].token.loggedIn = false;
  return CKR_OK;
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE h, CK_SESSION_INFO* info) {
  Enter e("C_GetSessionInfo");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  info->slotID = s.slots[session->slot].id;
  // Every session is reported as read-write, in user state when the token is logged in and public
  // state otherwise, whatever flags it was opened with.
  info->state =
      s.slots[session->slot].token.loggedIn ? CKS_RW_USER_FUNCTIONS : CKS_RW_PUBLIC_SESSION;
  info->flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
  info->ulDeviceError = 0;
  return CKR_OK;
}

CK_RV C_Login(CK_SESSION_HANDLE h, CK_USER_TYPE user, CK_UTF8CHAR* pin, CK_ULONG len) {
  Enter e("C_Login");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  // Only the normal user can log in. Security-officer and context-specific logins are refused.
  if (user != CKU_USER) return CKR_USER_TYPE_INVALID;
  Token& t = s.slots[session->slot].token;
  if (t.loginRv != CKR_OK) {
    // A token that insists it is logged in behaves as one.
    if (t.loginRv == CKR_USER_ALREADY_LOGGED_IN) t.loggedIn = true;
    return t.loginRv;
  }
  if (t.locked) return CKR_PIN_LOCKED;
  if (t.loggedIn) return CKR_USER_ALREADY_LOGGED_IN;
  // A null pointer counts as an empty PIN, so it matches a scenario whose pin is empty.
  std::string given(reinterpret_cast<const char*>(pin), pin != nullptr ? len : 0);
  if (given != t.pin) {
    // With pin "1234" and pinTries 3, three wrong PINs each return CKR_PIN_INCORRECT and the third
    // sets locked, so the fourth returns CKR_PIN_LOCKED even when it is right.
    ++t.failures;
    if (t.pinTries > 0 && t.failures >= t.pinTries) t.locked = true;
    return CKR_PIN_INCORRECT;
  }
  // A correct PIN before the lock clears the failure count, so COUNT_LOW and FINAL_TRY disappear
  // from the token info.
  t.failures = 0;
  t.loggedIn = true;
  return CKR_OK;
}

CK_RV C_Logout(CK_SESSION_HANDLE h) {
  Enter e("C_Logout");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  Token& t = s.slots[session->slot].token;
  if (!t.loggedIn) return CKR_USER_NOT_LOGGED_IN;
  t.loggedIn = false;
  return CKR_OK;
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE obj, CK_ATTRIBUTE* templ,
                          CK_ULONG count) {
  Enter e("C_GetAttributeValue");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  Object* o = ObjectOf(s, *session, obj);
  if (o == nullptr) return CKR_OBJECT_HANDLE_INVALID;
  // The forced answer applies only after the handle has proved valid, so a bad handle still gets
  // CKR_OBJECT_HANDLE_INVALID.
  if (CK_RV forced = s.slots[session->slot].token.getAttributeRv; forced != CKR_OK) return forced;
  CK_RV result = CKR_OK;
  // A failing attribute sets its length to CK_UNAVAILABLE_INFORMATION and the loop carries on. The
  // remaining attributes are still filled, and the returned code is the last error met.
  for (CK_ULONG i = 0; i < count; ++i) {
    CK_ATTRIBUTE& a = templ[i];
    const void* src = nullptr;
    size_t n = 0;
    switch (a.type) {
      case CKA_CLASS:
        src = &o->cls;
        n = sizeof o->cls;
        break;
      case CKA_ID:
        src = o->id.data();
        n = o->id.size();
        break;
      case CKA_LABEL:
        src = o->label.data();
        n = o->label.size();
        break;
      case CKA_KEY_TYPE:
        // A certificate has no key type, so asking for one counts as an invalid attribute type.
        if (o->cls == CKO_CERTIFICATE) {
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          result = CKR_ATTRIBUTE_TYPE_INVALID;
          continue;
        }
        src = &o->keyType;
        n = sizeof o->keyType;
        break;
      case CKA_VALUE:
        // A private key's value is never revealed, as on a real token.
        if (o->cls == CKO_PRIVATE_KEY) {
          a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
          result = CKR_ATTRIBUTE_SENSITIVE;
          continue;
        }
        src = o->value.data();
        n = o->value.size();
        break;
      default:
        a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        result = CKR_ATTRIBUTE_TYPE_INVALID;
        continue;
    }
    // A null pValue asks only for the length. A buffer that is too small gets
    // CK_UNAVAILABLE_INFORMATION, and the call returns CKR_BUFFER_TOO_SMALL.
    if (a.pValue == nullptr) {
      a.ulValueLen = n;
    } else if (a.ulValueLen < n) {
      a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
      result = CKR_BUFFER_TOO_SMALL;
    } else {
      if (n > 0) std::memcpy(a.pValue, src, n);
      a.ulValueLen = n;
    }
  }
  return result;
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE h, CK_ATTRIBUTE* templ, CK_ULONG count) {
  Enter e("C_FindObjectsInit");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  Token& t = s.slots[session->slot].token;
  // The forced answer comes before the active-search check, so it applies even while a search is
  // already open.
  if (t.findInitRv != CKR_OK) return t.findInitRv;
  // A second init without C_FindObjectsFinal is refused, and the earlier result stays in place.
  if (session->findActive) return CKR_OPERATION_ACTIVE;
  session->found.clear();
  session->pos = 0;
  for (size_t i = 0; i < t.objects.size(); ++i) {
    const Object& o = t.objects[i];
    if (o.cls == CKO_PRIVATE_KEY && !t.loggedIn) continue;
    bool all = true;
    // An empty template, count 0, matches every visible object. Each entry must match for the
    // object to be kept.
    for (CK_ULONG k = 0; k < count && all; ++k) all = Matches(o, templ[k]);
    if (all) session->found.push_back(HandleOf(session->slot, i));
  }
  session->findActive = true;
  return CKR_OK;
}

CK_RV C_FindObjects(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE* out, CK_ULONG max, CK_ULONG* count) {
  Enter e("C_FindObjects");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  Token& t = s.slots[session->slot].token;
  if (t.findRv != CKR_OK) return t.findRv;
  if (!session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
  // With endlessFind, every call fills all max places with the first match and never returns a
  // count of 0, so a caller that loops until 0 never stops. A search with no matches ends
  // normally.
  if (t.endlessFind && !session->found.empty()) {
    // A broken module that never ends a search: the same handle, again and again.
    for (CK_ULONG i = 0; i < max; ++i) out[i] = session->found.front();
    *count = max;
    return CKR_OK;
  }
  CK_ULONG n = 0;
  while (n < max && session->pos < session->found.size()) out[n++] = session->found[session->pos++];
  *count = n;
  return CKR_OK;
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE h) {
  Enter e("C_FindObjectsFinal");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  // Final after Final, or without an init, is refused, so searches have to come in init, find and
  // final order.
  if (!session->findActive) return CKR_OPERATION_NOT_INITIALIZED;
  session->findActive = false;
  return CKR_OK;
}

CK_RV C_SignInit(CK_SESSION_HANDLE h, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  Enter e("C_SignInit");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  Token& t = s.slots[session->slot].token;
  // The login check comes first, so before C_Login even a valid key handle gets
  // CKR_USER_NOT_LOGGED_IN.
  if (!t.loggedIn) return CKR_USER_NOT_LOGGED_IN;
  if (session->signActive) return CKR_OPERATION_ACTIVE;
  Object* o = ObjectOf(s, *session, key);
  // ObjectOf already hides private keys without login. A certificate or public key handle is also
  // refused here.
  if (o == nullptr || o->cls != CKO_PRIVATE_KEY) return CKR_KEY_HANDLE_INVALID;
  if (mechanism == nullptr) return CKR_ARGUMENTS_BAD;
  session->signActive = true;
  // The mechanism is only stored. Compute judges it at C_Sign, where an unknown one gives
  // CKR_MECHANISM_INVALID.
  session->mechanism = mechanism->mechanism;
  session->key = key;
  return CKR_OK;
}

CK_RV C_Sign(CK_SESSION_HANDLE h, CK_BYTE* data, CK_ULONG len, CK_BYTE* sig, CK_ULONG* sigLen) {
  Enter e("C_Sign");
  State& s = S();
  std::lock_guard lock(s.mu);
  Session* session;
  if (CK_RV rv = SessionOf(s, h, &session); rv != CKR_OK) return rv;
  if (!session->signActive) return CKR_OPERATION_NOT_INITIALIZED;
  Token& t = s.slots[session->slot].token;
  // A forced failure ends the sign operation, so the caller must call C_SignInit again.
  if (t.signRv != CKR_OK) {
    session->signActive = false;
    return t.signRv;
  }
  Object* key = ObjectOf(s, *session, session->key);
  if (key == nullptr) {
    session->signActive = false;
    return CKR_KEY_HANDLE_INVALID;
  }
  Bytes out;
  // Signing errors also end the operation, as PKCS#11 requires for C_Sign failures other than size
  // queries.
  if (CK_RV rv = Compute(*key, session->mechanism, data, len, &out); rv != CKR_OK) {
    session->signActive = false;
    return rv;
  }
  // A size query computes a signature and throws it away, keeping the operation open. The next
  // call signs again: ECDSA then gives different bytes of the same length, while RSA gives the
  // same bytes.
  if (sig == nullptr) {
    *sigLen = out.size();
    return CKR_OK;
  }
  // A buffer that is too small also keeps the operation open, so the caller can retry with the
  // size it was told.
  if (*sigLen < out.size()) {
    *sigLen = out.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(sig, out.data(), out.size());
  *sigLen = out.size();
  session->signActive = false;
  return CKR_OK;
}

// The functions this module does not offer.
CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID* slot, void* reserved) {
  // No slot events are offered, so a card set by insertedAfterCall is noticed only through later
  // slot-list, slot-info or token-info calls.
  return Unsupported("C_WaitForSlotEvent");
}
CK_RV C_GetMechanismList(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE* mechanism_list,
                         unsigned long* count) {
  // Callers cannot learn the mechanisms in advance. Only Compute, at C_Sign time, decides which
  // ones work.
  return Unsupported("C_GetMechanismList");
}
CK_RV C_GetMechanismInfo(CK_SLOT_ID slot_id, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO* info) {
  return Unsupported("C_GetMechanismInfo");
}
CK_RV C_InitToken(CK_SLOT_ID slot_id, unsigned char* pin, unsigned long pin_len,
                  unsigned char* label) {
  return Unsupported("C_InitToken");
}
CK_RV C_InitPIN(CK_SESSION_HANDLE session, unsigned char* pin, unsigned long pin_len) {
  return Unsupported("C_InitPIN");
}
CK_RV C_SetPIN(CK_SESSION_HANDLE session, unsigned char* old_pin, unsigned long old_len,
               unsigned char* new_pin, unsigned long new_len) {
  return Unsupported("C_SetPIN");
}
CK_RV C_GetOperationState(CK_SESSION_HANDLE session, unsigned char* operation_state,
                          unsigned long* operation_state_len) {
  return Unsupported("C_GetOperationState");
}
CK_RV C_SetOperationState(CK_SESSION_HANDLE session, unsigned char* operation_state,
                          unsigned long operation_state_len, CK_OBJECT_HANDLE encryption_key,
                          CK_OBJECT_HANDLE authentiation_key) {
  return Unsupported("C_SetOperationState");
}
CK_RV C_CreateObject(CK_SESSION_HANDLE session, CK_ATTRIBUTE* templ, unsigned long count,
                     CK_OBJECT_HANDLE* object) {
  return Unsupported("C_CreateObject");
}
CK_RV C_CopyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                   unsigned long count, CK_OBJECT_HANDLE* new_object) {
  return Unsupported("C_CopyObject");
}
CK_RV C_DestroyObject(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object) {
  return Unsupported("C_DestroyObject");
}
CK_RV C_GetObjectSize(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, unsigned long* size) {
  return Unsupported("C_GetObjectSize");
}
CK_RV C_SetAttributeValue(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE* templ,
                          unsigned long count) {
  return Unsupported("C_SetAttributeValue");
}
CK_RV C_EncryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Unsupported("C_EncryptInit");
}
CK_RV C_Encrypt(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                unsigned char* encrypted_data, unsigned long* encrypted_data_len) {
  return Unsupported("C_Encrypt");
}
CK_RV C_EncryptUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                      unsigned char* encrypted_part, unsigned long* encrypted_part_len) {
  return Unsupported("C_EncryptUpdate");
}
CK_RV C_EncryptFinal(CK_SESSION_HANDLE session, unsigned char* last_encrypted_part,
                     unsigned long* last_encrypted_part_len) {
  return Unsupported("C_EncryptFinal");
}
CK_RV C_DecryptInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Unsupported("C_DecryptInit");
}
CK_RV C_Decrypt(CK_SESSION_HANDLE session, unsigned char* encrypted_data,
                unsigned long encrypted_data_len, unsigned char* data, unsigned long* data_len) {
  return Unsupported("C_Decrypt");
}
CK_RV C_DecryptUpdate(CK_SESSION_HANDLE session, unsigned char* encrypted_part,
                      unsigned long encrypted_part_len, unsigned char* part,
                      unsigned long* part_len) {
  return Unsupported("C_DecryptUpdate");
}
CK_RV C_DecryptFinal(CK_SESSION_HANDLE session, unsigned char* last_part,
                     unsigned long* last_part_len) {
  return Unsupported("C_DecryptFinal");
}
CK_RV C_DigestInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism) {
  return Unsupported("C_DigestInit");
}
CK_RV C_Digest(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
               unsigned char* digest, unsigned long* digest_len) {
  return Unsupported("C_Digest");
}
CK_RV C_DigestUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  return Unsupported("C_DigestUpdate");
}
CK_RV C_DigestKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key) {
  return Unsupported("C_DigestKey");
}
CK_RV C_DigestFinal(CK_SESSION_HANDLE session, unsigned char* digest, unsigned long* digest_len) {
  return Unsupported("C_DigestFinal");
}
CK_RV C_SignUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  // Multi-part signing is not offered. Only single-part C_Sign after C_SignInit produces
  // signatures.
  return Unsupported("C_SignUpdate");
}
CK_RV C_SignFinal(CK_SESSION_HANDLE session, unsigned char* signature,
                  unsigned long* signature_len) {
  return Unsupported("C_SignFinal");
}
CK_RV C_SignRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Unsupported("C_SignRecoverInit");
}
CK_RV C_SignRecover(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
                    unsigned char* signature, unsigned long* signature_len) {
  return Unsupported("C_SignRecover");
}
CK_RV C_VerifyInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE key) {
  return Unsupported("C_VerifyInit");
}
CK_RV C_Verify(CK_SESSION_HANDLE session, unsigned char* data, unsigned long data_len,
               unsigned char* signature, unsigned long signature_len) {
  return Unsupported("C_Verify");
}
CK_RV C_VerifyUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len) {
  return Unsupported("C_VerifyUpdate");
}
CK_RV C_VerifyFinal(CK_SESSION_HANDLE session, unsigned char* signature,
                    unsigned long signature_len) {
  return Unsupported("C_VerifyFinal");
}
CK_RV C_VerifyRecoverInit(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                          CK_OBJECT_HANDLE key) {
  return Unsupported("C_VerifyRecoverInit");
}
CK_RV C_VerifyRecover(CK_SESSION_HANDLE session, unsigned char* signature,
                      unsigned long signature_len, unsigned char* data, unsigned long* data_len) {
  return Unsupported("C_VerifyRecover");
}
CK_RV C_DigestEncryptUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                            unsigned char* encrypted_part, unsigned long* encrypted_part_len) {
  return Unsupported("C_DigestEncryptUpdate");
}
CK_RV C_DecryptDigestUpdate(CK_SESSION_HANDLE session, unsigned char* encrypted_part,
                            unsigned long encrypted_part_len, unsigned char* part,
                            unsigned long* part_len) {
  return Unsupported("C_DecryptDigestUpdate");
}
CK_RV C_SignEncryptUpdate(CK_SESSION_HANDLE session, unsigned char* part, unsigned long part_len,
                          unsigned char* encrypted_part, unsigned long* encrypted_part_len) {
  return Unsupported("C_SignEncryptUpdate");
}
CK_RV C_DecryptVerifyUpdate(CK_SESSION_HANDLE session, unsigned char* encrypted_part,
                            unsigned long encrypted_part_len, unsigned char* part,
                            unsigned long* part_len) {
  return Unsupported("C_DecryptVerifyUpdate");
}
CK_RV C_GenerateKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_ATTRIBUTE* templ,
                    unsigned long count, CK_OBJECT_HANDLE* key) {
  return Unsupported("C_GenerateKey");
}
CK_RV C_GenerateKeyPair(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                        CK_ATTRIBUTE* public_key_template, unsigned long public_key_attribute_count,
                        CK_ATTRIBUTE* private_key_template,
                        unsigned long private_key_attribute_count, CK_OBJECT_HANDLE* public_key,
                        CK_OBJECT_HANDLE* private_key) {
  return Unsupported("C_GenerateKeyPair");
}
CK_RV C_WrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE wrapping_key,
                CK_OBJECT_HANDLE key, unsigned char* wrapped_key, unsigned long* wrapped_key_len) {
  return Unsupported("C_WrapKey");
}
CK_RV C_UnwrapKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism,
                  CK_OBJECT_HANDLE unwrapping_key, unsigned char* wrapped_key,
                  unsigned long wrapped_key_len, CK_ATTRIBUTE* templ, unsigned long attribute_count,
                  CK_OBJECT_HANDLE* key) {
  return Unsupported("C_UnwrapKey");
}
CK_RV C_DeriveKey(CK_SESSION_HANDLE session, CK_MECHANISM* mechanism, CK_OBJECT_HANDLE base_key,
                  CK_ATTRIBUTE* templ, unsigned long attribute_count, CK_OBJECT_HANDLE* key) {
  return Unsupported("C_DeriveKey");
}
CK_RV C_SeedRandom(CK_SESSION_HANDLE session, unsigned char* seed, unsigned long seed_len) {
  return Unsupported("C_SeedRandom");
}
CK_RV C_GenerateRandom(CK_SESSION_HANDLE session, unsigned char* random_data,
                       unsigned long random_len) {
  // The fake token has no random generator.
  return Unsupported("C_GenerateRandom");
}
CK_RV C_GetFunctionStatus(CK_SESSION_HANDLE session) { return Unsupported("C_GetFunctionStatus"); }
// Like the other refused functions, it is still counted and traced by Enter.
CK_RV C_CancelFunction(CK_SESSION_HANDLE session) { return Unsupported("C_CancelFunction"); }

}  // extern "C"

namespace {

// The entries are positional, so they must follow the field order of CK_FUNCTION_LIST in
// p11-kit/pkcs11.h, and the slot-event function comes last. The table's version matches the one
// C_GetInfo reports.
CK_FUNCTION_LIST* FunctionList() {
  static CK_FUNCTION_LIST list = {
      {2, 40},
      C_Initialize,
      C_Finalize,
      C_GetInfo,
      C_GetFunctionList,
      C_GetSlotList,
      C_GetSlotInfo,
      C_GetTokenInfo,
      C_GetMechanismList,
      C_GetMechanismInfo,
      C_InitToken,
      C_InitPIN,
      C_SetPIN,
      C_OpenSession,
      C_CloseSession,
      C_CloseAllSessions,
      C_GetSessionInfo,
      C_GetOperationState,
      C_SetOperationState,
      C_Login,
      C_Logout,
      C_CreateObject,
      C_CopyObject,
      C_DestroyObject,
      C_GetObjectSize,
      C_GetAttributeValue,
      C_SetAttributeValue,
      C_FindObjectsInit,
      C_FindObjects,
      C_FindObjectsFinal,
      C_EncryptInit,
      C_Encrypt,
      C_EncryptUpdate,
      C_EncryptFinal,
      C_DecryptInit,
      C_Decrypt,
      C_DecryptUpdate,
      C_DecryptFinal,
      C_DigestInit,
      C_Digest,
      C_DigestUpdate,
      C_DigestKey,
      C_DigestFinal,
      C_SignInit,
      C_Sign,
      C_SignUpdate,
      C_SignFinal,
      C_SignRecoverInit,
      C_SignRecover,
      C_VerifyInit,
      C_Verify,
      C_VerifyUpdate,
      C_VerifyFinal,
      C_VerifyRecoverInit,
      C_VerifyRecover,
      C_DigestEncryptUpdate,
      C_DecryptDigestUpdate,
      C_SignEncryptUpdate,
      C_DecryptVerifyUpdate,
      C_GenerateKey,
      C_GenerateKeyPair,
      C_WrapKey,
      C_UnwrapKey,
      C_DeriveKey,
      C_SeedRandom,
      C_GenerateRandom,
      C_GetFunctionStatus,
      C_CancelFunction,
      C_WaitForSlotEvent,
  };
  // The same address is returned for every call, and the table lives as long as the library stays
  // loaded.
  return &list;
}

}  // namespace
