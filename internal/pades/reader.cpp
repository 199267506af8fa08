#include "internal/pades/reader.h"

#include <openssl/evp.h>

#include <algorithm>
#include <set>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/openssl.h"
#include "internal/pades/bounds.h"
#include "internal/pades/filters.h"
#include "internal/pades/lexer.h"
#include "internal/pades/repair.h"
#include "internal/pades/syntax.h"
#include "internal/pades/xref.h"

namespace orvane::pades {

namespace {

using base::Sprintf;

constexpr size_t npos = std::string_view::npos;

std::string RefText(int64_t num, int64_t gen) { return Sprintf("%d %d R", num, gen); }

// The catalog's /Pages as a reference: the dictionary's entry, or (where the catalog cannot be
// cut as a dictionary) the first "/Pages" reference in its text.
Result<ObjectRef> PagesOf(const PDFContext& context, size_t maxDepth) {
  auto catalog = ReadObject(context, context.RootObjNum);
  if (!catalog) return Wrap("catalog /Pages cannot be read", catalog.error());
  auto dict = ParseDictionary(*catalog, maxDepth);
  if (dict) {
    const std::string* pages = dict->Get("/Pages");
    if (!pages) return Wrap("catalog /Pages cannot be read", Error("/Pages not found"));
    auto ref = ParseReference(*pages);
    if (!ref) {
      return Wrap("catalog /Pages cannot be read",
                  Error(Sprintf("/Pages is no reference: %s", *pages)));
    }
    return *ref;
  }
  auto ref = extractRefValue(*catalog, "/Pages");
  if (!ref) return Wrap("catalog /Pages cannot be read", ref.error());
  const auto parsed = ParseReference(ref->Text);
  if (!parsed) return Wrap("catalog /Pages cannot be read", Error("invalid /Pages reference"));
  return *parsed;
}

// Down the page tree along the first kid of each node to the first /Type /Page.
Result<Reference> FirstPageByTree(const PDFContext& context, const ReaderLimits& limits) {
  auto pages = PagesOf(context, limits.maxDepth);
  if (!pages) return std::unexpected(pages.error());
  ObjectRef node = *pages;
  std::set<int64_t> visited;
  for (size_t level = 0; level <= limits.maxPageTreeDepth; ++level) {
    if (!visited.insert(node.Num).second) {
      return Fail(Sprintf("page tree loops back to object %d", node.Num));
    }
    auto text = ReadObject(context, node.Num);
    if (!text) return Wrap(Sprintf("page tree node %d", node.Num), text.error());
    auto dict = ParseDictionary(*text, limits.maxDepth);
    if (!dict) return Wrap(Sprintf("page tree node %d", node.Num), dict.error());
    const std::string* type = dict->Get("/Type");
    if (type && *type == "/Page") return Reference{RefText(node.Num, node.Gen), node.Num};
    const std::string* kids = dict->Get("/Kids");
    if (!kids) return Fail(Sprintf("page tree node %d has no /Kids and is no /Page", node.Num));
    std::string kidsText = *kids;
    if (auto ref = ParseReference(kidsText)) {
      auto indirect = ReadObject(context, ref->Num);
      if (!indirect) return Wrap(Sprintf("/Kids of page tree node %d", node.Num), indirect.error());
      kidsText = std::move(*indirect);
    }
    auto items = ParseArray(kidsText, limits.maxDepth);
    if (!items) return Wrap(Sprintf("/Kids of page tree node %d", node.Num), items.error());
    if (items->empty()) return Fail(Sprintf("page tree node %d has no kids", node.Num));
    auto kid = ParseReference(items->front());
    if (!kid) return Fail(Sprintf("first kid of page tree node %d is no reference", node.Num));
    node = *kid;
  }
  return Fail(Sprintf("page tree deeper than %d levels", limits.maxPageTreeDepth));
}

void CarryInfoAndID(const Dictionary& trailer, PDFContext* context) {
  if (const std::string* info = trailer.Get("/Info")) context->InfoValue = *info;
  if (const std::string* id = trailer.Get("/ID")) context->IDValue = *id;
}

}  // namespace

Result<PDFContext> ParsePDF(BytesView document, const ReaderLimits& limits) {
  if (document.size() < 20) return Fail(Sprintf("PDF too small: %d bytes", document.size()));
  const std::string_view doc = AsText(document);
  if (doc.substr(0, 5) != "%PDF-") return Fail("not a valid PDF: missing %PDF- header");
  auto start = findStartXRef(document);
  if (!start) return Wrap("findStartXRef", start.error());

  PDFContext context;
  context.Data = document;
  context.StartXRefPos = start->Position;
  context.PrevXRefOffset = start->Offset;
  context.Bounds = std::make_shared<ReaderBounds>(limits);
  context.Repair = std::make_shared<RepairIndex>(doc, limits.maxObjectNumber);

  // A chain whose streams pass the limits refuses the document: it is not malformed but past
  // what the caller reads, and repair reading around it would let the document past the limits.
  auto chain = FollowChain(doc, start->Offset, context.Bounds);
  if (!chain && IsPastLimits(chain.error())) return std::unexpected(chain.error());
  if (!chain) {
    // A startxref a few bytes off (a writer that counted wrong, bytes changed in front of the
    // table): the newest section the bytes hold stands in for it, so that the chain is read and
    // the update's /Prev names a real section.
    if (auto located =
            NewestSectionOffset(doc, static_cast<size_t>(start->Position), *context.Repair);
        located && *located != start->Offset) {
      auto again = FollowChain(doc, *located, context.Bounds);
      if (!again && IsPastLimits(again.error())) return std::unexpected(again.error());
      if (again) {
        chain = std::move(again);
        context.PrevXRefOffset = *located;
      }
    }
  }
  std::string problem;
  if (chain) {
    if (chain->encrypted) return Fail("encrypted PDF documents cannot be signed");
    const Dictionary& newest = chain->newest;
    int64_t size = 0;
    const std::string* rootText = newest.Get("/Root");
    const ObjectRef root =
        rootText ? ParseReference(*rootText).value_or(ObjectRef{-1, 0}) : ObjectRef{-1, 0};
    if (!IntEntry(newest, "/Size", &size)) {
      problem = "the newest cross-reference section has no /Size";
    } else if (root.Num < 0) {
      problem = "the newest cross-reference section has no /Root reference";
    } else {
      PDFContext followed = context;
      followed.TrailerSize = size;
      followed.RootRef = RefText(root.Num, root.Gen);
      followed.RootObjNum = root.Num;
      followed.NextObjNum = std::max({chain->largestSize, size, chain->index->Size()});
      followed.XRefIsStream = chain->newestIsStream;
      followed.ChainFollowed = true;
      followed.Index = chain->index;
      CarryInfoAndID(newest, &followed);
      auto page = FirstPageByTree(followed, limits);
      if (!page) {
        // The tree does not lead to a page (a page without /Type, a node that cannot be read):
        // only the page is searched for in the raw bytes. The chain's /Size, /Root and index
        // stay: the last "trailer" keyword may be older than a cross-reference stream after it.
        page = findFirstPage(document, followed.RootObjNum);
        if (!page) page = findFirstPageFallback(document);
        if (!page) return Wrap("findFirstPage", page.error());
      }
      followed.FirstPageRef = page->Text;
      followed.FirstPageObjNum = page->ObjNum;
      return followed;
    }
  } else {
    problem = chain.error().Message();
  }

  // The chain is broken: cross-reference repair serves, as viewers rebuild a damaged file's
  // table by scanning it.
  context.ChainProblem = std::move(problem);
  RepairIndex& repair = *context.Repair;
  const RepairedTrailerText found = FindRepairedTrailer(document, start->Offset, repair, limits);
  // A document once encrypted stays so: every update's trailer repeats the /Encrypt of the one
  // before (7.5.6, 7.6.1). So whichever revision serves here, any trailer or cross-reference
  // stream dictionary that names /Encrypt refuses the document, as the newest one's does.
  if (repair.Trailers().namesEncrypt ||
      (found.dict ? found.dict->Get("/Encrypt") != nullptr : found.text.find("/Encrypt") != npos)) {
    return Fail("encrypted PDF documents cannot be signed");
  }
  const Result<RepairedTrailer>& trailer = found.entries;
  if (!trailer) return Wrap("parseTrailer", trailer.error());
  // Past every object the file defines: the last trailer may be older than objects written
  // after it, which an update must not overwrite. A /Size no document can have says nothing;
  // the objects there are decide alone.
  const int64_t defined = repair.Highest() + 1;
  context.TrailerSize = trailer->size.value_or(defined);
  context.NextObjNum = std::max(context.TrailerSize, defined);
  context.RootRef = trailer->rootRef;
  context.RootObjNum = trailer->rootObjNum;
  context.XRefIsStream = found.isStream;
  if (found.dict) CarryInfoAndID(*found.dict, &context);
  auto page = findFirstPage(document, trailer->rootObjNum);
  if (!page) {
    page = findFirstPageFallback(document);
    if (!page) return Wrap("findFirstPage", page.error());
  }
  context.FirstPageRef = page->Text;
  context.FirstPageObjNum = page->ObjNum;
  return context;
}

namespace {

const ReaderLimits& LimitsOf(const PDFContext& context) {
  static const ReaderLimits kDefaults;
  return context.Bounds ? context.Bounds->Limits() : kDefaults;
}

// The repair index and the bounds of a context; a context not made by ParsePDF gets its own.
std::shared_ptr<RepairIndex> RepairOf(const PDFContext& context) {
  if (context.Repair) return context.Repair;
  return std::make_shared<RepairIndex>(AsText(context.Data), LimitsOf(context).maxObjectNumber);
}
std::shared_ptr<ReaderBounds> BoundsOf(const PDFContext& context) {
  if (context.Bounds) return context.Bounds;
  return std::make_shared<ReaderBounds>(ReaderLimits{});
}

// Where the reader takes object num's definition from (ChooseDefinition), with the chain's
// entry and the scan's definition it names. The scan runs only where it decides.
struct Located {
  DefinitionSource source = DefinitionSource::kNone;
  IndexEntry entry;
  const RepairIndex::Definition* def = nullptr;
  std::shared_ptr<RepairIndex> repair;  // keeps def alive
};

DefinitionFacts FactsOf(const PDFContext& context, int64_t objNum, IndexEntry entry) {
  DefinitionFacts facts;
  facts.chain = context.Index != nullptr;
  if (!context.Index) return facts;
  facts.entry = static_cast<IndexEntry::Type>(entry.type);
  facts.entryHoldsObject = facts.entry == IndexEntry::kInUse &&
                           HeaderAt(AsText(context.Data), entry.where, objNum, entry.aux);
  facts.belowSize = objNum >= 0 && objNum < context.Index->Size();
  return facts;
}

Located Locate(const PDFContext& context, int64_t objNum) {
  Located out;
  if (context.Index) out.entry = context.Index->Lookup(objNum);
  DefinitionFacts facts = FactsOf(context, objNum, out.entry);
  if (ScanDecides(facts)) {
    out.repair = RepairOf(context);
    out.def = out.repair->Find(objNum);
    facts.scanDefines = out.def != nullptr;
  }
  out.source = ChooseDefinition(facts);
  return out;
}

// The value of the scan's definition. A value that cannot be cut gives the bytes between "obj"
// and "endobj".
Result<std::string> ScanDefinition(std::string_view doc, const RepairIndex::Definition& def,
                                   int64_t objNum, size_t maxDepth) {
  auto object =
      ReadIndirectAt(doc, def.offset, maxDepth, std::pair<int64_t, int64_t>{objNum, def.gen});
  if (object) return std::string(object->value.Text(doc));
  const size_t obj = doc.find("obj", def.offset);
  const size_t end = doc.find("endobj", obj);
  if (end == npos) return Fail(Sprintf("endobj not found for object %d", objNum));
  return std::string(TrimSpace(doc.substr(obj + 3, end - obj - 3)));
}

// The value in the object stream the entry names.
Result<std::string> CompressedValue(XRefIndex& index, const IndexEntry& e, int64_t objNum) {
  auto stream = index.Stream(static_cast<int64_t>(e.where));
  if (!stream) return Wrap(Sprintf("object %d", objNum), stream.error());
  const auto& objects = (*stream)->objects;
  size_t at = e.aux;
  if (at >= objects.size() || objects[at].first != objNum) {
    // Some writers number the index differently; the stream's own header decides.
    auto it = std::find_if(objects.begin(), objects.end(),
                           [&](const auto& o) { return o.first == objNum; });
    if (it == objects.end()) {
      return Fail(Sprintf("object %d not found in object stream %d", objNum, e.where));
    }
    at = static_cast<size_t>(it - objects.begin());
  }
  auto value = ObjectStreamValue((*stream)->data, objects[at].second, index.Limits().maxDepth);
  if (!value) {
    return Wrap(Sprintf("object %d in object stream %d", objNum, e.where), value.error());
  }
  return std::move(*value);
}

// The object's value text; nullopt when the document does not define it.
Result<std::optional<std::string>> LookUp(const PDFContext& context, int64_t objNum) {
  const std::string_view doc = AsText(context.Data);
  const size_t maxDepth = LimitsOf(context).maxDepth;
  const Located at = Locate(context, objNum);
  switch (at.source) {
    case DefinitionSource::kNone:
      return std::nullopt;
    case DefinitionSource::kScan:
      return ScanDefinition(doc, *at.def, objNum, maxDepth);
    case DefinitionSource::kObjectStream:
      return CompressedValue(*context.Index, at.entry, objNum);
    case DefinitionSource::kTable:
      break;
  }
  auto object = ReadIndirectAt(doc, at.entry.where, maxDepth,
                               std::pair<int64_t, int64_t>{objNum, at.entry.aux});
  if (!object) return Wrap(Sprintf("object %d", objNum), object.error());
  return std::string(object->value.Text(doc));
}

// The stream object n, located as LookUp locates objects.
Result<StreamObject> LocateStream(const PDFContext& context, int64_t objNum) {
  const std::string_view doc = AsText(context.Data);
  const ReaderLimits& limits = LimitsOf(context);
  const Located at = Locate(context, objNum);
  switch (at.source) {
    case DefinitionSource::kNone:
      return Fail(Sprintf("object %d not found", objNum));
    case DefinitionSource::kObjectStream:
      // Streams never lie inside object streams (ISO 32000-1 7.5.7).
      return Fail(Sprintf("object %d is no stream", objNum));
    case DefinitionSource::kScan:
      return ReadStreamAt(doc, at.def->offset, limits,
                          std::pair<int64_t, int64_t>{objNum, at.def->gen}, context.Index.get());
    case DefinitionSource::kTable:
      break;
  }
  return ReadStreamAt(doc, at.entry.where, limits,
                      std::pair<int64_t, int64_t>{objNum, at.entry.aux}, context.Index.get());
}

}  // namespace

Result<std::string> ReadObject(const PDFContext& context, int64_t objNum) {
  auto value = LookUp(context, objNum);
  if (!value) return std::unexpected(value.error());
  if (!*value) return Fail(Sprintf("object %d not found", objNum));
  return std::move(**value);
}

Result<std::string> ReadObjectOrNull(const PDFContext& context, int64_t objNum) {
  auto value = LookUp(context, objNum);
  if (!value) return std::unexpected(value.error());
  return value->value_or("null");
}

bool DefinesObject(const PDFContext& context, int64_t objNum) {
  return Locate(context, objNum).source != DefinitionSource::kNone;
}

Result<std::vector<ObjectLocation>> RelistedObjects(const PDFContext& context) {
  const std::shared_ptr<RepairIndex> repair = RepairOf(context);
  std::vector<ObjectLocation> out;
  if (!context.Index) {
    if (repair->HoldsObjectStreams()) {
      return Fail(
          "the document's cross-reference data is damaged and some of its objects lie in "
          "object streams");
    }
    for (const auto& [num, def] : repair->All()) {
      out.push_back({num, def.gen, static_cast<int64_t>(def.offset)});
    }
    return out;
  }
  // Wherever the reader takes the scan's definition, the update lists it: the in-use entries
  // whose offsets do not hold their objects, and (when some number below /Size has no entry)
  // the numbers no section lists.
  const XRefIndex& index = *context.Index;
  auto relist = [&](int64_t num, const IndexEntry& e) {
    DefinitionFacts facts = FactsOf(context, num, e);
    if (!ScanDecides(facts)) return;
    const RepairIndex::Definition* def = repair->Find(num);
    facts.scanDefines = def != nullptr;
    if (ChooseDefinition(facts) != DefinitionSource::kScan) return;
    if (e.type == IndexEntry::kInUse && def->offset == e.where) return;
    out.push_back({num, def->gen, static_cast<int64_t>(def->offset)});
  };
  index.ForEachInUse(relist);
  if (index.HasGaps()) {
    for (const auto& [num, def] : repair->All()) {
      if (num >= index.Size()) break;
      if (const IndexEntry e = index.Lookup(num); e.type == IndexEntry::kUnset) relist(num, e);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const ObjectLocation& a, const ObjectLocation& b) { return a.ObjNum < b.ObjNum; });
  return out;
}

Result<Bytes> ReadStreamData(const PDFContext& context, int64_t objNum) {
  auto stream = LocateStream(context, objNum);
  if (!stream) return std::unexpected(stream.error());
  auto data = DecodeStream(*stream, *BoundsOf(context));
  if (!data) return std::unexpected(data.error());
  return ToBytes(*data);
}

namespace {

// SHA-256 over pieces, for a digest of data never held whole.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Update(std::string_view piece) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), piece.data(), piece.size()) == 1;
  }
  Result<std::array<uint8_t, 32>> Final() {
    std::array<uint8_t, 32> out{};
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
      return std::unexpected(base::OpenSslError("SHA-256"));
    }
    return out;
  }

 private:
  base::MdCtxPtr ctx_;
  bool ok_ = false;
};

}  // namespace

Result<std::optional<StreamDigest>> DigestStreamData(const PDFContext& context, int64_t objNum,
                                                     size_t maxSize) {
  auto stream = LocateStream(context, objNum);
  if (!stream) return std::unexpected(stream.error());
  Sha256 sha;
  auto part = DecodeStreamTo(*stream, *BoundsOf(context), maxSize,
                             [&](std::string_view piece) { sha.Update(piece); });
  if (!part) return std::unexpected(part.error());
  if (!part->complete) return std::optional<StreamDigest>();
  auto digest = sha.Final();
  if (!digest) return std::unexpected(digest.error());
  return std::optional<StreamDigest>(StreamDigest{part->size, *digest});
}

Result<StreamDigest> DigestOf(BytesView data) {
  Sha256 sha;
  sha.Update(AsText(data));
  auto digest = sha.Final();
  if (!digest) return std::unexpected(digest.error());
  return StreamDigest{data.size(), *digest};
}

Result<std::string> extractPagesRef(const PDFContext& context) {
  auto ref = PagesOf(context, LimitsOf(context).maxDepth);
  if (!ref) return std::unexpected(ref.error());
  return RefText(ref->Num, ref->Gen);
}

}  // namespace orvane::pades
