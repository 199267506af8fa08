// What reading a PDF and preparing its signature update costs when the document's
// cross-reference data is intact (the chain road: each in-use entry is checked to hold its
// object, so that wrong ones can be listed again, and each /Annots item is read to leave out
// those naming no object), when every offset of its one table is a few bytes off (the chain
// road with every object found by one scan of the file and listed again), when its chain is
// broken as well (cross-reference repair: the scan, and an update section listing every
// object), and when its one table lists object 0 alone behind a startxref past the end (the
// chain of that one table, every object taken from the repair's scan and listed again). Each is set
// against one SHA-256 pass over the same bytes, which every signature pays for its byte ranges
// anyway. ParsePDF alone is measured beside the intact case.
//
// The document: a page whose /Annots lists every one of many small annotation objects, behind
// one classic table; a damaged copy has a comment line put after its header, the broken one an
// update whose /Prev is off as well, and the short one its table cut to the entry of object 0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "internal/base/format.h"
#include "internal/pades/sign.h"
#include "testing/pdf_writer.h"

namespace {

using namespace orvane;

const base::TimePoint kSigningTime = std::chrono::sys_days{std::chrono::year{2024} / 1 / 1};

enum class Damage { kNone, kShifted, kBroken, kShortTable };

std::string Document(int annotations, Damage damage) {
  orvane::testing::pdf::Writer w("%PDF-1.7\n");
  std::string annots;
  for (int i = 0; i < annotations; ++i) annots += base::Sprintf("%d 0 R ", 10 + i);
  w.Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  w.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  w.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Annots [" + annots + "] >>");
  for (int i = 0; i < annotations; ++i) {
    w.Object(10 + i, base::Sprintf("<< /Type /Annot /Subtype /Link /Rect [%d 0 %d 10] /Border "
                                   "[0 0 0] /A << /S /URI /URI (https://example.org/%d) >> >>",
                                   i, i + 10, i));
  }
  const std::string trailer = base::Sprintf("/Size %d /Root 1 0 R", 10 + annotations);
  if (damage == Damage::kShortTable) {
    w.Raw("xref\n0 1\n0000000000 65535 f \ntrailer\n<< " + trailer + " >>\n");
    w.StartXRef(w.Size() + 100'000);
    return w.Text();
  }
  const size_t table = w.Table(trailer);
  w.StartXRef(table);
  if (damage == Damage::kBroken) {
    w.Object(4, "<< /Producer (an update) >>");
    w.StartXRef(w.Table(base::Sprintf("%s /Prev %d", trailer, table), false));
  }
  std::string doc = w.Text();
  if (damage != Damage::kNone) doc.insert(doc.find('\n') + 1, "%\xE2\xE3\n");
  return doc;
}

void Prepare(benchmark::State& state, Damage damage, bool parseOnly = false) {
  const std::string doc = Document(static_cast<int>(state.range(0)), damage);
  for (auto _ : state) {
    auto context = pades::ParsePDF(AsBytes(doc));
    if (!context || context->ChainFollowed == (damage == Damage::kBroken)) {
      state.SkipWithError("the document was not read by the road meant");
      return;
    }
    if (parseOnly) {
      benchmark::DoNotOptimize(context->NextObjNum);
      continue;
    }
    auto prepared = pades::preparePDF(*context, pades::kCapacityBes, kSigningTime);
    if (!prepared) {
      state.SkipWithError(prepared.error().Message().c_str());
      return;
    }
    benchmark::DoNotOptimize(prepared->Data.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(doc.size()));
  state.counters["doc_bytes"] = static_cast<double>(doc.size());
}

void BM_ParseIntact(benchmark::State& state) { Prepare(state, Damage::kNone, true); }
void BM_PrepareIntact(benchmark::State& state) { Prepare(state, Damage::kNone); }
void BM_PrepareShifted(benchmark::State& state) { Prepare(state, Damage::kShifted); }
void BM_PrepareBroken(benchmark::State& state) { Prepare(state, Damage::kBroken); }
void BM_PrepareShortTable(benchmark::State& state) { Prepare(state, Damage::kShortTable); }

// The second argument: the Damage of the document, whose bytes are digested.
void BM_Sha256(benchmark::State& state) {
  const std::string doc =
      Document(static_cast<int>(state.range(0)), static_cast<Damage>(state.range(1)));
  const auto n = static_cast<int64_t>(doc.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        pades::ComputeByteRangeHash(AsBytes(doc), 0, n, n, 0, asn1::HashFunc::kSHA256));
  }
  state.SetBytesProcessed(state.iterations() * n);
}

BENCHMARK(BM_Sha256)
    ->Args({1000, static_cast<int>(Damage::kNone)})
    ->Args({50000, static_cast<int>(Damage::kNone)})
    ->Args({50000, static_cast<int>(Damage::kBroken)})
    ->Args({50000, static_cast<int>(Damage::kShortTable)})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseIntact)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareIntact)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareShifted)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareBroken)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrepareShortTable)->Arg(1000)->Arg(50000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
