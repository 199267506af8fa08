// The author's certification as the reader finds it: the catalog's /Perms /DocMDP, the
// certification signature's /Reference, its DocMDP transform parameters, each written inline
// or by reference, in classic files and behind object streams.
#include "internal/pades/certification.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/format.h"
#include "internal/pades/reader.h"
#include "testing/pdf_writer.h"

namespace orvane::pades {
namespace {

using orvane::testing::pdf::Writer;

struct Case {
  const char* name;
  std::string perms;      // the catalog's /Perms value ("" for none)
  std::string signature;  // object 4, the certification signature ("" for none)
  std::string extra;      // object 5 ("" for none)
  bool refused;
  bool objectStreams = false;  // catalog and signature inside an object stream
};

std::string Signature(const std::string& reference) {
  return "<< /Type /Sig /Filter /Adobe.PPKLite /SubFilter /ETSI.CAdES.detached /Reference " +
         reference + " /Contents <00> >>";
}
std::string DocMDP(const std::string& params) {
  return "<< /Type /SigRef /TransformMethod /DocMDP /TransformParams " + params + " >>";
}

TEST(Certification, OnlyAPermissionOfOneRefusesTheDocument) {
  const std::string p1 = "<< /Type /TransformParams /P 1 /V /1.2 >>";
  const Case cases[] = {
      {"NotCertified", "", "", "", false},
      {"P1", "<< /DocMDP 4 0 R >>", Signature("[" + DocMDP(p1) + "]"), "", true},
      {"P2", "<< /DocMDP 4 0 R >>", Signature("[" + DocMDP("<< /P 2 /V /1.2 >>") + "]"), "", false},
      {"P3", "<< /DocMDP 4 0 R >>", Signature("[" + DocMDP("<< /P 3 >>") + "]"), "", false},
      {"NoPMeansTheDefault", "<< /DocMDP 4 0 R >>", Signature("[" + DocMDP("<< /V /1.2 >>") + "]"),
       "", false},
      {"PermsByReference", "5 0 R", Signature("[" + DocMDP(p1) + "]"), "<< /DocMDP 4 0 R >>", true},
      {"ReferenceArrayByReference", "<< /DocMDP 4 0 R >>", Signature("5 0 R"),
       "[" + DocMDP(p1) + "]", true},
      {"TransformParamsByReference", "<< /DocMDP 4 0 R >>", Signature("[" + DocMDP("5 0 R") + "]"),
       p1, true},
      {"FieldMDPBeforeDocMDP", "<< /DocMDP 4 0 R >>",
       Signature("[<< /TransformMethod /FieldMDP /TransformParams << /P 1 >> >> " + DocMDP(p1) +
                 "]"),
       "", true},
      {"OnlyFieldMDP", "<< /DocMDP 4 0 R >>",
       Signature("[<< /TransformMethod /FieldMDP /TransformParams << /P 1 >> >>]"), "", false},
      {"UsageRightsOnly", "<< /UR3 4 0 R >>", Signature("[" + DocMDP(p1) + "]"), "", false},
      // A reference to an object that does not exist reads as null: no certification.
      {"DocMDPNamesNothing", "<< /DocMDP 9 0 R >>", "", "", false},
      {"P1BehindObjectStreams", "<< /DocMDP 4 0 R >>", Signature("[" + DocMDP(p1) + "]"), "", true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string catalog = c.perms.empty()
                                    ? "<< /Type /Catalog /Pages 2 0 R >>"
                                    : "<< /Type /Catalog /Pages 2 0 R /Perms " + c.perms + " >>";
    Writer w;
    w.Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    w.Object(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>");
    if (!c.extra.empty()) w.Object(5, c.extra);
    if (c.objectStreams) {
      w.ObjectStream(6, {{1, catalog}, {4, c.signature}});
      w.StartXRef(w.XRefStream(7, "/Size 8 /Root 1 0 R"));
    } else {
      w.Object(1, catalog);
      if (!c.signature.empty()) w.Object(4, c.signature);
      w.StartXRef(w.Table("/Size 6 /Root 1 0 R"));
    }
    // The reader reads a certified document like any other; the signer asks.
    auto context = ParsePDF(AsBytes(w.Text()));
    ASSERT_TRUE(context) << context.error().Message();
    auto allowed = CheckChangesAllowed(*context, ReaderLimits{}.maxDepth);
    if (c.refused) {
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error().Message(), kCertifiedNoChanges);
    } else {
      EXPECT_TRUE(allowed) << allowed.error().Message();
    }
  }
}

}  // namespace
}  // namespace orvane::pades
