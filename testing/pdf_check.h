#pragma once
// Independent checks of signed PDF documents, for tests: poppler's `pdfsig`, `qpdf --check`
// and its JSON view, `openssl cms -verify` over the byte ranges of a signature, and
// `openssl ts -verify` over the signature timestamp of its SignerInfo. Each writes the document
// to a temporary folder of its own and runs the program there; the AssertionResults carry the
// program's output when they fail, so EXPECT_TRUE(...) explains itself.
//
// The corpus of real PDF files (testing/pdf/) is read with CorpusFile.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/bytes.h"
#include "internal/base/error.h"

namespace orvane::testing {

// A file of testing/pdf/, e.g. "sample.pdf". Error: "cannot read corpus file <path>".
Result<Bytes> CorpusFile(std::string_view name);

// One signature field as `pdfsig` lists it, in the document's order.
struct PdfsigSignature {
  std::string fieldName;
  bool isSigned = false;  // false for a field pdfsig reports "not signed"
  std::string commonName;
  std::string signatureType;  // "ETSI.CAdES.detached"
  std::string hashAlgorithm;  // "SHA-256"
  // The "Signature Validation:" text: "Signature is Valid.", "Digest Mismatch.", ...
  std::string validation;
  bool totalDocumentSigned = false;  // the ranges cover the whole file
  bool Valid() const { return validation == "Signature is Valid."; }
};
// `pdfsig` over the document (it exits 0 whatever the verdict, so its text is read). A
// document without signature fields gives an empty list.
Result<std::vector<PdfsigSignature>> Pdfsig(BytesView pdf);
// Every signed field valid, its signature of subfilter ETSI.CAdES.detached, the signers'
// common names those given (in order), and the last one covering the whole file. Fields
// without a signature are allowed.
::testing::AssertionResult PdfsigValid(BytesView pdf, const std::vector<std::string>& signers);

// `qpdf --check` exits 0 and reports neither a warning nor an error.
::testing::AssertionResult QpdfCheckClean(BytesView pdf);
// The warnings `qpdf --check` gives (it exits 0 or 3 and reports no error), each without the
// offset it names ("WARNING: doc.pdf (object 3 0): unknown token ..."), in its order: a document
// qpdf reads with warnings and the same document updated can be compared.
Result<std::vector<std::string>> QpdfCheckWarnings(BytesView pdf);

// The JSON views below leave qpdf's warnings out (a damaged document is read as qpdf repairs
// it); QpdfCheckClean is what reports them.
//
// An object's value as qpdf reads it (the newest definition), in qpdf's JSON: object is
// "trailer" or a reference such as "12 0 R".
Result<std::string> QpdfObject(BytesView pdf, std::string_view object);
// The top-level entries of a dictionary as qpdf reads the document (the newest definitions):
// object is "trailer" or a reference such as "12 0 R"; values are qpdf's JSON text (for
// example "\"1 0 R\"" for a reference, "\"/Sig\"" for a name).
Result<std::map<std::string, std::string>> QpdfDictionary(BytesView pdf, std::string_view object);
// The catalog's entries: QpdfDictionary of the trailer's /Root.
Result<std::map<std::string, std::string>> QpdfCatalog(BytesView pdf);
// The reference of page index (0 for the first) in qpdf's page order, e.g. "3 0 R".
Result<std::string> QpdfPage(BytesView pdf, size_t index);
// The annotation references of page index (0 for the first) in qpdf's page order, an
// indirect /Annots array read through.
Result<std::vector<std::string>> QpdfPageAnnotations(BytesView pdf, size_t index);

// A form field as qpdf finds it (qpdf --json-key=acroform): the page its widget is on comes
// from the pages' /Annots, so pagePos is 0 for a widget no page lists.
struct PdfFormField {
  std::string fullName;
  std::string fieldType;  // "/Sig", "/Tx", ...
  int pagePos = 0;        // 1 for the first page
};
Result<std::vector<PdfFormField>> QpdfFormFields(BytesView pdf);

// What pdf.js reads of a document, in headless chromium (the Debian packages libjs-pdf and
// chromium): its page count, the first page's annotations ("Link", "Widget:Signature1" for a
// field's widget with the field's name) and the number of drawing operations of the first page
// (its content and the annotations' appearances, without the operations that only mark where
// annotations begin and end). error is pdf.js's message where it could not read the document,
// and then the rest is empty.
struct PdfJsView {
  std::string error;
  int pages = 0;
  std::vector<std::string> annotations;
  size_t operations = 0;
};
// Whether chromium and pdf.js are installed.
bool PdfJsAvailable();
// pdf.js over each document, all in one page of one chromium run. Error when chromium cannot
// run or the page does not finish.
Result<std::vector<PdfJsView>> PdfJs(const std::vector<BytesView>& pdfs);

// A signature of the document as its bytes show it: every "/ByteRange [a b c d]" with
// non-zero numbers, in file order; the hole [a+b, c) is the /Contents string "<...>", whose
// digits are the CMS padded with zeros (cut to the DER length).
struct EmbeddedSignature {
  std::array<int64_t, 4> byteRange{};
  Bytes cms;
  // The two ranges concatenated: what the signature signs.
  Bytes SignedContent(BytesView pdf) const;
  // The revision the signature closes: bytes [0, c+d).
  BytesView Revision(BytesView pdf) const;
};
// Errors when a ByteRange is malformed, reaches past the end, or its hole is not a
// hexadecimal string holding one DER value.
Result<std::vector<EmbeddedSignature>> EmbeddedSignatures(BytesView pdf);

// `openssl cms -verify -binary -inform DER -content <ranges> -CAfile <chain> -purpose any`.
::testing::AssertionResult OpensslCmsVerifies(BytesView pdf, const EmbeddedSignature& signature,
                                              const std::string& chainPem);

// The signature-time-stamp token (unsigned attribute 1.2.840.113549.1.9.16.2.14) of the CMS's
// only SignerInfo, DER ContentInfo; nullopt when there is none. Error when the CMS cannot be
// parsed.
Result<std::optional<Bytes>> SignatureTimestampToken(BytesView cms);
// The SignerInfo's signature value, which a signature timestamp's imprint covers.
Result<Bytes> SignerSignatureValue(BytesView cms);
// The token verifies with `openssl ts -verify` against the signature value and tsaChainPem.
::testing::AssertionResult SignatureTimestampVerifies(BytesView cms,
                                                      const std::string& tsaChainPem);

// All of the above for a document signed by us: qpdf clean, pdfsig valid with the signers
// given, the last signature's CMS verified by openssl against chainPem, and, when tsaChainPem
// is given, its signature timestamp verified (when it is not, the CMS must carry none).
struct SignedPdfExpectation {
  std::vector<std::string> signers;  // pdfsig's common names, in order
  std::string chainPem;              // the signer's chain for openssl cms
  std::optional<std::string> tsaChainPem;
};
::testing::AssertionResult IndependentlyVerified(BytesView pdf,
                                                 const SignedPdfExpectation& expectation);

}  // namespace orvane::testing
