#include "internal/pades/certification.h"

#include <optional>
#include <string>

#include "internal/pades/lexer.h"
#include "internal/pades/syntax.h"

namespace orvane::pades {
namespace {

// A value as the document means it: a reference read through (nullopt when its object cannot
// be read, as a reference to nothing is null), any other value as written.
std::optional<std::string> Resolved(const PDFContext& context, std::string_view value) {
  auto ref = ParseReference(value);
  if (!ref) return std::string(value);
  auto object = ReadObject(context, ref->Num);
  if (!object) return std::nullopt;
  return std::move(*object);
}

// The dictionary a value stands for, inline or by reference; nullopt for anything else.
std::optional<Dictionary> DictionaryOf(const PDFContext& context, std::string_view value,
                                       size_t maxDepth) {
  auto text = Resolved(context, value);
  if (!text) return std::nullopt;
  auto dict = ParseDictionary(*text, maxDepth);
  if (!dict) return std::nullopt;
  return std::move(*dict);
}

// The /P of the DocMDP transform in the certification signature's /Reference array, nullopt
// when there is no readable one.
std::optional<int64_t> DocMDPPermissions(const PDFContext& context, size_t maxDepth) {
  auto catalog = ReadObject(context, context.RootObjNum);
  if (!catalog) return std::nullopt;
  auto catalogDict = ParseDictionary(*catalog, maxDepth);
  if (!catalogDict) return std::nullopt;
  const std::string* perms = catalogDict->Get("/Perms");
  if (!perms) return std::nullopt;
  auto permsDict = DictionaryOf(context, *perms, maxDepth);
  const std::string* docMDP = permsDict ? permsDict->Get("/DocMDP") : nullptr;
  if (!docMDP) return std::nullopt;
  auto signature = DictionaryOf(context, *docMDP, maxDepth);
  const std::string* reference = signature ? signature->Get("/Reference") : nullptr;
  if (!reference) return std::nullopt;
  auto referenceText = Resolved(context, *reference);
  if (!referenceText) return std::nullopt;
  auto items = ParseArray(*referenceText, maxDepth);
  if (!items) return std::nullopt;
  for (const std::string& item : *items) {
    auto sigRef = DictionaryOf(context, item, maxDepth);
    if (!sigRef) continue;
    const std::string* method = sigRef->Get("/TransformMethod");
    if (!method || *method != "/DocMDP") continue;
    const std::string* params = sigRef->Get("/TransformParams");
    auto paramsDict = params ? DictionaryOf(context, *params, maxDepth) : std::nullopt;
    const std::string* p = paramsDict ? paramsDict->Get("/P") : nullptr;
    int64_t value = 0;
    if (p && lex::ParseInt(*p, &value)) return value;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

Result<void> CheckChangesAllowed(const PDFContext& context, size_t maxDepth) {
  if (DocMDPPermissions(context, maxDepth) == 1) return Fail(std::string(kCertifiedNoChanges));
  return {};
}

}  // namespace orvane::pades
