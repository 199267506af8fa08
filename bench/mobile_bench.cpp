// The cost of a mobile signature apart from the subscriber's approval: CreateMobileSignature of
// a 1 MiB and a 64 MiB content through the Turkcell stand-in on loopback (one approval: the
// certificate kept), against one SHA-256 pass over the content (the floor); and the reply
// readers over the largest reply accepted (1 MiB) that holds nothing they look for, the worst
// case of their bounded searches.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <map>

#include "internal/base/progress.h"
#include "internal/mobile/provider.h"
#include "internal/mobile/settings.h"
#include "internal/mobile/signature.h"
#include "internal/mobile/xml.h"
#include "testing/mobile_operators.h"
#include "testing/pki.h"

namespace {

using namespace orvane;
namespace pki = orvane::testing::pki;

class MemoryStore final : public mobile::CertificateStore {
 public:
  std::optional<Bytes> Load(std::string_view number) const override {
    auto it = kept_.find(std::string(number));
    if (it == kept_.end()) return std::nullopt;
    return it->second;
  }
  Result<void> Save(std::string_view number, BytesView der) override {
    kept_[std::string(number)] = Bytes(der.begin(), der.end());
    return {};
  }

 private:
  std::map<std::string, Bytes> kept_;
};

struct Services {
  pki::Identity root = pki::MakeRootCA("Orvane Mobile Bench Root");
  pki::Identity signer = pki::Issue(root, pki::SignerProfile("Bench Signer", pki::NationalId(9)),
                                    pki::KeyKind::kRsa2048);
  testing::OperatorStandIn turkcell{testing::MobileOperator::kTurkcell, signer};
  MemoryStore store;
  std::unique_ptr<mobile::MobileSignatureProvider> provider;

  Services() {
    auto settings =
        mobile::ParseOperatorSettings(testing::MobileOperatorsJson(&turkcell, nullptr, nullptr));
    mobile::Options options;
    options.progress = base::DiscardProgress();
    provider = mobile::NewProvider(mobile::ProviderType::kTurkcell, *settings, options);
    // Kept under the national number, as CreateMobileSignature keys it: one approval each.
    (void)store.Save("5551234567", signer.cert.Der());
  }
};

Services& Shared() {
  static Services* s = new Services();
  return *s;
}

void BM_Sha256(benchmark::State& state) {
  const Bytes content(static_cast<size_t>(state.range(0)), 0x5A);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  for (auto _ : state) {
    SHA256(content.data(), content.size(), digest);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Sha256)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_MobileSignatureBes(benchmark::State& state) {
  Services& s = Shared();
  const Bytes content(static_cast<size_t>(state.range(0)), 0x5A);
  mobile::SignatureOptions options;
  options.certificates = &s.store;
  options.progress = base::DiscardProgress();
  for (auto _ : state) {
    auto signature =
        mobile::CreateMobileSignature(*s.provider, "05551234567", content, "bench", "", options);
    if (!signature) {
      state.SkipWithError(signature.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(signature->signature.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MobileSignatureBes)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

void BM_ReadRepliesWorstCase(benchmark::State& state) {
  // 1 MiB of "<" that opens no tag: every search runs to the end.
  const std::string reply(1 << 20, '<');
  for (auto _ : state) {
    base::ProgressCapture out;
    benchmark::DoNotOptimize(mobile::checkForError(reply));
    benchmark::DoNotOptimize(mobile::ReadTurkcellReply(reply, "pw", base::Progress::Plain(out)));
    benchmark::DoNotOptimize(mobile::ReadVodafoneReply(reply));
    benchmark::DoNotOptimize(mobile::ReadTurkTelekomReply(reply));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_ReadRepliesWorstCase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
