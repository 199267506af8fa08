// The cost of a CAdES signature of a 64 MiB content with a SoftHSM2 key and every service on
// loopback (timestamp authority, CA-issuer download, `openssl ocsp` as the responder), split
// into what each part adds: one SHA-256 pass over the content (the floor), a bes signature
// without services (hashing, token, assembly), and the esa signature (two timestamps, the
// issuer download, the OCSP exchange and the archive hash on top).
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <map>
#include <mutex>

#include "internal/base/progress.h"
#include "internal/cades/cades.h"
#include "internal/httpserver/server.h"
#include "testing/pkcs11_slots.h"
#include "testing/pki.h"
#include "testing/revocation_services.h"
#include "testing/softhsm.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

namespace {

using namespace orvane;
namespace pki = orvane::testing::pki;

constexpr const char* kPin = "1234";
constexpr size_t kContentSize = 64u << 20;

struct Services {
  testing::TempDir dir;
  testing::SoftHsm hsm;
  testing::TsaServer tsa;
  pki::Identity ca = pki::MakeRootCA("Orvane Bench Root CA");
  pki::Identity signer = pki::MakeRootCA("unused");
  httpserver::Server server{[this](const httpserver::Request& r) { return Serve(r); }};
  std::mutex mu;
  Bytes content = Bytes(kContentSize, 0x5A);
  std::optional<pkcs11::TokenSession> token;

  Services() {
    (void)server.Bind("127.0.0.1", 0);
    (void)server.Start();
    std::string base = "http://127.0.0.1:" + std::to_string(server.Port());
    pki::CertProfile profile = pki::SignerProfile("Bench Signer", pki::NationalId(7));
    profile.caIssuersUrl = base + "/ca.cer";
    profile.ocspUrl = base + "/ocsp";
    signer = pki::Issue(ca, profile, pki::KeyKind::kRsa2048);
    (void)hsm.CreateTokenWith("bench", kPin, signer);
    auto slot = testing::FindTokenSlot(testing::SoftHsm::kModulePath, "bench");
    auto session = pkcs11::InitPKCS11WithSlot(testing::SoftHsm::kModulePath, kPin, slot->index);
    token.emplace(std::move(*session));
    testing::WriteTestFile(dir / "index.txt", testing::IndexLine(signer, false));
    testing::WriteTestFile(dir / "ca.pem", ca.cert.Pem());
    testing::WriteTestFile(dir / "ca.key", ca.key.PrivateKeyPem());
  }
  ~Services() {
    token.reset();
    (void)server.Shutdown(std::chrono::seconds(2));
  }

  httpserver::Response Serve(const httpserver::Request& r) {
    httpserver::Response resp;
    if (r.path == "/ca.cer") {
      Bytes der = ca.cert.Der();
      resp.body.assign(der.begin(), der.end());
      return resp;
    }
    std::lock_guard lock(mu);
    return testing::OpensslOcspReply(dir.path(), r.body);
  }
};

Services& Fixture() {
  static Services* services = new Services();
  return *services;
}

// The engine's progress lines would swamp the report: they go nowhere.
cades::Options QuietOptions() {
  cades::Options options;
  options.progress = base::DiscardProgress();
  return options;
}

void Quiet(benchmark::State& state, const std::function<Result<Bytes>()>& sign) {
  for (auto _ : state) {
    auto sig = sign();
    if (!sig) {
      state.SkipWithError(sig.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(sig->data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kContentSize));
}

void BM_Sha256Pass(benchmark::State& state) {
  Bytes& content = Fixture().content;
  unsigned char out[32];
  for (auto _ : state) {
    SHA256(content.data(), content.size(), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kContentSize));
}
BENCHMARK(BM_Sha256Pass)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SignBesNoServices(benchmark::State& state) {
  Services& s = Fixture();
  Quiet(state, [&] {
    return cades::CreateCAdESSignature(*s.token, s.content, "bench.bin", "", "bes", "", "",
                                       QuietOptions());
  });
}
BENCHMARK(BM_SignBesNoServices)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SignEsaLoopback(benchmark::State& state) {
  Services& s = Fixture();
  Quiet(state, [&] {
    return cades::CreateCAdESSignature(*s.token, s.content, "bench.bin", s.tsa.URL(), "esa", "", "",
                                       QuietOptions());
  });
}
BENCHMARK(BM_SignEsaLoopback)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
