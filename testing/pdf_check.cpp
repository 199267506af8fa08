/*
 * Checks signed PDFs the way outside tools see them, for tests. Most helpers write the bytes as
 * doc.pdf in a fresh TempDir, run pdfsig, qpdf or headless Chromium with pdf.js on that file, and
 * turn the tool's output into values or gtest AssertionResults. EmbeddedSignatures reads the
 * /ByteRange entries and the /Contents DER straight from the bytes. The CMS helpers use OpenSSL to
 * pull out the single SignerInfo's timestamp token and signature value. IndependentlyVerified
 * chains these checks and returns the first failure.
 */
#include "testing/pdf_check.h"

#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "testing/process.h"
#include "testing/signature_check.h"
#include "testing/temp_dir.h"
#include "testing/tsa_server.h"

#ifndef ORVANE_PDF_CORPUS_DIR
#error "ORVANE_PDF_CORPUS_DIR must name testing/pdf"
#endif

namespace orvane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AssertionFailure;
using ::testing::AssertionResult;
using ::testing::AssertionSuccess;

constexpr const char* kPdfJs = "/usr/share/javascript/pdf/build/pdf.js";
constexpr const char* kPdfJsWorker = "/usr/share/javascript/pdf/build/pdf.worker.js";

// The first Chromium binary found at the two usual paths, or an empty string. PdfJsAvailable reads
// the empty string as not installed.
std::string Chromium() {
  for (const char* p : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (fs::exists(p)) return p;
  }
  return {};
}

// The document in a fresh folder, as "doc.pdf".
fs::path WriteDocument(const TempDir& dir, BytesView pdf) {
  fs::path file = dir / "doc.pdf";
  WriteTestFile(file, std::string(AsText(pdf)));
  return file;
}

// Strips spaces and tabs at both ends and a trailing carriage return, so lines of output ending in
// CRLF compare as their bare text.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// The value after "- <key>:" on a pdfsig line, when the line has that key.
std::optional<std::string_view> Field(std::string_view line, std::string_view key) {
  // For example, "  - Signature Type: ETSI.CAdES.detached" with key "Signature Type" gives
  // "ETSI.CAdES.detached". The colon must follow the key directly, so a line such as "- Signature
  // Type Foo: x" does not match that key.
  line = Trim(line);
  if (!line.starts_with("- ")) return std::nullopt;
  line.remove_prefix(2);
  if (!line.starts_with(key) || line.size() <= key.size() || line[key.size()] != ':') {
    return std::nullopt;
  }
  return Trim(line.substr(key.size() + 1));
}

// The DER length of the value at the start of der (tag, length, contents), or 0.
size_t DerLength(BytesView der) {
  // Short form: the second byte is the length itself. Long form (high bit set): its low 7 bits
  // count the big-endian length bytes that follow, and only 1 to 4 are accepted. Example: 30 82 01
  // F4 gives n = 2, len = 0x01F4 = 500 and header 4, so the result is 504. Indefinite length
  // (0x80) gives 0.
  if (der.size() < 2) return 0;
  size_t len = der[1];
  size_t header = 2;
  if (len & 0x80) {
    size_t n = len & 0x7f;
    if (n == 0 || n > 4 || der.size() < 2 + n) return 0;
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | der[2 + i];
    header += n;
  }
  // The whole value must lie inside der. Bytes after it are left for the caller to judge.
  return header + len <= der.size() ? header + len : 0;
}

// Reads one integer after spaces and line breaks and advances text past it, so repeated calls walk
// through a ByteRange array. On failure text is left unchanged, and the error quotes up to 20
// characters from where the number was expected.
Result<int64_t> ParseInt(std::string_view& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\n' || text[i] == '\r')) ++i;
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value);
  if (ec != std::errc())
    return Fail("ByteRange: a number expected at: " +
                std::string(text.substr(i, std::min<size_t>(20, text.size() - i))));
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return value;
}

// A parsed CMS and its one SignerInfo. signer is a get0 pointer into cms and is valid only as long
// as cms lives.
struct ParsedCms {
  base::CmsPtr cms;
  CMS_SignerInfo* signer = nullptr;
};

// Decodes DER into a CMS ContentInfo and requires exactly one SignerInfo, because the helpers
// below read a single signer.
Result<ParsedCms> ParseCms(BytesView der) {
  const unsigned char* p = der.data();
  ParsedCms out{base::CmsPtr(d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(der.size())))};
  if (!out.cms) return Fail("the CMS cannot be parsed");
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(out.cms.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return Fail("the CMS must have one SignerInfo");
  out.signer = sk_CMS_SignerInfo_value(signers, 0);
  return out;
}

}  // namespace

// Reads a file from the PDF corpus directory fixed at build time. Anything that is not a regular
// file, whether missing or a directory, is an error rather than empty bytes.
Result<Bytes> CorpusFile(std::string_view name) {
  fs::path path = fs::path(ORVANE_PDF_CORPUS_DIR) / std::string(name);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Fail("cannot read corpus file " + path.string());
  std::string text = ReadTestFile(path);
  return Bytes(text.begin(), text.end());
}

// Builds one PdfsigSignature per "Signature #" heading and fills it from the "- key: value" lines
// that follow, up to the next heading. The "no signatures" text is checked before the exit status,
// so such a document gives an empty list even when pdfsig exits nonzero.
Result<std::vector<PdfsigSignature>> Pdfsig(BytesView pdf) {
  TempDir dir;
  fs::path file = WriteDocument(dir, pdf);
  ProgramOutput run = RunForOutput({"pdfsig", file.string()}, dir.path());
  std::vector<PdfsigSignature> out;
  if (run.output.find("does not contain any signatures") != std::string::npos) return out;
  if (run.status != 0) return Fail("pdfsig failed: " + run.output);
  std::string_view text = run.output;
  while (!text.empty()) {
    size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (line.starts_with("Signature #")) {
      out.emplace_back();
      continue;
    }
    // Lines before the first heading belong to no signature.
    if (out.empty()) continue;
    PdfsigSignature& sig = out.back();
    if (auto v = Field(line, "Signature Field Name")) {
      sig.fieldName = *v;
    } else if (auto v = Field(line, "Signer Certificate Common Name")) {
      sig.commonName = *v;
      sig.isSigned = true;
    } else if (auto v = Field(line, "Signature Type")) {
      sig.signatureType = *v;
    } else if (auto v = Field(line, "Signing Hash Algorithm")) {
      sig.hashAlgorithm = *v;
    } else if (auto v = Field(line, "Signature Validation")) {
      sig.validation = *v;
      sig.isSigned = true;
    } else if (Trim(line) == "- Total document signed") {
      sig.totalDocumentSigned = true;
    }
  }
  return out;
}

// Passes when every signed field is Valid() with type ETSI.CAdES.detached, the signers' common
// names equal signers in document order, and the last signed field covers the whole document.
// Unsigned fields appear in the report but neither fail the check nor count as signers.
AssertionResult PdfsigValid(BytesView pdf, const std::vector<std::string>& signers) {
  auto list = Pdfsig(pdf);
  if (!list) return AssertionFailure() << list.error().Message();
  std::vector<std::string> names;
  std::string report;
  bool ok = true;
  const PdfsigSignature* last = nullptr;
  for (const PdfsigSignature& sig : *list) {
    report += "\n  field " + sig.fieldName + ": ";
    if (!sig.isSigned) {
      report += "not signed";
      continue;
    }
    // last tracks only signed fields, so a trailing empty field does not hide the whole-document
    // check.
    last = &sig;
    names.push_back(sig.commonName);
    report += sig.commonName + ", " + sig.signatureType + ", " + sig.validation;
    if (!sig.Valid() || sig.signatureType != "ETSI.CAdES.detached") ok = false;
  }
  // Order matters: the same signers listed in another order fail.
  if (names != signers) ok = false;
  // With no signed field at all, last stays null, and only the name comparison can fail.
  if (last != nullptr && !last->totalDocumentSigned) {
    ok = false;
    report += "\n  the last signature does not cover the whole document";
  }
  if (ok) return AssertionSuccess();
  std::string expected;
  for (const auto& s : signers) expected += " [" + s + "]";
  return AssertionFailure() << "pdfsig, expected valid signatures by" << expected << ":" << report;
}

// Clean means qpdf exits 0 and its output contains neither WARNING nor ERROR anywhere. The whole
// output goes into the failure message.
AssertionResult QpdfCheckClean(BytesView pdf) {
  TempDir dir;
  fs::path file = WriteDocument(dir, pdf);
  ProgramOutput run = RunForOutput({"qpdf", "--check", file.string()}, dir.path());
  if (run.status == 0 && run.output.find("WARNING") == std::string::npos &&
      run.output.find("ERROR") == std::string::npos) {
    return AssertionSuccess();
  }
  return AssertionFailure() << "qpdf --check exited " << run.status << ":\n" << run.output;
}

// Accepts status 0 or 3 (qpdf's status for warnings only) as long as no ERROR appears. Returns the
// warnings in a form that compares equal between runs: each line from its "WARNING: " onward, with
// the temporary path replaced by doc.pdf and byte offsets removed.
Result<std::vector<std::string>> QpdfCheckWarnings(BytesView pdf) {
  TempDir dir;
  fs::path file = WriteDocument(dir, pdf);
  ProgramOutput run = RunForOutput({"qpdf", "--check", file.string()}, dir.path());
  if ((run.status != 0 && run.status != 3) || run.output.find("ERROR") != std::string::npos) {
    return Fail(fmt::format("qpdf --check exited {}:\n{}", run.status, run.output));
  }
  std::vector<std::string> out;
  std::string_view rest = run.output;
  while (!rest.empty()) {
    // find gives npos on a last line without a newline, and min clamps it to the rest's size.
    const size_t end = std::min(rest.find('\n'), rest.size());
    std::string line(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const size_t warning = line.find("WARNING: ");
    if (warning == std::string::npos) continue;
    line.erase(0, warning);
    // The folder is a fresh one each time.
    if (const size_t at = line.find(file.string()); at != std::string::npos) {
      line.replace(at, file.string().size(), file.filename().string());
    }
    // "(object 3 0, offset 370)" -> "(object 3 0)", "(offset 370)" -> "".
    for (const std::string_view mark : {", offset ", " (offset "}) {
      const size_t at = line.find(mark);
      if (at == std::string::npos) continue;
      const size_t close = line.find(')', at);
      if (close == std::string::npos) continue;
      // With ", offset " the cut stops before the ')' that still closes the object's parentheses.
      // With " (offset " the ')' goes too. Only the first occurrence of each mark is removed.
      line.erase(at, mark.starts_with(",") ? close - at : close + 1 - at);
    }
    out.push_back(std::move(line));
  }
  return out;
}

// pdf.js needs both the library and its worker at their fixed paths, plus a Chromium to run them.
bool PdfJsAvailable() {
  return fs::exists(kPdfJs) && fs::exists(kPdfJsWorker) && !Chromium().empty();
}

// Loads all documents into one headless Chromium page, read back from the dumped DOM. For each
// document, pdf.js logs the page count, the first page's annotations and the number of drawing
// operations on page one, not counting annotation markers. A document pdf.js cannot open gives a
// view with error set rather than a failure. The call fails only when the browser or the page does
// not finish.
Result<std::vector<PdfJsView>> PdfJs(const std::vector<BytesView>& pdfs) {
  if (!PdfJsAvailable()) return Fail("pdf.js or chromium is not installed");
  TempDir dir;
  std::string docs;
  // Each document goes into the page as a Base64 JavaScript string literal. The Base64 alphabet
  // has no quotes or backslashes, so no escaping is needed.
  for (BytesView pdf : pdfs) docs += "\"" + base::Base64Encode(pdf) + "\",\n";
  // The documents one after the other, a line of JSON each in <pre id="log">, then "done"; the
  // scripts (and the documents in them) leave the page first, so the DOM dumped stays small.
  const std::string page = fmt::format(
      R"(<!doctype html><html><head><meta charset="utf-8">
<script src="file://{}"></script>
<script src="file://{}"></script>
</head><body><pre id="log"></pre><script id="docs">
const docs = [
{}];
const log = document.getElementById('log');
function say(value) {{ log.textContent += JSON.stringify(value) + '\n'; }}
(async () => {{
  for (const doc64 of docs) {{
    try {{
      const data = Uint8Array.from(atob(doc64), c => c.charCodeAt(0));
      const doc = await pdfjsLib.getDocument(
          {{data, isEvalSupported: false, stopAtErrors: false}}).promise;
      const first = await doc.getPage(1);
      const annotations = (await first.getAnnotations()).map(
          a => a.subtype + (a.fieldName ? ':' + a.fieldName : ''));
      const OPS = pdfjsLib.OPS;
      const markers = new Set([OPS.beginAnnotations, OPS.endAnnotations, OPS.beginAnnotation,
                               OPS.endAnnotation].filter(op => op !== undefined));
      const operations = (await first.getOperatorList()).fnArray.filter(
          op => !markers.has(op)).length;
      say({{pages: doc.numPages, annotations, operations}});
      await doc.destroy();
    }} catch (e) {{ say({{error: String(e)}}); }}
  }}
  document.querySelectorAll('script').forEach(s => s.remove());
  log.textContent += 'done\n';
}})();
</script></body></html>
)",
      kPdfJs, kPdfJsWorker, docs);
  WriteTestFile(dir / "page.html", page);
  // The profile directory and HOME both point into the temp folder, so each run starts from an
  // empty profile. Stdout, which --dump-dom fills with the final DOM, goes to dom.html.
  Process browser(
      {.binary = Chromium(),
       .args = {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--user-data-dir=" + (dir / "profile").string(), "--allow-file-access-from-files",
                // Virtual time waits while the page works: the DOM is dumped once
                // the last document is read.
                "--virtual-time-budget=120000", "--dump-dom",
                "file://" + (dir / "page.html").string()},
       .workDir = dir.path(),
       .stdoutPath = dir / "dom.html",
       .stderrPath = dir / "chromium.err",
       .env = {{"HOME", dir.path().string()}}});
  if (!browser.Started()) return Fail("cannot start chromium: " + browser.StartError());
  // The three-minute real-time limit exceeds the 120-second virtual budget. A browser still
  // running after it is killed with signal 9, and the call fails.
  if (!browser.Wait(std::chrono::milliseconds(180'000))) {
    browser.Kill(9);
    return Fail("chromium did not finish reading the documents");
  }
  std::string dom = browser.Stdout();
  constexpr std::string_view kLog = "<pre id=\"log\">";
  const size_t open = dom.find(kLog);
  const size_t close = dom.find("</pre>", open);
  // The log must exist and its "done" line must come before </pre>; a missing "done" gives npos,
  // which is also greater than close. Otherwise the script stopped early or never ran, and the
  // start of the DOM and of stderr go into the message.
  if (open == std::string::npos || close == std::string::npos || dom.find("done\n", open) > close) {
    return Fail("pdf.js did not finish: " + dom.substr(0, 2000) + "\n" +
                browser.Stderr().substr(0, 2000));
  }
  std::string log = dom.substr(open + kLog.size(), close - open - kLog.size());
  // The text as the DOM dump escapes it.
  for (const auto& [escaped, plain] :
       {std::pair<std::string, std::string>{"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}}) {
    // The search resumes just past the replacement, and &amp; is decoded last. So "&amp;lt;"
    // becomes "&lt;" and is not decoded a second time.
    for (size_t at = log.find(escaped); at != std::string::npos; at = log.find(escaped, at + 1))
      log.replace(at, escaped.size(), plain);
  }
  std::vector<PdfJsView> out;
  std::string_view rest = log;
  // One JSON object per line until "done". Missing keys fall back to empty or zero, so an error
  // line gives pages 0 with only error set.
  while (!rest.empty() && !rest.starts_with("done\n")) {
    const size_t end = rest.find('\n');
    nlohmann::json line = nlohmann::json::parse(rest.substr(0, end), nullptr, false);
    rest.remove_prefix(end + 1);
    if (line.is_discarded()) return Fail("pdf.js: a line that is not JSON in " + log);
    PdfJsView view;
    view.error = line.value("error", "");
    view.pages = line.value("pages", 0);
    view.annotations = line.value("annotations", std::vector<std::string>{});
    view.operations = line.value("operations", size_t{0});
    out.push_back(std::move(view));
  }
  // Exactly one line per input document is required, so a skipped document cannot shift the views
  // out of line with their inputs.
  if (out.size() != pdfs.size()) {
    return Fail(fmt::format("pdf.js read {} of {} documents", out.size(), pdfs.size()));
  }
  return out;
}

// Returns an object's value as JSON text from qpdf's JSON v2 output, where objects sit under their
// keys in the second element of the "qpdf" array. The name "trailer" is passed through as is.
Result<std::string> QpdfObject(BytesView pdf, std::string_view object) {
  TempDir dir;
  fs::path file = WriteDocument(dir, pdf);
  // qpdf names an object "obj:12 0 R" in its JSON and takes "12 0 R" on the command line.
  std::string key = object == "trailer" ? "trailer" : "obj:" + std::string(object);
  ProgramOutput run = RunForOutput({"qpdf", "--no-warn", "--json=2", "--json-key=qpdf",
                                    "--json-object=" + std::string(object), file.string()},
                                   dir.path());
  // Status 3 means qpdf finished with warnings. --no-warn keeps those warnings out of the output
  // so it parses as JSON.
  if (run.status != 0 && run.status != 3) return Fail("qpdf --json failed: " + run.output);
  nlohmann::json json = nlohmann::json::parse(run.output, nullptr, false);
  if (json.is_discarded() || !json.contains("qpdf") || json["qpdf"].size() < 2) {
    return Fail("qpdf --json gave no objects: " + run.output);
  }
  const nlohmann::json& objects = json["qpdf"][1];
  if (!objects.contains(key) || !objects[key].contains("value")) {
    return Fail("qpdf --json: no object " + std::string(object) + ": " + run.output);
  }
  // References inside the value stay as strings such as "5 0 R", which callers can pass back in as
  // object names.
  return objects[key]["value"].dump();
}

// Each entry's value is kept as its JSON text, so a string value keeps its quotes, and callers
// parse it again to use it. The parse here needs no error check, because QpdfObject's text came
// from dump.
Result<std::map<std::string, std::string>> QpdfDictionary(BytesView pdf, std::string_view object) {
  auto text = QpdfObject(pdf, object);
  if (!text) return std::unexpected(text.error());
  nlohmann::json value = nlohmann::json::parse(*text);
  if (!value.is_object()) return Fail("qpdf: " + std::string(object) + " is not a dictionary");
  std::map<std::string, std::string> out;
  for (const auto& [name, entry] : value.items()) out[name] = entry.dump();
  return out;
}

// Follows the trailer's /Root reference to the catalog dictionary, which takes two qpdf runs on
// the trailer plus two for the catalog. A /Root that is not a reference string fails.
Result<std::map<std::string, std::string>> QpdfCatalog(BytesView pdf) {
  auto trailer = QpdfDictionary(pdf, "trailer");
  if (!trailer) return std::unexpected(trailer.error());
  auto root = trailer->find("/Root");
  if (root == trailer->end()) return Fail("qpdf: the trailer has no /Root");
  nlohmann::json ref = nlohmann::json::parse(root->second, nullptr, false);
  if (!ref.is_string()) return Fail("qpdf: /Root is not a reference: " + root->second);
  return QpdfDictionary(pdf, ref.get<std::string>());
}

// Returns the page's object reference from qpdf's pages list; index 0 is the first page. The
// result is an empty string when the entry has no object key, and an index past the last page is
// an error.
Result<std::string> QpdfPage(BytesView pdf, size_t index) {
  TempDir dir;
  fs::path file = WriteDocument(dir, pdf);
  ProgramOutput run = RunForOutput(
      {"qpdf", "--no-warn", "--json=2", "--json-key=pages", file.string()}, dir.path());
  if (run.status != 0 && run.status != 3) return Fail("qpdf --json failed: " + run.output);
  nlohmann::json json = nlohmann::json::parse(run.output, nullptr, false);
  if (json.is_discarded() || !json.contains("pages") || json["pages"].size() <= index) {
    return Fail("qpdf --json: no page " + std::to_string(index + 1) + ": " + run.output);
  }
  return json["pages"][index].value("object", "");
}

// Lists the /Annots entries of one page, each as a reference string or, for a direct dictionary,
// its JSON text. A page without /Annots gives an empty list. An /Annots array held in its own
// object is fetched with another qpdf call.
Result<std::vector<std::string>> QpdfPageAnnotations(BytesView pdf, size_t index) {
  auto page = QpdfPage(pdf, index);
  if (!page) return std::unexpected(page.error());
  auto dict = QpdfDictionary(pdf, *page);
  if (!dict) return std::unexpected(dict.error());
  std::vector<std::string> out;
  auto annots = dict->find("/Annots");
  if (annots == dict->end()) return out;
  nlohmann::json value = nlohmann::json::parse(annots->second);
  if (value.is_string()) {  // an indirect array
    auto array = QpdfObject(pdf, value.get<std::string>());
    if (!array) return std::unexpected(array.error());
    value = nlohmann::json::parse(*array);
  }
  if (!value.is_array()) return Fail("qpdf: /Annots of " + *page + " is not an array");
  for (const auto& ref : value)
    out.push_back(ref.is_string() ? ref.get<std::string>() : ref.dump());
  return out;
}

// Returns one PdfFormField per AcroForm field qpdf reports, with its full name, field type and
// 1-based page number. A document without fields gives an empty list, and missing values become
// empty or 0.
Result<std::vector<PdfFormField>> QpdfFormFields(BytesView pdf) {
  TempDir dir;
  fs::path file = WriteDocument(dir, pdf);
  ProgramOutput run = RunForOutput(
      {"qpdf", "--no-warn", "--json=2", "--json-key=acroform", file.string()}, dir.path());
  if (run.status != 0 && run.status != 3) return Fail("qpdf --json failed: " + run.output);
  nlohmann::json json = nlohmann::json::parse(run.output, nullptr, false);
  if (json.is_discarded() || !json.contains("acroform")) {
    return Fail("qpdf --json gave no form: " + run.output);
  }
  std::vector<PdfFormField> out;
  for (const auto& field : json["acroform"].value("fields", nlohmann::json::array())) {
    out.push_back({field.value("fullname", ""), field.value("fieldtype", ""),
                   field.value("pageposfrom1", 0)});
  }
  return out;
}

// Concatenates the two signed spans [a, a+b) and [c, c+d), which leave out the /Contents hole
// between them. The spans are used as EmbeddedSignatures checked them against the file.
Bytes EmbeddedSignature::SignedContent(BytesView pdf) const {
  const auto& [a, b, c, d] = byteRange;
  Bytes out(pdf.begin() + a, pdf.begin() + a + b);
  out.insert(out.end(), pdf.begin() + c, pdf.begin() + c + d);
  return out;
}

// Returns the file as it stood when this signature was made: every byte up to the end of its
// second span.
BytesView EmbeddedSignature::Revision(BytesView pdf) const {
  return pdf.first(static_cast<size_t>(byteRange[2] + byteRange[3]));
}

// Scans the raw bytes for every /ByteRange key followed by '[', reads its four numbers and decodes
// the hex /Contents string in the gap between the spans. A key not followed by '[' is skipped. An
// entry with zeros after its first number is skipped as an unfilled placeholder. Any other entry
// must start at 0, leave a gap of at least two bytes and end within the file, or the whole scan
// fails.
Result<std::vector<EmbeddedSignature>> EmbeddedSignatures(BytesView pdf) {
  std::string_view text = AsText(pdf);
  std::vector<EmbeddedSignature> out;
  constexpr std::string_view kKey = "/ByteRange";
  for (size_t at = text.find(kKey); at != std::string_view::npos; at = text.find(kKey, at + 1)) {
    std::string_view rest = text.substr(at + kKey.size());
    size_t open = rest.find_first_not_of(" \r\n");
    if (open == std::string_view::npos || rest[open] != '[') continue;
    rest.remove_prefix(open + 1);
    EmbeddedSignature sig;
    for (int64_t& v : sig.byteRange) {
      auto n = ParseInt(rest);
      if (!n) return std::unexpected(n.error());
      v = *n;
    }
    const auto& [a, b, c, d] = sig.byteRange;
    if (b == 0 && c == 0 && d == 0) continue;  // a placeholder, never filled
    auto size = static_cast<int64_t>(pdf.size());
    if (a != 0 || b <= 0 || c < a + b + 2 || d < 0 || c + d > size) {
      return Fail(
          fmt::format("ByteRange [{} {} {} {}] does not fit a file of {} bytes", a, b, c, d, size));
    }
    // The gap is exactly the /Contents string with its angle brackets. For example, [0 840 16226
    // 7000] gives a hole from byte 840 to 16225, 15386 bytes long, of which 15384 are hex digits.
    std::string_view hole = text.substr(static_cast<size_t>(b), static_cast<size_t>(c - b));
    if (hole.front() != '<' || hole.back() != '>') {
      return Fail("the ByteRange hole is not a hexadecimal string: starts with " +
                  std::string(hole.substr(0, 8)));
    }
    auto der = base::HexDecode(hole.substr(1, hole.size() - 2));
    if (!der) return Fail("the /Contents digits are not hexadecimal: " + der.error().Message());
    // The container is padded with zeros after the CMS. The DER length tells where the CMS ends,
    // and only zero bytes may follow it.
    size_t length = DerLength(*der);
    if (length == 0) return Fail("/Contents holds no DER value");
    if (std::any_of(der->begin() + static_cast<std::ptrdiff_t>(length), der->end(),
                    [](uint8_t x) { return x != 0; })) {
      return Fail("/Contents has bytes other than zero padding after its DER value");
    }
    der->resize(length);
    sig.cms = std::move(*der);
    out.push_back(std::move(sig));
  }
  return out;
}

// Verifies the CMS over the bytes the ByteRange covers, given as detached content, with the PEM
// chain as trust. OpenSSL's output becomes the failure message.
AssertionResult OpensslCmsVerifies(BytesView pdf, const EmbeddedSignature& signature,
                                   const std::string& chainPem) {
  const Bytes content = signature.SignedContent(pdf);
  CmsVerdict verdict = OpensslCmsVerify({.signature = signature.cms,
                                         .detachedContent = content,
                                         .trust = CmsVerifyCall::Trust::kChain,
                                         .caPem = chainPem});
  if (verdict.ok) return AssertionSuccess();
  return AssertionFailure() << verdict.output;
}

// Looks up the signature timestamp attribute among the single signer's unsigned attributes by its
// OID and returns its value as DER. nullopt means there is no timestamp. An attribute with other
// than one value is an error.
Result<std::optional<Bytes>> SignatureTimestampToken(BytesView cms) {
  auto parsed = ParseCms(cms);
  if (!parsed) return std::unexpected(parsed.error());
  base::Asn1ObjectPtr oid(OBJ_txt2obj("1.2.840.113549.1.9.16.2.14", 1));
  int idx = CMS_unsigned_get_attr_by_OBJ(parsed->signer, oid.get(), -1);
  if (idx < 0) return std::optional<Bytes>();
  X509_ATTRIBUTE* attr = CMS_unsigned_get_attr(parsed->signer, idx);
  if (X509_ATTRIBUTE_count(attr) != 1) return Fail("the timestamp attribute must have one value");
  auto der = base::I2d(i2d_ASN1_TYPE, X509_ATTRIBUTE_get0_type(attr, 0), "encode timestamp token");
  if (!der) return std::unexpected(der.error());
  return std::optional<Bytes>(std::move(*der));
}

// Returns the SignerInfo's raw signature bytes, which OpensslTsVerify checks the timestamp token
// against. The get0 pointer belongs to the parsed CMS, so the bytes are copied before that CMS is
// freed.
Result<Bytes> SignerSignatureValue(BytesView cms) {
  auto parsed = ParseCms(cms);
  if (!parsed) return std::unexpected(parsed.error());
  ASN1_OCTET_STRING* sig = CMS_SignerInfo_get0_signature(parsed->signer);
  return Bytes(sig->data, sig->data + sig->length);
}

// Fails when the token is missing or cannot be read. Otherwise OpensslTsVerify checks the token
// against the signature value and the TSA chain given.
AssertionResult SignatureTimestampVerifies(BytesView cms, const std::string& tsaChainPem) {
  auto token = SignatureTimestampToken(cms);
  if (!token) return AssertionFailure() << token.error().Message();
  if (!token->has_value()) return AssertionFailure() << "the SignerInfo has no signature timestamp";
  auto value = SignerSignatureValue(cms);
  if (!value) return AssertionFailure() << value.error().Message();
  OpensslVerdict verdict = OpensslTsVerify(**token, *value, tsaChainPem);
  if (verdict.ok) return AssertionSuccess();
  return AssertionFailure() << "openssl ts -verify:\n" << verdict.output;
}

// Only the last signature is verified with OpenSSL and checked for a timestamp; earlier ones rest
// on pdfsig's verdict. An expectation without tsaChainPem requires that the last signature carry
// no timestamp.
AssertionResult IndependentlyVerified(BytesView pdf, const SignedPdfExpectation& expectation) {
  if (auto r = QpdfCheckClean(pdf); !r) return r;
  if (auto r = PdfsigValid(pdf, expectation.signers); !r) return r;
  auto signatures = EmbeddedSignatures(pdf);
  if (!signatures) return AssertionFailure() << signatures.error().Message();
  if (signatures->size() != expectation.signers.size()) {
    return AssertionFailure() << signatures->size() << " filled /ByteRange entries for "
                              << expectation.signers.size() << " signatures";
  }
  // Reached only when signers is empty, since the counts matched. A document needs at least one
  // signature to pass.
  if (signatures->empty()) return AssertionFailure() << "no signature";
  const EmbeddedSignature& last = signatures->back();
  // The last ByteRange must end at the file's last byte, so nothing was appended after the last
  // signature. For example, [0 840 16226 7000] fits only a 23226-byte file.
  if (last.byteRange[2] + last.byteRange[3] != static_cast<int64_t>(pdf.size())) {
    return AssertionFailure() << "the last ByteRange ends before the end of the file";
  }
  if (auto r = OpensslCmsVerifies(pdf, last, expectation.chainPem); !r) return r;
  auto token = SignatureTimestampToken(last.cms);
  if (!token) return AssertionFailure() << token.error().Message();
  if (!expectation.tsaChainPem) {
    if (token->has_value()) return AssertionFailure() << "a signature timestamp was not expected";
    return AssertionSuccess();
  }
  return SignatureTimestampVerifies(last.cms, *expectation.tsaChainPem);
}

}  // namespace orvane::testing
