#include "internal/pades/repair.h"

#include <algorithm>
#include <charconv>
#include <utility>
#include <vector>

#include "internal/base/format.h"
#include "internal/pades/lexer.h"

namespace orvane::pades {

namespace {

using base::Sprintf;

constexpr size_t npos = std::string_view::npos;

// The left-trim set of the value extractors.
bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII white space as a general-purpose trim and field split sees it.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string_view TrimLeftLine(std::string_view s) {
  while (!s.empty() && IsLineSpace(s.front())) s.remove_prefix(1);
  return s;
}

// The first n white-space separated tokens of s.
std::vector<std::string_view> Fields(std::string_view s, size_t n) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (out.size() < n) {
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size()) break;
    const size_t b = i;
    while (i < s.size() && !IsSpace(s[i])) ++i;
    out.push_back(s.substr(b, i - b));
  }
  return out;
}

std::string_view LeadingDigits(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && lex::IsDigit(s[i])) ++i;
  return s.substr(0, i);
}

// Decimal digits to an integer; the cause of the failure when they do not fit.
Result<int64_t> DigitsToInt(std::string_view digits) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Fail(Sprintf("%q: value out of range", digits));
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Fail(Sprintf("%q: invalid syntax", digits));
  }
  return v;
}

// "R" alone, or "R" followed by a byte that is no ASCII letter or digit ("R>>", "R/Info").
bool IsReferenceTail(std::string_view token) {
  return !token.empty() && token[0] == 'R' && (token.size() == 1 || !IsAlnum(token[1]));
}

// The unsigned integer that ends, after white space, just before *pos (and that no regular byte
// precedes); *pos moves to its first digit.
bool IntegerBefore(std::string_view doc, size_t* pos, int64_t* out) {
  size_t q = *pos;
  if (q == 0 || !lex::IsWhite(doc[q - 1])) return false;
  while (q > 0 && lex::IsWhite(doc[q - 1])) --q;
  const size_t end = q;
  while (q > 0 && end - q < 20 && lex::IsDigit(doc[q - 1])) --q;
  if (q == end || (q > 0 && lex::IsRegular(doc[q - 1]))) return false;
  if (!lex::ParseInt(doc.substr(q, end - q), out)) return false;
  *pos = q;
  return true;
}

// Finds keywords in the raw bytes while stepping over the data of every stream: a keyword
// inside a compressed content stream or an embedded file is no keyword of the document.
// A stream's data is taken to run for its direct /Length when that ends at "endstream", and to
// the next "endstream" otherwise (or to the document's end when there is none).
class RepairScan {
 public:
  explicit RepairScan(std::string_view doc) : doc_(doc) {}

  // The first occurrence of needle at or after from outside every stream's data, or npos.
  size_t Find(std::string_view needle, size_t from) {
    for (size_t p = doc_.find(needle, from); p != npos; p = doc_.find(needle, p)) {
      const auto* region = RegionAt(p);
      if (!region) return p;
      if (region->second >= doc_.size()) return npos;
      p = region->second;
    }
    return npos;
  }

  // The trailers, once the rest of the document is scanned for them; the scan keeps none.
  RepairTrailers TakeTrailers() {
    while (scanned_ < doc_.size()) FindNextRegion();
    return std::move(trailers_);
  }

 private:
  using Region = std::pair<size_t, size_t>;  // [begin, end) of one stream's data

  // The stream data region holding pos, or nullptr.
  const Region* RegionAt(size_t pos) {
    while (scanned_ <= pos && scanned_ < doc_.size()) FindNextRegion();
    auto it = std::upper_bound(regions_.begin(), regions_.end(), pos,
                               [](size_t p, const Region& r) { return p < r.first; });
    if (it == regions_.begin()) return nullptr;
    --it;
    return pos < it->second ? &*it : nullptr;
  }

  void FindNextRegion() {
    const size_t s = doc_.find("stream", scanned_);
    // The bytes up to the keyword lie outside stream data ("trailer" cannot overlap "stream").
    // Each trailer's dictionary is cut from the bytes before the next keyword (or the next
    // "stream"), so that however many keywords they hold, no byte is lexed twice.
    const std::string_view gap = doc_.substr(scanned_, (s == npos ? doc_.size() : s) - scanned_);
    for (size_t t = gap.find("trailer"); t != npos;) {
      const size_t next = gap.find("trailer", t + 7);
      trailers_.lastTrailer = scanned_ + t;
      if (!trailers_.namesEncrypt) {
        auto dict = ParseDictionary(gap.substr(t + 7, next == npos ? npos : next - t - 7));
        trailers_.namesEncrypt = dict && dict->Get("/Encrypt") != nullptr;
      }
      t = next;
    }
    if (s == npos) {
      scanned_ = doc_.size();
      return;
    }
    scanned_ = s + 6;
    if (s >= 3 && doc_.substr(s - 3, 3) == "end") return;
    // The keyword follows the stream's dictionary and is followed by an end of line.
    size_t before = s;
    while (before > 0 && lex::IsWhite(doc_[before - 1])) --before;
    if (before < 2 || doc_.substr(before - 2, 2) != ">>") return;
    size_t data = s + 6;
    if (data < doc_.size() && doc_[data] == '\r') ++data;
    if (data < doc_.size() && doc_[data] == '\n') ++data;
    if (data == s + 6) return;

    size_t end = npos;
    const size_t floor = regions_.empty() ? 0 : regions_.back().second;
    size_t obj = doc_.substr(floor, s - floor).rfind("obj");
    if (obj != npos) {
      obj += floor;
      auto dict = ParseDictionary(doc_.substr(obj + 3, s - obj - 3));
      const std::string* length = dict ? dict->Get("/Length") : nullptr;
      int64_t n = 0;
      if (length && lex::ParseInt(*length, &n) && n >= 0 &&
          static_cast<uint64_t>(n) <= doc_.size() - data) {
        size_t after = data + static_cast<size_t>(n);
        while (after < doc_.size() && lex::IsWhite(doc_[after])) ++after;
        if (doc_.substr(after, 9) == "endstream") end = data + static_cast<size_t>(n);
      }
      const std::string* type = dict ? dict->Get("/Type") : nullptr;
      if (type && *type == "/XRef") {
        if (dict->Get("/Encrypt")) trailers_.namesEncrypt = true;
        size_t at = obj;
        int64_t gen = 0, num = 0;
        if (IntegerBefore(doc_, &at, &gen) && IntegerBefore(doc_, &at, &num)) {
          trailers_.lastXRefStream = RepairTrailers::XRefStream{at, std::move(*dict)};
        } else {
          trailers_.lastXRefStream.reset();
        }
      }
    }
    if (end == npos) end = doc_.find("endstream", data);
    if (end == npos) end = doc_.size();
    regions_.push_back({data, end});
    scanned_ = std::max(end, s + 6);
  }

  std::string_view doc_;
  std::vector<Region> regions_;
  size_t scanned_ = 0;  // every region starting before this is known
  RepairTrailers trailers_;
};

// The last "n 0 obj" for n, at the document's start or after a byte that is no digit, outside
// streams: an incremental update redefines an object further on, so the last definition is the
// newest.
size_t FindObjectHeader(RepairScan& scan, std::string_view doc, int64_t objNum) {
  const std::string header = Sprintf("%d 0 obj", objNum);
  size_t found = npos;
  for (size_t p = scan.Find(header, 0); p != npos; p = scan.Find(header, p + 1)) {
    if (p == 0 || !lex::IsDigit(doc[p - 1])) found = p;
  }
  return found;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// --- Every object the raw bytes define. ---

const RepairIndex::Definition* RepairIndex::Find(int64_t num) {
  Scan();
  auto it = defs_.find(num);
  return it == defs_.end() ? nullptr : &it->second;
}

const std::map<int64_t, RepairIndex::Definition>& RepairIndex::All() {
  Scan();
  return defs_;
}

int64_t RepairIndex::Highest() {
  Scan();
  return defs_.empty() ? -1 : defs_.rbegin()->first;
}

bool RepairIndex::HoldsObjectStreams() {
  Scan();
  return objectStreams_;
}

const RepairTrailers& RepairIndex::Trailers() {
  Scan();
  return trailers_;
}

// One pass over the document, the first time anything is asked (copies of a context share
// the index, so the pass runs once under the flag).
void RepairIndex::Scan() {
  std::call_once(once_, [this] {
    RepairScan scan(doc_);
    for (size_t p = scan.Find("obj", 0); p != npos; p = scan.Find("obj", p + 3)) {
      if (p + 3 < doc_.size() && lex::IsRegular(doc_[p + 3])) continue;  // "object"
      size_t at = p;
      int64_t gen = 0, num = 0;
      if (!IntegerBefore(doc_, &at, &gen) || !IntegerBefore(doc_, &at, &num)) continue;
      if (num > maxObjectNumber_) continue;
      defs_[num] = {at, gen};
    }
    objectStreams_ = scan.Find("/ObjStm", 0) != npos;
    trailers_ = scan.TakeTrailers();
  });
}

std::optional<int64_t> NewestSectionOffset(std::string_view doc, size_t before,
                                           RepairIndex& repair) {
  std::optional<int64_t> best;
  for (size_t p = doc.rfind("xref", before); p != npos; p = p ? doc.rfind("xref", p - 1) : npos) {
    const bool startxref = p >= 5 && doc.substr(p - 5, 5) == "start";
    if (!startxref && (p == 0 || lex::IsWhite(doc[p - 1])) && p + 4 < doc.size() &&
        lex::IsWhite(doc[p + 4])) {
      best = static_cast<int64_t>(p);
      break;
    }
  }
  for (const auto& [num, def] : repair.All()) {
    if (def.offset < before && (!best || static_cast<int64_t>(def.offset) > *best)) {
      best = static_cast<int64_t>(def.offset);
    }
  }
  return best;
}

Result<StartXRef> findStartXRef(BytesView document) {
  const std::string_view doc = AsText(document);
  const size_t windowStart = doc.size() > 1024 ? doc.size() - 1024 : 0;
  const std::string_view window = doc.substr(windowStart);
  const size_t keyword = window.rfind("startxref");
  if (keyword == npos) return Fail("startxref not found");
  const std::string_view digits = LeadingDigits(TrimSpace(window.substr(keyword + 9)));
  if (digits.empty()) return Fail("no offset after startxref");
  auto offset = DigitsToInt(digits);
  if (!offset) return Wrap("invalid startxref offset", offset.error());
  return StartXRef{static_cast<int64_t>(windowStart + keyword), *offset};
}

Result<int64_t> extractIntValue(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == npos) return Fail(Sprintf("%s not found", key));
  const std::string_view digits = LeadingDigits(TrimLeftLine(text.substr(at + key.size(), 64)));
  if (digits.empty()) return Fail(Sprintf("no digits after %s", key));
  auto v = DigitsToInt(digits);
  if (!v) return Wrap(Sprintf("invalid number after %s", key), v.error());
  return v;
}

// The reference at the start of text by the rule of extractRefValue: three tokens, the third
// "R" (alone or before a delimiter). The message names what was found.
namespace {
std::optional<std::pair<std::string_view, std::string_view>> ReferenceTokens(
    std::string_view text) {
  const auto tokens = Fields(text, 3);
  if (tokens.size() < 3 || !IsReferenceTail(tokens[2])) return std::nullopt;
  return std::pair{tokens[0], tokens[1]};
}
}  // namespace

Result<Reference> extractRefValue(std::string_view text, std::string_view key) {
  const size_t at = text.find(key);
  if (at == npos) return Fail(Sprintf("%s not found", key));
  const std::string_view rest = TrimLeftLine(text.substr(at + key.size(), 64));
  const auto tokens = ReferenceTokens(rest);
  if (!tokens) {
    return Fail(Sprintf("expected indirect reference after %s, got: %s", key, rest.substr(0, 20)));
  }
  auto num = DigitsToInt(tokens->first);
  if (!num) return Wrap("invalid object number", num.error());
  return Reference{Sprintf("%s %s R", tokens->first, tokens->second), *num};
}

Result<std::string> findObject(BytesView document, int64_t objNum) {
  const std::string_view doc = AsText(document);
  RepairScan scan(doc);
  const size_t begin = FindObjectHeader(scan, doc, objNum);
  if (begin == npos) return Fail(Sprintf("object %d not found", objNum));
  const size_t end = scan.Find("endobj", begin);
  if (end == npos) return Fail(Sprintf("endobj not found for object %d", objNum));
  return std::string(doc.substr(begin, end + 6 - begin));
}

Result<Reference> findFirstPage(BytesView document, int64_t rootObjNum) {
  auto root = findObject(document, rootObjNum);
  if (!root) return Wrap("catalog /Pages", root.error());
  auto pagesRef = extractRefValue(*root, "/Pages");
  if (!pagesRef) return Wrap("catalog /Pages", pagesRef.error());
  auto pages = findObject(document, pagesRef->ObjNum);
  if (!pages) return Wrap("pages object", pages.error());
  const std::string_view text = *pages;
  const size_t kids = text.find("/Kids");
  if (kids == npos) return Fail("/Kids not found in Pages object");
  const size_t open = text.find('[', kids);
  if (open == npos) return Fail("[ not found after /Kids");
  const auto tokens = ReferenceTokens(TrimLeftLine(text.substr(open + 1, 64)));
  if (!tokens) return Fail("expected reference in /Kids array");
  auto num = DigitsToInt(tokens->first);
  if (!num) return Wrap("invalid page object number", num.error());
  return Reference{Sprintf("%s %s R", tokens->first, tokens->second), *num};
}

Result<Reference> findFirstPageFallback(BytesView document) {
  const std::string_view doc = AsText(document);
  RepairScan scan(doc);
  size_t nextObj = scan.Find(" 0 obj", 0);  // the first " 0 obj" not yet passed
  size_t lastObj = npos;                    // the last one before the current "/Type"
  size_t rejectedObj = npos;                // a " 0 obj" whose number did not read
  for (size_t at = scan.Find("/Type", 0); at != npos; at = scan.Find("/Type", at + 5)) {
    std::string window(doc.substr(at, 32));
    for (size_t p = window.find("/Type /Page"); p != npos; p = window.find("/Type /Page", p)) {
      window.replace(p, 11, "/Type/Page");
    }
    if (window.find("/Type/Page") == npos || window.find("/Type/Pages") != npos) continue;
    while (nextObj != npos && nextObj < at) {
      lastObj = nextObj;
      nextObj = scan.Find(" 0 obj", nextObj + 1);
    }
    // The number before one " 0 obj" is read once: many entries behind it must not make the
    // scan back over its line again each time.
    if (lastObj == npos || lastObj == 0 || lastObj == rejectedObj) continue;
    // The number runs back to the last LF; only digits and blanks can make an integer of it.
    size_t b = lastObj;
    while (b > 0 && doc[b - 1] != '\n' && (lex::IsDigit(doc[b - 1]) || IsSpace(doc[b - 1]))) --b;
    const std::string_view number = TrimSpace(doc.substr(b, lastObj - b));
    auto num = DigitsToInt(number);
    if ((b > 0 && doc[b - 1] != '\n') || !num) {
      rejectedObj = lastObj;
      continue;
    }
    return Reference{Sprintf("%d 0 R", *num), *num};
  }
  return Fail("no /Type /Page object found");
}

// --- The trailer as cross-reference repair reads it. ---

namespace {

// A /Size read from the text after its key: nullopt when the key is there but its value is no
// count of objects a document can have; the error when the key is absent.
Result<std::optional<int64_t>> SizeEntry(std::string_view text, const ReaderLimits& limits) {
  auto size = extractIntValue(text, "/Size");
  if (!size && text.find("/Size") == npos) return std::unexpected(size.error());
  if (!size || *size > limits.maxObjectNumber + 1) return std::optional<int64_t>();
  return std::optional<int64_t>(*size);
}

// /Size and /Root read from the text after a "trailer" keyword (prefix "trailer") or from the
// window at the startxref offset (prefix "xref stream"), each at its first occurrence.
Result<RepairedTrailer> EntriesIn(std::string_view text, std::string_view prefix,
                                  const ReaderLimits& limits) {
  auto size = SizeEntry(text, limits);
  if (!size) return Wrap(Sprintf("%s /Size", prefix), size.error());
  auto root = extractRefValue(text, "/Root");
  if (!root) return Wrap(Sprintf("%s /Root", prefix), root.error());
  return RepairedTrailer{*size, root->Text, root->ObjNum};
}

// The entries of the window at the startxref offset, for a document without "trailer".
Result<RepairedTrailer> XRefStreamWindow(std::string_view doc, int64_t xrefOffset,
                                         const ReaderLimits& limits) {
  if (xrefOffset < 0 || static_cast<uint64_t>(xrefOffset) >= doc.size()) {
    return Fail(Sprintf("xref offset %d beyond file size %d", xrefOffset, doc.size()));
  }
  return EntriesIn(doc.substr(static_cast<size_t>(xrefOffset), 4096), "xref stream", limits);
}

}  // namespace

RepairedTrailerText FindRepairedTrailer(BytesView document, int64_t xrefOffset, RepairIndex& repair,
                                        const ReaderLimits& limits) {
  const std::string_view doc = AsText(document);
  RepairedTrailerText out;
  const RepairTrailers& trailers = repair.Trailers();
  const size_t trailer = trailers.lastTrailer;
  out.entries = trailer == npos ? XRefStreamWindow(doc, xrefOffset, limits)
                                : EntriesIn(doc.substr(trailer), "trailer", limits);
  if (const auto& stream = trailers.lastXRefStream;
      stream && (trailer == npos || stream->offset > trailer || !out.entries)) {
    const std::string* sizeText = stream->dict.Get("/Size");
    const std::string* rootText = stream->dict.Get("/Root");
    const auto root = rootText ? ParseReference(*rootText) : std::nullopt;
    if (sizeText && root && root->Num >= 0) {
      int64_t size = 0;
      const bool possible =
          lex::ParseInt(*sizeText, &size) && size >= 0 && size <= limits.maxObjectNumber + 1;
      out.isStream = true;
      out.dict = stream->dict;
      out.entries = RepairedTrailer{possible ? std::optional<int64_t>(size) : std::nullopt,
                                    Sprintf("%d %d R", root->Num, root->Gen), root->Num};
      return out;
    }
  }
  out.isStream = trailer == npos;
  if (trailer != npos) {
    out.text = doc.substr(trailer + 7);
  } else if (xrefOffset >= 0 && static_cast<uint64_t>(xrefOffset) < doc.size()) {
    out.text = doc.substr(static_cast<size_t>(xrefOffset), 4096);
  }
  std::string_view dictText = out.text;
  if (out.isStream) {
    const size_t obj = dictText.find("obj");
    dictText.remove_prefix(obj == npos ? dictText.size() : obj + 3);
  }
  if (auto dict = ParseDictionary(dictText, limits.maxDepth)) out.dict = std::move(*dict);
  return out;
}

// --- Which definition the reader takes. ---

DefinitionSource ChooseDefinition(const DefinitionFacts& facts) {
  const DefinitionSource scan =
      facts.scanDefines ? DefinitionSource::kScan : DefinitionSource::kNone;
  if (!facts.chain) return scan;
  switch (facts.entry) {
    case IndexEntry::kInUse:
      return facts.entryHoldsObject ? DefinitionSource::kTable : scan;
    case IndexEntry::kCompressed:
      return DefinitionSource::kObjectStream;
    case IndexEntry::kFree:
      return DefinitionSource::kNone;
    case IndexEntry::kUnset:
      break;
  }
  return facts.belowSize ? scan : DefinitionSource::kNone;
}

bool ScanDecides(const DefinitionFacts& facts) {
  DefinitionFacts with = facts, without = facts;
  with.scanDefines = true;
  without.scanDefines = false;
  return ChooseDefinition(with) != ChooseDefinition(without);
}

}  // namespace orvane::pades
