#pragma once
// What the mobile package's tests share: one test PKI for the whole test binary (made on first
// use), the operators' stand-ins and the settings that point at them, a frozen clock and fixed
// transaction identifiers, so that request bodies can be compared byte for byte.
#include <chrono>
#include <memory>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/progress.h"
#include "internal/mobile/detect.h"
#include "internal/mobile/options.h"
#include "internal/mobile/settings.h"
#include "testing/mobile_operators.h"
#include "testing/pki.h"

namespace orvane::mobile::test {

namespace pki = orvane::testing::pki;

struct Pki {
  pki::Identity root;
  pki::Identity intermediate;
  pki::Identity rsa;          // RSA-2048, with a national identity number
  pki::Identity p256;         // P-256
  pki::Identity renewed;      // RSA-2048: the same person's next certificate
  pki::Identity anonymous;    // RSA-2048, no serialNumber in the subject
  std::string rsaId, p256Id;  // national identity numbers
};

inline const Pki& SharedPki() {
  static const Pki* shared = [] {
    pki::Identity root = pki::MakeRootCA("Orvane Mobile Test Root");
    pki::Identity sub = pki::Issue(root, pki::IntermediateCAProfile("Orvane Mobile Test Sub CA"),
                                   pki::KeyKind::kRsa2048);
    const std::string rsaId = pki::NationalId(101);
    const std::string p256Id = pki::NationalId(202);
    auto signer = [&](const std::string& name, const std::string& id, pki::KeyKind kind) {
      return pki::Issue(sub, pki::SignerProfile(name, id), kind);
    };
    return new Pki{root,
                   sub,
                   signer("Mobil İmzacı", rsaId, pki::KeyKind::kRsa2048),
                   signer("Mobil Eğri İmzacı", p256Id, pki::KeyKind::kP256),
                   signer("Mobil İmzacı", rsaId, pki::KeyKind::kRsa2048),
                   signer("Adsız İmzacı", "", pki::KeyKind::kRsa2048),
                   rsaId,
                   p256Id};
  }();
  return *shared;
}

// The PEM of the trust anchor and the intermediate, for openssl's -CAfile.
inline std::string ChainPem() {
  return SharedPki().root.cert.Pem() + SharedPki().intermediate.cert.Pem();
}

// 2024-03-05 10:20:30.987654321 UTC.
inline base::TimePoint FixedTime() {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(1709634030) + nanoseconds(987654321)));
}

inline constexpr const char* kFixedUUID = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Options with the clock frozen at FixedTime, the fixed UUID, short time-outs and the sink.
inline Options TestOptions(const base::Clock& clock, base::ProgressSink& sink) {
  Options o;
  o.clock = &clock;
  o.newUUID = [] { return std::string(kFixedUUID); };
  o.queryTimeout = std::chrono::seconds(5);
  o.signatureTimeout = std::chrono::seconds(5);
  o.progress = sink;
  return o;
}

// The settings of MobileOperatorsJson for these stand-ins.
inline OperatorSettings StandInSettings(const testing::OperatorStandIn* turkcell,
                                        const testing::OperatorStandIn* vodafone,
                                        const testing::OperatorStandIn* turkTelekom) {
  auto s = ParseOperatorSettings(testing::MobileOperatorsJson(turkcell, vodafone, turkTelekom));
  if (!s) std::abort();
  return *s;
}

// The settings that point the operator of this stand-in at it (the other two nowhere).
inline OperatorSettings SettingsFor(const testing::OperatorStandIn& s) {
  using testing::MobileOperator;
  return StandInSettings(s.Operator() == MobileOperator::kTurkcell ? &s : nullptr,
                         s.Operator() == MobileOperator::kVodafone ? &s : nullptr,
                         s.Operator() == MobileOperator::kTurkTelekom ? &s : nullptr);
}

inline ProviderType TypeOf(testing::MobileOperator op) {
  switch (op) {
    case testing::MobileOperator::kTurkcell:
      return ProviderType::kTurkcell;
    case testing::MobileOperator::kVodafone:
      return ProviderType::kVodafone;
    case testing::MobileOperator::kTurkTelekom:
      return ProviderType::kTurkTelekom;
  }
  return ProviderType::kUnknown;
}

}  // namespace orvane::mobile::test
