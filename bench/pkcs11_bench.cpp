// Cost of the token layer: a card scan over a drivers folder of several modules, and a token
// session with one signature on SoftHSM2 against the same work done with bare PKCS#11 calls.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdio>
#include <memory>

#include "internal/cards/scan.h"
#include "internal/pkcs11/pkcs11.h"
#include "testing/fake_pkcs11.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/softhsm.h"

namespace {

using namespace orvane;
namespace pki = orvane::testing::pki;
using orvane::testing::FakeModule;
using orvane::testing::FakeObject;
using orvane::testing::FakeScenario;
using orvane::testing::FakeSlot;
using orvane::testing::SoftHsm;

// One PIN serves the SoftHSM2 token and every fake slot, so every module in the drivers folder
// accepts the same login.
constexpr const char* kPin = "246810";
// Passed whole to CKM_SHA256_RSA_PKCS, which hashes inside the token, so every signing benchmark
// signs the same number of bytes.
const Bytes kData = ToBytes("SignedAttributes of a CAdES signature, about this long........");

// SoftHSM with one RSA-2048 token, and a drivers folder holding SoftHSM and three fake modules
// (two readers with a certificate each, a token with 23 certificates, a module without tokens).
struct Env {
  // The RSA signer goes into the SoftHSM2 token and the fake readers; the P-256 certificate fills
  // the crowded fake token.
  pki::SignerSet set = pki::MakeSignerSet();
  SoftHsm hsm;
  std::filesystem::path drivers;
  // These stay at -1 and false unless the constructor reaches its last line, and every benchmark
  // checks ok first.
  int slotIndex = -1;
  bool ok = false;

  Env() {
    // Returning here leaves ok false, so the benchmarks skip instead of running against a token
    // that does not exist.
    if (!SoftHsm::Available() || !hsm.CreateTokenWith("bench", kPin, set.rsa)) return;
    drivers = hsm.Dir() / "drivers";
    // The SoftHSM2 module is linked into the same folder as the fakes, so one scan meets all four
    // modules.
    hsm.LinkModule(drivers, "softhsm2.so");
    // Each fake reader slot holds a private key and a certificate, both given the id bytes {0x01}.
    auto reader = [&](CK_SLOT_ID id, std::string description) {
      FakeSlot s;
      s.id = id;
      s.description = std::move(description);
      s.label = "CARD" + std::to_string(id);
      s.pin = kPin;
      s.objects = {FakeObject::PrivateKey(CKK_RSA, {0x01}),
                   FakeObject::Certificate(set.rsa.cert.Der(), {0x01})};
      return s;
    };
    FakeScenario two;
    two.slots = {reader(1, "ACS ACR39U ICC Reader 00 00"), reader(2, "Gemalto PC Twin Reader")};
    FakeModule::Install(drivers, "vendor-a.so", two);
    FakeScenario many;
    many.slots = {reader(3, "SCM Microsystems SCR3310")};
    // With the reader's own RSA certificate first, these 22 P-256 copies make 23 certificates in
    // the slot.
    for (int i = 0; i < 22; ++i) {
      many.slots[0].objects.push_back(FakeObject::Certificate(set.p256.cert.Der()));
    }
    FakeModule::Install(drivers, "vendor-b.so", many);
    // An empty scenario is a module that reports no tokens.
    FakeModule::Install(drivers, "vendor-c.so", FakeScenario{});
    // The index is looked up in SoftHSM2's own module and is later used as a position in its slot
    // list.
    auto slot = orvane::testing::FindTokenSlot(SoftHsm::kModulePath, "bench");
    if (!slot) return;
    slotIndex = slot->index;
    ok = true;
  }
};

Env& GetEnv() {
  // The Env is built on first use and shared by every benchmark; it is never deleted, so no
  // destructor runs when the program exits.
  static Env* env = new Env();
  return *env;
}

void BM_ScanAllCards(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.ok) return state.SkipWithError("SoftHSM2 is not available");
  pkcs11::Options o;
  o.driversDir = env.drivers;
  // Only the size of the last scan's result is kept, and it is reported as the cards counter.
  size_t cards = 0;
  for (auto _ : state) {
    auto r = cards::ScanAllCards(o);
    if (!r) return state.SkipWithError(r.error().Message().c_str());
    cards = r->size();
  }
  state.counters["cards"] = static_cast<double>(cards);
}
BENCHMARK(BM_ScanAllCards)->Unit(benchmark::kMillisecond);

void BM_TokenSessionAndOneSignature(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.ok) return state.SkipWithError("SoftHSM2 is not available");
  for (auto _ : state) {
    // Each iteration pays for a whole session (initialise, find the slot, log in), one signature,
    // and Cleanup.
    auto s = pkcs11::InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, env.slotIndex);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    auto sig = s->Sign(CKM_SHA256_RSA_PKCS, kData);
    if (!sig) return state.SkipWithError(sig.error().Message().c_str());
    benchmark::DoNotOptimize(sig->data());
    // Cleanup ends the session inside the iteration, so the next InitPKCS11WithSlot starts from
    // nothing.
    s->Cleanup();
  }
}
BENCHMARK(BM_TokenSessionAndOneSignature)->Unit(benchmark::kMillisecond);

// The desktop's test signature opens its session for the chosen certificate: the token's
// certificates are read before the login. On SoftHSM2 (one certificate) with one signature, as
// above; and session alone on a fake token with 23 certificates, the chosen one last, against
// the same session without the requirement.
void BM_TokenSessionForChosenCertificate(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.ok) return state.SkipWithError("SoftHSM2 is not available");
  pkcs11::Options o;
  // Requiring the token's own RSA certificate means the session must read and match the
  // certificates before it logs in.
  o.requireCertificate = env.set.rsa.cert.Der();
  for (auto _ : state) {
    auto s = pkcs11::InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, env.slotIndex, o);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    auto sig = s->Sign(CKM_SHA256_RSA_PKCS, kData);
    if (!sig) return state.SkipWithError(sig.error().Message().c_str());
    benchmark::DoNotOptimize(sig->data());
    s->Cleanup();
  }
}
BENCHMARK(BM_TokenSessionForChosenCertificate)->Unit(benchmark::kMillisecond);

void BM_SessionOnTokenWith23Certificates(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.ok) return state.SkipWithError("SoftHSM2 is not available");
  // This fake module has one slot, so slot index 0 below is the token with 23 certificates.
  const std::string module = (env.drivers / "vendor-b.so").string();
  pkcs11::Options o;
  // Arg 0 opens the session with no requirement; Arg 1 requires the P-256 certificate.
  const bool chosen = state.range(0) == 1;
  if (chosen) o.requireCertificate = env.set.p256.cert.Der();
  for (auto _ : state) {
    auto s = pkcs11::InitPKCS11WithSlot(module, kPin, 0, o);
    if (!s) return state.SkipWithError(s.error().Message().c_str());
    s->Cleanup();
  }
  state.SetLabel(chosen ? "for a chosen certificate" : "any certificate");
}
BENCHMARK(BM_SessionOnTokenWith23Certificates)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The same steps as a token session, straight through the module's function list: start, slot
// list, session, login, key search, certificate search and read, one signature, and the end.
void BM_BarePkcs11SessionAndOneSignature(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.ok) return state.SkipWithError("SoftHSM2 is not available");
  void* dl = dlopen(SoftHsm::kModulePath, RTLD_NOW | RTLD_LOCAL);
  CK_FUNCTION_LIST* f = nullptr;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(dl, "C_GetFunctionList"));
  // The function list is fetched once, and each iteration runs the whole module lifecycle from
  // C_Initialize to C_Finalize.
  if (getList == nullptr || getList(&f) != CKR_OK) return state.SkipWithError("no function list");
  for (auto _ : state) {
    CK_C_INITIALIZE_ARGS args{};
    args.flags = CKF_OS_LOCKING_OK;
    bool ok = f->C_Initialize(&args) == CKR_OK;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    // count goes in as the array's capacity of 8 and comes back as the number of slots with a
    // token; it must exceed slotIndex before slots[slotIndex] is read.
    ok = ok && f->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK &&
         count > static_cast<CK_ULONG>(env.slotIndex);
    CK_SESSION_HANDLE h = 0;
    ok = ok && f->C_OpenSession(slots[env.slotIndex], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr,
                                nullptr, &h) == CKR_OK;
    std::string pin = kPin;
    // Chaining with ok && skips every later call once one fails, but the logout, close and
    // finalize below still run.
    ok = ok &&
         f->C_Login(h, CKU_USER, reinterpret_cast<CK_UTF8CHAR*>(pin.data()), pin.size()) == CKR_OK;
    // findOne takes the first object of the class; if none is found, n stays 0 and it returns
    // CK_INVALID_HANDLE.
    auto findOne = [&](CK_OBJECT_CLASS cls) {
      CK_ATTRIBUTE t{CKA_CLASS, &cls, sizeof cls};
      CK_OBJECT_HANDLE o = 0;
      CK_ULONG n = 0;
      f->C_FindObjectsInit(h, &t, 1);
      f->C_FindObjects(h, &o, 1, &n);
      f->C_FindObjectsFinal(h);
      return n == 1 ? o : CK_INVALID_HANDLE;
    };
    CK_OBJECT_HANDLE key = findOne(CKO_PRIVATE_KEY);
    CK_OBJECT_HANDLE cert = findOne(CKO_CERTIFICATE);
    unsigned char der[4096];
    // The certificate is read into a 4096-byte buffer, and a larger value makes the call fail and
    // ok false.
    CK_ATTRIBUTE v{CKA_VALUE, der, sizeof der};
    ok = ok && key != CK_INVALID_HANDLE && cert != CK_INVALID_HANDLE &&
         f->C_GetAttributeValue(h, cert, &v, 1) == CKR_OK;
    CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
    unsigned char sig[512];
    CK_ULONG sigLen = sizeof sig;
    // The data is copied because C_Sign takes a non-const pointer.
    Bytes in = kData;
    ok = ok && f->C_SignInit(h, &mech, key) == CKR_OK &&
         f->C_Sign(h, in.data(), in.size(), sig, &sigLen) == CKR_OK;
    benchmark::DoNotOptimize(sig);
    // Teardown runs before the skip check, so a failed iteration still leaves the module
    // finalised.
    f->C_Logout(h);
    f->C_CloseSession(h);
    f->C_Finalize(nullptr);
    if (!ok) return state.SkipWithError("a bare PKCS#11 call failed");
  }
  dlclose(dl);
}
BENCHMARK(BM_BarePkcs11SessionAndOneSignature)->Unit(benchmark::kMillisecond);

// One signature on a session that is already open: the binding against the bare calls.
void BM_SignOnOpenSession(benchmark::State& state) {
  Env& env = GetEnv();
  if (!env.ok) return state.SkipWithError("SoftHSM2 is not available");
  // The session is opened once outside the loop, so only the signing steps are timed.
  auto s = pkcs11::InitPKCS11WithSlot(SoftHsm::kModulePath, kPin, env.slotIndex);
  if (!s) return state.SkipWithError(s.error().Message().c_str());
  // Arg 1 calls the module directly on the binding's session; Arg 0 goes through
  // TokenSession::Sign.
  const bool bare = state.range(0) == 1;
  for (auto _ : state) {
    if (bare) {
      CK_MECHANISM mech{CKM_SHA256_RSA_PKCS, nullptr, 0};
      unsigned char sig[512];
      CK_ULONG sigLen = sizeof sig;
      Bytes in = kData;
      CK_FUNCTION_LIST* f = s->Functions();
      // The context lock is held across C_SignInit and C_Sign until the end of the iteration, so
      // the bare path pays for the same locking as the binding.
      auto lock = s->Context().Lock();
      if (f->C_SignInit(s->Session(), &mech, s->PrivateKey()) != CKR_OK ||
          f->C_Sign(s->Session(), in.data(), in.size(), sig, &sigLen) != CKR_OK) {
        return state.SkipWithError("C_Sign failed");
      }
      benchmark::DoNotOptimize(sig);
    } else {
      auto sig = s->Sign(CKM_SHA256_RSA_PKCS, kData);
      if (!sig) return state.SkipWithError(sig.error().Message().c_str());
      benchmark::DoNotOptimize(sig->data());
    }
  }
  // The label names which path this run measured.
  state.SetLabel(bare ? "bare C_SignInit+C_Sign" : "TokenSession::Sign");
}
BENCHMARK(BM_SignOnOpenSession)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
