// Throughput of the encoders that sit on hot paths (manifest signing, CMS transport).
#include <benchmark/benchmark.h>

#include "internal/base/encoding.h"
#include "internal/base/json_writer.h"

namespace {

using namespace orvane;

void BM_Base64Encode(benchmark::State& state) {
  Bytes data(static_cast<size_t>(state.range(0)), 0xA5);
  for (auto _ : state) benchmark::DoNotOptimize(base::Base64Encode(data));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
// Runs at 1 KiB and 1 MiB of input.
BENCHMARK(BM_Base64Encode)->Arg(1 << 10)->Arg(1 << 20);

void BM_Base64Decode(benchmark::State& state) {
  // Encoded once, before the loop, so only decoding is timed.
  std::string text = base::Base64Encode(Bytes(static_cast<size_t>(state.range(0)), 0x5A));
  for (auto _ : state) benchmark::DoNotOptimize(base::Base64Decode(text));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Base64Decode)->Arg(1 << 10)->Arg(1 << 20);

void BM_JsonQuote(benchmark::State& state) {
  std::string text;
  // Each piece is 33 bytes because İ takes two in UTF-8; it mixes that non-ASCII letter with <, >
  // and &.
  for (int i = 0; i < 1000; ++i) text += "Orvane e-İmza <release> & notes ";
  for (auto _ : state) benchmark::DoNotOptimize(base::JsonQuote(text));
  // 33,000 input bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonQuote);

}  // namespace

BENCHMARK_MAIN();
