#include "internal/mobile/requests.h"

#include <initializer_list>
#include <utility>

#include "internal/mobile/xml.h"

namespace orvane::mobile {
namespace {

constexpr std::string_view kXmlDeclaration = "<?xml version='1.0' encoding='UTF-8'?>";

// One message, line by line.
class Message {
 public:
  using Attrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

  // <name a="v" ...>
  Message& Open(std::string_view name, Attrs attrs = {}) {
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
    Line(Tag(name, attrs) + ">" + XmlEscape(text) + "</" + std::string(name) + ">");
    return *this;
  }
  Message& Close(std::string_view name) {
    Line("</" + std::string(name) + ">");
    return *this;
  }
  // The declaration goes directly before the first line.
  std::string Text(std::string_view prefix = {}) const { return std::string(prefix) + text_; }

 private:
  static std::string Tag(std::string_view name, Attrs attrs) {
    std::string t = "<" + std::string(name);
    for (const auto& [key, value] : attrs) {
      t += " " + std::string(key) + "=\"" + XmlEscape(value) + "\"";
    }
    return t;
  }
  void Line(const std::string& line) {
    if (!text_.empty()) text_ += '\n';
    text_ += line;
  }
  std::string text_;
};

// MSSP_Info { MSSP_ID { URI } }, as Vodafone takes it.
void VodafoneMSSPInfo(Message& m, std::string_view msspID) {
  m.Open("MSSP_Info").Open("MSSP_ID").Leaf("URI", msspID).Close("MSSP_ID").Close("MSSP_Info");
}

void MobileUser(Message& m, std::string_view msisdn) {
  m.Open("MobileUser").Leaf("MSISDN", msisdn).Close("MobileUser");
}

}  // namespace

std::string TurkTelekomProfileQuery(const RequestFields& f, std::string_view serviceNamespace) {
  Message m;
  m.Open("soapenv:Envelope", {{"xmlns:soapenv", kSoap11Namespace},
                              {"xmlns:xsd", kXsdNamespace},
                              {"xmlns:xsi", kXsiNamespace}})
      .Open("soapenv:Body")
      .Open("MSS_ProfileQuery", {{"xmlns", serviceNamespace}})
      .Open("MSS_ProfileReq", {{"MajorVersion", "1"}, {"MinorVersion", "1"}, {"xmlns", ""}})
      .Empty("AP_Info", {{"AP_ID", f.apID},
                         {"AP_PWD", f.apPWD},
                         {"AP_TransID", f.transID},
                         {"Instant", f.instant}})
      .Open("MSSP_Info")
      .Empty("MSSP_ID")
      .Close("MSSP_Info");
  MobileUser(m, f.msisdn);
  m.Close("MSS_ProfileReq")
      .Close("MSS_ProfileQuery")
      .Close("soapenv:Body")
      .Close("soapenv:Envelope");
  return m.Text();
}

std::string TurkcellProfileQuery(const RequestFields& f) {
  Message m;
  m.Open("soapenv:Envelope", {{"xmlns:soapenv", kSoap12Namespace},
                              {"xmlns:xsd", kXsdNamespace},
                              {"xmlns:xsi", kXsiNamespace}})
      .Open("soapenv:Body")
      .Open("MSS_ProfileQuery", {{"xmlns", ""}})
      .Open("MSS_ProfileReq", {{"MajorVersion", "1"}, {"MinorVersion", "1"}})
      .Empty("ns1:AP_Info", {{"AP_ID", f.apID},
                             {"AP_PWD", f.apPWD},
                             {"AP_TransID", f.transID},
                             {"Instant", f.instant},
                             {"xmlns:ns1", kEtsiNamespace}})
      .Open("ns2:MSSP_Info", {{"Instant", f.instant}, {"xmlns:ns2", kEtsiNamespace}})
      .Empty("ns2:MSSP_ID")
      .Close("ns2:MSSP_Info")
      .Open("ns3:MobileUser", {{"xmlns:ns3", kEtsiNamespace}})
      .Leaf("ns3:MSISDN", f.msisdn)
      .Close("ns3:MobileUser")
      .Close("MSS_ProfileReq")
      .Close("MSS_ProfileQuery")
      .Close("soapenv:Body")
      .Close("soapenv:Envelope");
  return m.Text();
}

std::string VodafoneRegistration(const RequestFields& f, std::string_view serviceNamespace,
                                 std::string_view msspID) {
  Message m;
  m.Open("S:Envelope", {{"xmlns:S", kSoap11Namespace}})
      .Open("S:Body")
      .Open("ns7:MSS_Registration", {{"xmlns:ns3", kXmlSignatureNamespace},
                                     {"xmlns:ns4", kXmlEncryptionNamespace},
                                     {"xmlns:ns5", kSoap12Namespace},
                                     {"xmlns:ns6", kEtsiNamespace},
                                     {"xmlns:ns7", serviceNamespace}})
      .Open("MSS_RegistrationReq", {{"MajorVersion", "1"}, {"MinorVersion", "1"}})
      .Empty("AP_Info", {{"AP_ID", f.apID},
                         {"AP_TransID", f.transID},
                         {"AP_PWD", f.apPWD},
                         {"Instant", f.instant}});
  VodafoneMSSPInfo(m, msspID);
  MobileUser(m, f.msisdn);
  m.Close("MSS_RegistrationReq").Close("ns7:MSS_Registration").Close("S:Body").Close("S:Envelope");
  return m.Text();
}

std::string TurkcellSignatureRequest(const RequestFields& f, std::string_view signatureProfile) {
  const std::string xmlSignatureFormat = std::string(kEtsiNamespace) + "XMLSignature";
  Message m;
  m.Open("soapenv:Envelope", {{"xmlns:soapenv", kSoap12Namespace},
                              {"xmlns:xsd", kXsdNamespace},
                              {"xmlns:xsi", kXsiNamespace}})
      .Open("soapenv:Body")
      .Open("MSS_Signature", {{"xmlns", ""}})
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
      .Close("ns2:MSSP_Info")
      .Open("ns3:MobileUser", {{"xmlns:ns3", kEtsiNamespace}})
      .Leaf("ns3:MSISDN", f.msisdn)
      .Close("ns3:MobileUser")
      .Leaf("ns4:DataToBeSigned", f.data,
            {{"MimeType", "application/octet-stream"},
             {"Encoding", "Base64"},
             {"xmlns:ns4", kEtsiNamespace}})
      .Leaf("ns5:DataToBeDisplayed", kDataToBeDisplayed,
            {{"MimeType", "text/plain"}, {"Encoding", "UTF-8"}, {"xmlns:ns5", kEtsiNamespace}})
      .Open("ns6:SignatureProfile", {{"xmlns:ns6", kEtsiNamespace}})
      .Leaf("ns6:mssURI", signatureProfile)
      .Close("ns6:SignatureProfile")
      .Open("ns7:MSS_Format", {{"xmlns:ns7", kEtsiNamespace}})
      .Leaf("ns7:mssURI", xmlSignatureFormat)
      .Close("ns7:MSS_Format")
      .Close("MSS_SignatureReq")
      .Close("MSS_Signature")
      .Close("soapenv:Body")
      .Close("soapenv:Envelope");
  return m.Text(kXmlDeclaration);
}

std::string VodafoneSignatureRequest(const RequestFields& f, std::string_view serviceNamespace,
                                     std::string_view msspID) {
  Message m;
  m.Open("S:Envelope", {{"xmlns:S", kSoap11Namespace}})
      .Open("S:Body")
      .Open("ns7:MSS_Signature", {{"xmlns:ns3", kXmlSignatureNamespace},
                                  {"xmlns:ns4", kXmlEncryptionNamespace},
                                  {"xmlns:ns5", kSoap12Namespace},
                                  {"xmlns:ns6", kEtsiNamespace},
                                  {"xmlns:ns7", serviceNamespace}})
      .Open("MSS_SignatureReq", {{"TimeOut", "150"},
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
      .Close("AdditionalServices")
      .Open("MSS_Format")
      .Leaf("mssURI", std::string(kEtsiNamespace) + "PKCS7")
      .Close("MSS_Format")
      .Close("MSS_SignatureReq")
      .Close("ns7:MSS_Signature")
      .Close("S:Body")
      .Close("S:Envelope");
  return m.Text(kXmlDeclaration);
}

std::string TurkTelekomSignatureRequest(const RequestFields& f, std::string_view serviceNamespace) {
  Message m;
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
      .Close("SignatureProfile")
      .Open("MSS_Format")
      .Leaf("mssURI", std::string(kEtsiNamespace) + "XMLSignature")
      .Close("MSS_Format")
      .Close("MSS_SignatureReq")
      .Close("MSS_Signature")
      .Close("soap:Body")
      .Close("soap:Envelope");
  return m.Text(kXmlDeclaration);
}

}  // namespace orvane::mobile
