// The update server's cost per /manifest request: one copy of the manifest, one Ed25519
// signature over its signed bytes, one compact encoding of the reply.
#include <benchmark/benchmark.h>

#include "internal/base/clock.h"
#include "internal/manifest/manifest.h"
#include "internal/manifest/signing.h"
#include "internal/manifest/verify.h"
#include "testing/manifest_keys.h"

namespace {

using namespace orvane;
using namespace orvane::manifest;
namespace testkeys = orvane::testing::keys;

// A release of a realistic size: a few files and release notes in two languages.
Manifest Release() {
  Manifest m;
  m.version = "2.4.1";
  m.build = 241;
  m.releaseDate = "2026-05-13T13:43:32+03:00";
  m.minLauncherVersion = "1.0.0";
  m.rolloutPercentage = 25;
  m.files = FileMap{};
  for (const char* name : {"Orvane.Core", "Orvane e-Imza", "drivers.zip", "i18n.zip", "docs.zip"}) {
    (*m.files)[name] = FileInfo{std::string("https://updates.example/releases/") + name,
                                std::string(64, 'a'), 12'345'678};
  }
  m.changelog = Changelog{{"en", "Faster card scan; fixes for PAdES <LTV> & OCSP"},
                          {"tr", "Daha hızlı kart tarama; PAdES <LTV> ve OCSP düzeltmeleri"}};
  m.configSchemaVersion = 3;
  return m;
}

struct Fixture {
  Fixture() : keys(testkeys::Generate()), key(*SigningKey::FromBytes(keys.privateKey)) {}
  testkeys::KeyPair keys;
  SigningKey key;
  Manifest stored = Release();
};

Fixture& Shared() {
  static Fixture f;
  return f;
}

// What one /manifest request costs the server: copy, sign, encode.
void BM_SignAndEncodeManifest(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    Manifest copy = f.stored;
    copy.timestamp = 1778669012;
    if (!SignManifest(copy, f.key)) state.SkipWithError("signing failed");
    std::string body = EncodeManifest(copy);
    body += '\n';
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_SignAndEncodeManifest)->ThreadRange(1, 4)->UseRealTime();

void BM_Ed25519Sign(benchmark::State& state) {
  Fixture& f = Shared();
  std::string bytes = *SignedBytes(f.stored);
  for (auto _ : state) benchmark::DoNotOptimize(f.key.Sign(AsBytes(bytes)));
}
BENCHMARK(BM_Ed25519Sign);

void BM_SignedBytes(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) benchmark::DoNotOptimize(SignedBytes(f.stored));
}
BENCHMARK(BM_SignedBytes);

// The launcher's side, for comparison: read the reply and verify it.
void BM_ParseAndVerifyManifest(benchmark::State& state) {
  Fixture& f = Shared();
  Manifest m = f.stored;
  (void)SignManifest(m, f.key);
  std::string body = EncodeManifest(m);
  for (auto _ : state) {
    auto parsed = ParseManifest(body);
    if (!parsed || !VerifyManifest(*parsed, f.keys.publicKey, 8760)) {
      state.SkipWithError("verification failed");
    }
  }
}
BENCHMARK(BM_ParseAndVerifyManifest);

}  // namespace

BENCHMARK_MAIN();
