// libFuzzer target: the PAdES reader over a document from outside (any PDF a user signs): the
// cross-reference chain and cross-reference repair, objects read from offsets and object
// streams, stream data decoded whole and digested up to a length, the catalog's /Pages and the
// certification's DocMDP permissions, and the dictionary and array cutting over the same bytes.
//
// Invariants: a context followed its chain exactly when it holds an index and names no chain
// problem; every reported position lies inside the document; an object that does not read is
// null or an error; what an update would list again lies below the next object number; a cut
// dictionary written out by Text cuts again into the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/pades/certification.h"
#include "internal/pades/reader.h"
#include "internal/pades/syntax.h"

namespace {

using namespace orvane;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckRoundTrip(std::string_view text) {
  auto dict = pades::ParseDictionary(text);
  if (!dict) return;
  auto again = pades::ParseDictionary(dict->Text());
  Check(again.has_value());
  Check(again->Entries.size() == dict->Entries.size());
  for (size_t i = 0; i < dict->Entries.size(); ++i) {
    Check(again->Entries[i].Key == dict->Entries[i].Key);
    Check(again->Entries[i].Value == dict->Entries[i].Value);
  }
  for (const auto& e : dict->Entries) {
    (void)pades::ParseReference(e.Value);
    (void)pades::DecodeString(e.Value);
    (void)pades::ParseArray(e.Value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView input(data, size);
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Limits small enough that one input stays fast, large enough for real structure.
  pades::ReaderLimits limits;
  limits.maxDecodedStream = 1 << 20;
  limits.maxObjectsInStream = 1000;
  limits.maxSections = 32;
  auto context = pades::ParsePDF(input, limits);
  if (context) {
    Check(context->ChainFollowed == (context->Index != nullptr));
    Check(context->ChainFollowed == context->ChainProblem.empty());
    Check(context->StartXRefPos >= 0 && static_cast<size_t>(context->StartXRefPos) < size);
    Check(context->Data.data() == data && context->Data.size() == size);
    for (int64_t n : {context->RootObjNum, context->FirstPageObjNum, int64_t{1}, int64_t{2},
                      int64_t{3}, int64_t{4}, int64_t{5}}) {
      auto object = pades::ReadObject(*context, n);
      if (object) CheckRoundTrip(*object);
      // A missing object reads as null; any other answer is ReadObject's.
      auto orNull = pades::ReadObjectOrNull(*context, n);
      if (object) {
        Check(orNull && *orNull == *object);
        Check(pades::DefinesObject(*context, n));
      } else if (orNull) {
        Check(*orNull == "null");
      }
      auto data = pades::ReadStreamData(*context, n);
      // A digest up to a length agrees with the data read whole, within the one budget.
      if (data) {
        auto digest = pades::DigestStreamData(*context, n, data->size());
        auto whole = pades::DigestOf(*data);
        if (digest && *digest && whole) Check(**digest == *whole);
      }
    }
    (void)pades::extractPagesRef(*context);
    (void)pades::CheckChangesAllowed(*context, limits.maxDepth);
    // What an update would list again lies inside the document, below the next number.
    if (auto relisted = pades::RelistedObjects(*context)) {
      for (const auto& o : *relisted) {
        Check(o.Offset >= 0 && static_cast<size_t>(o.Offset) < size);
        Check(o.ObjNum < context->NextObjNum);
      }
    }
  }

  CheckRoundTrip(text);
  (void)pades::ParseArray(text);
  (void)pades::findFirstPageFallback(input);
  for (std::string_view key : {"/Type", "/Kids", "/Resources", "/Annots", "/Root", "/Size"}) {
    (void)pades::extractIntValue(text, key);
    (void)pades::extractRefValue(text, key);
  }
  return 0;
}
