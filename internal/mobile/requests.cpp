/*
 * Builds the exact SOAP texts of the detection queries and signature requests as strings assembled
 * one line at a time. A private Message collects tags, and small helpers write the envelope
 * openings and closings and the blocks several builders share. Each public builder opens an
 * envelope, writes its request elements, closes them innermost first and returns the text. Nothing
 * checks that opening and closing match, so every builder must close exactly what it opened.
 * StartFields is the only step that can fail, and it prepares the RequestFields the builders read.
 */
#include "internal/mobile/requests.h"

#include <initializer_list>
#include <utility>

#include "internal/mobile/values.h"
#include "internal/mobile/xml.h"

namespace orvane::mobile {
namespace {

// Single-quoted, so in a signature request the first apostrophe sits at index 14. Text prepends
// this string with no line feed after it.
constexpr std::string_view kXmlDeclaration = "<?xml version='1.0' encoding='UTF-8'?>";

// One message, line by line.
class Message {
 public:
  using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // <name a="v" ...>
  Message& Open(std::string_view name, Attrs attrs = {}) {
    // Each call adds exactly one line. Returning *this lets the calls chain.
    Line(Tag(name, attrs) + ">");
    return *this;
  }
  // <name a="v" .../>
  Message& Empty(std::string_view name, Attrs attrs = {}) {
    Line(Tag(name, attrs) + "/>");
    return *this;
  }
  // <name a="v" ...>text</name>
  Message& Leaf(std::string_view name, std::string_view text, Attrs attrs = {}) {
    // Only the text is escaped here, and a leaf never spans lines. For example, Leaf("MSISDN",
    // "0555") gives "<MSISDN>0555</MSISDN>".
    Line(Tag(name, attrs) + ">" + XmlEscape(text) + "</" + std::string(name) + ">");
    return *this;
  }
  // Nothing checks the name against the element that is open, so the caller keeps the nesting
  // balanced.
  Message& Close(std::string_view name) {
    Line("</" + std::string(name) + ">");
    return *this;
  }
  // The declaration goes directly before the first line.
  std::string Text(std::string_view prefix = {}) const { return std::string(prefix) + text_; }

 private:
  // Builds the start tag without its ">" or "/>", so Open, Empty and Leaf can share it. Attribute
  // values are escaped, but element names and keys are written as passed, so callers pass only
  // fixed names. For example, Tag("A", {{"k", "a<b"}}) gives `<A k="a&lt;b"`.
  static std::string Tag(std::string_view name, Attrs attrs) {
    std::string t = "<" + std::string(name);
    for (const auto& [key, value] : attrs) {
      t += " " + std::string(key) + "=\"" + XmlEscape(value) + "\"";
    }
    return t;
  }
  // A line feed goes before every line except the first, so the text never starts or ends with
  // one. Nothing follows the envelope's end tag.
  void Line(const std::string& line) {
    if (!text_.empty()) text_ += '\n';
    text_ += line;
  }
  // Only ever grows and is never reset, so one Message builds one request.
  std::string text_;
};

// MSSP_Info { MSSP_ID { URI } }, as Vodafone takes it.
void VodafoneMSSPInfo(Message& m, std::string_view msspID) {
  // The MSSP identifier is escaped as the URI text, so a configured value stays inside the
  // element.
  m.Open("MSSP_Info").Open("MSSP_ID").Leaf("URI", msspID).Close("MSSP_ID").Close("MSSP_Info");
}

// Unprefixed, so the element takes the default namespace in scope. Every caller has no default
// namespace there, either because of an xmlns="" reset or because none is declared.
void MobileUser(Message& m, std::string_view msisdn) {
  m.Open("MobileUser").Leaf("MSISDN", msisdn).Close("MobileUser");
}

// Turkcell's MobileUser, in the ETSI namespace bound to ns3.
void TurkcellMobileUser(Message& m, std::string_view msisdn) {
  // The prefix is declared on MobileUser itself, so the block stands alone wherever it is placed.
  m.Open("ns3:MobileUser", {{"xmlns:ns3", kEtsiNamespace}})
      .Leaf("ns3:MSISDN", msisdn)
      .Close("ns3:MobileUser");
}

// The soapenv envelope (SOAP 1.1 or 1.2) declaring xsd and xsi, and its body.
void OpenSoapenv(Message& m, std::string_view soapNamespace) {
  // The attributes come out in the order soapenv, xsd, xsi. TurkTelekomSignatureRequest needs
  // another prefix and order, so it writes its own envelope instead.
  m.Open("soapenv:Envelope", {{"xmlns:soapenv", soapNamespace},
                              {"xmlns:xsd", kXsdNamespace},
                              {"xmlns:xsi", kXsiNamespace}})
      .Open("soapenv:Body");
}
// Call only after every element opened inside the body has been closed.
void CloseSoapenv(Message& m) { m.Close("soapenv:Body").Close("soapenv:Envelope"); }

// Vodafone's SOAP 1.1 envelope and its operation element ns7:<operation>, which declares the
// prefixes ns3 to ns7.
void OpenVodafone(Message& m, const std::string& operation, std::string_view serviceNamespace) {
  // The operation becomes the element name ns7:<operation> without escaping, and CloseVodafone
  // must get the same string. The prefixes ns3 to ns6 are declared even though the children are
  // written unprefixed.
  m.Open("S:Envelope", {{"xmlns:S", kSoap11Namespace}})
      .Open("S:Body")
      .Open("ns7:" + operation, {{"xmlns:ns3", kXmlSignatureNamespace},
                                 {"xmlns:ns4", kXmlEncryptionNamespace},
                                 {"xmlns:ns5", kSoap12Namespace},
                                 {"xmlns:ns6", kEtsiNamespace},
                                 {"xmlns:ns7", serviceNamespace}});
}
void CloseVodafone(Message& m, const std::string& operation) {
  m.Close("ns7:" + operation).Close("S:Body").Close("S:Envelope");
}

// MSS_Format { mssURI } with the ETSI namespace URI followed by the format's name.
void MSSFormat(Message& m, std::string_view format) {
  // For example, "PKCS7" gives ".../v1.1.2#PKCS7". The namespace already ends in "#", so no
  // separator is added.
  m.Open("MSS_Format")
      .Leaf("mssURI", std::string(kEtsiNamespace) + std::string(format))
      .Close("MSS_Format");
}

}  // namespace

Result<RequestFields> StartFields(std::string_view number, std::string_view apID,
                                  std::string_view apPWD, std::string instant, size_t idLength,
                                  const Options& options) {
  // The number is checked first, so a rejected number never draws a UUID.
  if (auto ok = CheckPhoneNumber(number); !ok) return std::unexpected(ok.error());
  RequestFields f;
  // With idLength 0, transID stays empty and AP_TransID is written as an empty attribute.
  if (idLength > 0) {
    auto uuid = NewUUID(options);
    if (!uuid) return std::unexpected(uuid.error());
    // substr clamps its length: an idLength beyond the UUID keeps the whole UUID. With 30, a
    // 36-character UUID keeps its first 30 characters, the form the tests use.
    f.transID = uuid->substr(0, idLength);
  }
  f.apID = std::string(apID);
  f.apPWD = std::string(apPWD);
  f.instant = std::move(instant);
  f.msisdn = std::string(number);
  // data is left empty; callers of the signature requests fill it in.
  return f;
}

std::string TurkTelekomProfileQuery(const RequestFields& f, std::string_view serviceNamespace) {
  Message m;
  OpenSoapenv(m, kSoap11Namespace);
  // The query element makes the service namespace the default, and MSS_ProfileReq resets it with
  // xmlns="", so its children are in no namespace. AP_PWD comes before AP_TransID here, unlike in
  // the signature requests.
  m.Open("MSS_ProfileQuery", {{"xmlns", serviceNamespace}})
      .Open("MSS_ProfileReq", {{"MajorVersion", "1"}, {"MinorVersion", "1"}, {"xmlns", ""}})
      .Empty("AP_Info", {{"AP_ID", f.apID},
                         {"AP_PWD", f.apPWD},
                         {"AP_TransID", f.transID},
                         {"Instant", f.instant}})
      .Open("MSSP_Info")
      .Empty("MSSP_ID")
      .Close("MSSP_Info");
  MobileUser(m, f.msisdn);
  m.Close("MSS_ProfileReq").Close("MSS_ProfileQuery");
  CloseSoapenv(m);
  // No declaration: the detection queries start directly with the envelope tag.
  return m.Text();
}

std::string TurkcellProfileQuery(const RequestFields& f) {
  Message m;
  // SOAP 1.2. MSS_ProfileQuery declares an empty default namespace, and each ETSI element binds
  // its own prefix (ns1, ns2, ns3) to the ETSI namespace on itself. MSSP_Info repeats the Instant
  // as an attribute.
  OpenSoapenv(m, kSoap12Namespace);
  m.Open("MSS_ProfileQuery", {{"xmlns", ""}})
      .Open("MSS_ProfileReq", {{"MajorVersion", "1"}, {"MinorVersion", "1"}})
      .Empty("ns1:AP_Info", {{"AP_ID", f.apID},
                             {"AP_PWD", f.apPWD},
                             {"AP_TransID", f.transID},
                             {"Instant", f.instant},
                             {"xmlns:ns1", kEtsiNamespace}})
      .Open("ns2:MSSP_Info", {{"Instant", f.instant}, {"xmlns:ns2", kEtsiNamespace}})
      .Empty("ns2:MSSP_ID")
      .Close("ns2:MSSP_Info");
  TurkcellMobileUser(m, f.msisdn);
  m.Close("MSS_ProfileReq").Close("MSS_ProfileQuery");
  CloseSoapenv(m);
  return m.Text();
}

std::string VodafoneRegistration(const RequestFields& f, std::string_view serviceNamespace,
                                 std::string_view msspID) {
  Message m;
  // ns7:MSS_Registration declares no default namespace, so MSS_RegistrationReq and its children
  // are unprefixed and in no namespace.
  OpenVodafone(m, "MSS_Registration", serviceNamespace);
  m.Open("MSS_RegistrationReq", {{"MajorVersion", "1"}, {"MinorVersion", "1"}})
      .Empty("AP_Info", {{"AP_ID", f.apID},
                         {"AP_TransID", f.transID},
                         {"AP_PWD", f.apPWD},
                         {"Instant", f.instant}});
  VodafoneMSSPInfo(m, msspID);
  MobileUser(m, f.msisdn);
  m.Close("MSS_RegistrationReq");
  CloseVodafone(m, "MSS_Registration");
  return m.Text();
}

std::string TurkcellSignatureRequest(const RequestFields& f, std::string_view signatureProfile) {
  Message m;
  OpenSoapenv(m, kSoap12Namespace);
  // Each ETSI element, up to ns7, declares on itself the prefix it uses. DNSName stays empty.
  // MSS_Format is written inline rather than through MSSFormat because it needs the ns7 prefix.
  m.Open("MSS_Signature", {{"xmlns", ""}})
      .Open("MSS_SignatureReq", {{"MajorVersion", "1"},
                                 {"MinorVersion", "1"},
                                 {"TimeOut", "150"},
                                 {"MessagingMode", "synch"}})
      .Empty("ns1:AP_Info", {{"AP_ID", f.apID},
                             {"AP_TransID", f.transID},
                             {"AP_PWD", f.apPWD},
                             {"Instant", f.instant},
                             {"xmlns:ns1", kEtsiNamespace}})
      .Open("ns2:MSSP_Info", {{"xmlns:ns2", kEtsiNamespace}})
      .Open("ns2:MSSP_ID")
      .Empty("ns2:DNSName")
      .Close("ns2:MSSP_ID")
      .Close("ns2:MSSP_Info");
  TurkcellMobileUser(m, f.msisdn);
  // f.data is escaped here too. Standard Base64 uses none of the XML special characters, so it
  // appears unchanged.
  m.Leaf("ns4:DataToBeSigned", f.data,
         {{"MimeType", "application/octet-stream"},
          {"Encoding", "Base64"},
          {"xmlns:ns4", kEtsiNamespace}})
      .Leaf("ns5:DataToBeDisplayed", kDataToBeDisplayed,
            {{"MimeType", "text/plain"}, {"Encoding", "UTF-8"}, {"xmlns:ns5", kEtsiNamespace}})
      .Open("ns6:SignatureProfile", {{"xmlns:ns6", kEtsiNamespace}})
      .Leaf("ns6:mssURI", signatureProfile)
      .Close("ns6:SignatureProfile")
      .Open("ns7:MSS_Format", {{"xmlns:ns7", kEtsiNamespace}})
      .Leaf("ns7:mssURI", std::string(kEtsiNamespace) + "XMLSignature")
      .Close("ns7:MSS_Format")
      .Close("MSS_SignatureReq")
      .Close("MSS_Signature");
  CloseSoapenv(m);
  // The declaration is followed directly by the envelope start tag, with no line feed between
  // them.
  return m.Text(kXmlDeclaration);
}

std::string VodafoneSignatureRequest(const RequestFields& f, std::string_view serviceNamespace,
                                     std::string_view msspID) {
  Message m;
  OpenVodafone(m, "MSS_Signature", serviceNamespace);
  // TimeOut and MessagingMode come before the versions here. Encoding is the lower-case "base64",
  // and DataToBeDisplayed carries no Encoding, unlike the other two signature requests.
  m.Open("MSS_SignatureReq", {{"TimeOut", "150"},
                              {"MessagingMode", "synch"},
                              {"MajorVersion", "1"},
                              {"MinorVersion", "1"}})
      .Empty("AP_Info", {{"AP_ID", f.apID},
                         {"AP_TransID", f.transID},
                         {"AP_PWD", f.apPWD},
                         {"Instant", f.instant}});
  VodafoneMSSPInfo(m, msspID);
  MobileUser(m, f.msisdn);
  m.Leaf("DataToBeSigned", f.data,
         {{"MimeType", "application/octet-stream"}, {"Encoding", "base64"}})
      .Leaf("DataToBeDisplayed", kDataToBeDisplayed, {{"MimeType", "text/plain"}})
      .Open("AdditionalServices")
      .Open("Service")
      .Open("Description")
      .Leaf("mssURI", std::string(kEtsiNamespace) + "validate")
      .Close("Description")
      .Close("Service")
      .Close("AdditionalServices");
  // Asks for PKCS7 output, after the validate additional service written just above.
  MSSFormat(m, "PKCS7");
  m.Close("MSS_SignatureReq");
  CloseVodafone(m, "MSS_Signature");
  return m.Text(kXmlDeclaration);
}

std::string TurkTelekomSignatureRequest(const RequestFields& f, std::string_view serviceNamespace) {
  Message m;
  // Writes its own envelope with the prefix soap and xsi before xsd, so it also closes the
  // envelope itself. AP_Info adds AP_URL as the reply address. The signature profile is the fixed
  // SHA-256 identifier, not a parameter.
  m.Open("soap:Envelope", {{"xmlns:soap", kSoap11Namespace},
                           {"xmlns:xsi", kXsiNamespace},
                           {"xmlns:xsd", kXsdNamespace}})
      .Open("soap:Body")
      .Open("MSS_Signature", {{"xmlns", serviceNamespace}})
      .Open("MSS_SignatureReq", {{"MajorVersion", "1"},
                                 {"MinorVersion", "1"},
                                 {"TimeOut", "150"},
                                 {"MessagingMode", "synch"},
                                 {"xmlns", ""}})
      .Empty("AP_Info", {{"AP_ID", f.apID},
                         {"AP_TransID", f.transID},
                         {"AP_PWD", f.apPWD},
                         {"Instant", f.instant},
                         {"AP_URL", kTurkTelekomReplyURL}})
      .Open("MSSP_Info")
      .Open("MSSP_ID")
      .Empty("DNSName")
      .Close("MSSP_ID")
      .Close("MSSP_Info");
  MobileUser(m, f.msisdn);
  m.Leaf("DataToBeSigned", f.data,
         {{"MimeType", "application/octet-stream"}, {"Encoding", "Base64"}})
      .Leaf("DataToBeDisplayed", kDataToBeDisplayed,
            {{"MimeType", "text/plain"}, {"Encoding", "UTF-8"}})
      .Open("SignatureProfile")
      .Leaf("mssURI", kXmlEncryptionSHA256)
      .Close("SignatureProfile");
  MSSFormat(m, "XMLSignature");
  // Closes the four elements opened at the start, in reverse order.
  m.Close("MSS_SignatureReq").Close("MSS_Signature").Close("soap:Body").Close("soap:Envelope");
  return m.Text(kXmlDeclaration);
}

}  // namespace orvane::mobile
