/*
 * Pins the text of each request builder byte for byte against a literal expectation, then checks
 * that hostile values are escaped in all six builders. Each builder test fills its fields through
 * Fields and compares the whole string, so any change to attribute order, prefixes, namespace
 * declarations, line feeds or the declaration fails. The inputs vary the identifier length, number
 * form and Instant form to show that the builders write the fields exactly as given.
 */
#include "internal/mobile/requests.h"

#include <gtest/gtest.h>

namespace orvane::mobile {
namespace {

// The account values and data are fixed, so only the identifier, Instant and number vary between
// tests. The data is a short Base64 text that escaping leaves unchanged.
RequestFields Fields(std::string transID, std::string instant, std::string msisdn) {
  RequestFields f;
  f.apID = "APID";
  f.apPWD = "APPWD";
  f.transID = std::move(transID);
  f.instant = std::move(instant);
  f.msisdn = std::move(msisdn);
  f.data = "AAEC/w==";
  return f;
}

// The identifier is 30 characters, the first 30 of a UUID, and the number keeps its leading 0. The
// expected text has no declaration and no line feed after the envelope end tag, and it keeps
// AP_PWD before AP_TransID.
TEST(Requests, TurkTelekomProfileQuery) {
  EXPECT_EQ(
      TurkTelekomProfileQuery(Fields("0f8fad5b-d9cb-469f-a165-708677",
                                     "2024-03-05T13:20:30.9876543+03:00", "05551234567"),
                              "http://tt.ns"),
      "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      "<soapenv:Body>\n"
      "<MSS_ProfileQuery xmlns=\"http://tt.ns\">\n"
      "<MSS_ProfileReq MajorVersion=\"1\" MinorVersion=\"1\" xmlns=\"\">\n"
      "<AP_Info AP_ID=\"APID\" AP_PWD=\"APPWD\" AP_TransID=\"0f8fad5b-d9cb-469f-a165-708677\" "
      "Instant=\"2024-03-05T13:20:30.9876543+03:00\"/>\n"
      "<MSSP_Info>\n"
      "<MSSP_ID/>\n"
      "</MSSP_Info>\n"
      "<MobileUser>\n"
      "<MSISDN>05551234567</MSISDN>\n"
      "</MobileUser>\n"
      "</MSS_ProfileReq>\n"
      "</MSS_ProfileQuery>\n"
      "</soapenv:Body>\n"
      "</soapenv:Envelope>");
}

// Expects the SOAP 1.2 envelope, an empty default namespace on MSS_ProfileQuery, and each of ns1
// to ns3 declared on its own element. The Instant appears twice, on AP_Info and on MSSP_Info.
TEST(Requests, TurkcellProfileQuery) {
  EXPECT_EQ(
      TurkcellProfileQuery(Fields("0f8fad5b-d9cb-469f-a165-708677",
                                  "2024-03-05T13:20:30.9876543+03:00", "05551234567")),
      "<soapenv:Envelope xmlns:soapenv=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      "<soapenv:Body>\n"
      "<MSS_ProfileQuery xmlns=\"\">\n"
      "<MSS_ProfileReq MajorVersion=\"1\" MinorVersion=\"1\">\n"
      "<ns1:AP_Info AP_ID=\"APID\" AP_PWD=\"APPWD\" AP_TransID=\"0f8fad5b-d9cb-469f-a165-708677\" "
      "Instant=\"2024-03-05T13:20:30.9876543+03:00\" "
      "xmlns:ns1=\"http://uri.etsi.org/TS102204/v1.1.2#\"/>\n"
      "<ns2:MSSP_Info Instant=\"2024-03-05T13:20:30.9876543+03:00\" "
      "xmlns:ns2=\"http://uri.etsi.org/TS102204/v1.1.2#\">\n"
      "<ns2:MSSP_ID/>\n"
      "</ns2:MSSP_Info>\n"
      "<ns3:MobileUser xmlns:ns3=\"http://uri.etsi.org/TS102204/v1.1.2#\">\n"
      "<ns3:MSISDN>05551234567</ns3:MSISDN>\n"
      "</ns3:MobileUser>\n"
      "</MSS_ProfileReq>\n"
      "</MSS_ProfileQuery>\n"
      "</soapenv:Body>\n"
      "</soapenv:Envelope>");
}

// Uses a full 36-character UUID, a ten-digit number without the leading 0 and an Instant in
// another form, all written unchanged. The second argument lands as xmlns:ns7 and the third as the
// URI text, which shows each argument's place.
TEST(Requests, VodafoneRegistration) {
  EXPECT_EQ(VodafoneRegistration(
                Fields("0f8fad5b-d9cb-469f-a165-70867728950e", "2024.03.05 13:20:30", "5551234567"),
                "http://vf.ns/mssp", "http://vf.mssp"),
            "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
            "<S:Body>\n"
            "<ns7:MSS_Registration xmlns:ns3=\"http://www.w3.org/2000/09/xmldsig#\" "
            "xmlns:ns4=\"http://www.w3.org/2001/04/xmlenc#\" "
            "xmlns:ns5=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:ns6=\"http://uri.etsi.org/TS102204/v1.1.2#\" xmlns:ns7=\"http://vf.ns/mssp\">\n"
            "<MSS_RegistrationReq MajorVersion=\"1\" MinorVersion=\"1\">\n"
            "<AP_Info AP_ID=\"APID\" AP_TransID=\"0f8fad5b-d9cb-469f-a165-70867728950e\" "
            "AP_PWD=\"APPWD\" Instant=\"2024.03.05 13:20:30\"/>\n"
            "<MSSP_Info>\n"
            "<MSSP_ID>\n"
            "<URI>http://vf.mssp</URI>\n"
            "</MSSP_ID>\n"
            "</MSSP_Info>\n"
            "<MobileUser>\n"
            "<MSISDN>5551234567</MSISDN>\n"
            "</MobileUser>\n"
            "</MSS_RegistrationReq>\n"
            "</ns7:MSS_Registration>\n"
            "</S:Body>\n"
            "</S:Envelope>");
}

// Expects the declaration joined directly to the envelope tag. The signature profile argument
// comes back as the ns6:mssURI text, and the format URI is the ETSI namespace followed by
// XMLSignature.
TEST(Requests, TurkcellSignatureRequest) {
  EXPECT_EQ(
      TurkcellSignatureRequest(Fields("0f8fad5b-d9cb-469f-a165-708677",
                                      "2024-03-05T13:20:30.9876543+03:00", "05551234567"),
                               "http://tc/MobileSignature/profile2#sha256"),
      "<?xml version='1.0' encoding='UTF-8'?>"
      "<soapenv:Envelope xmlns:soapenv=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      "<soapenv:Body>\n"
      "<MSS_Signature xmlns=\"\">\n"
      "<MSS_SignatureReq MajorVersion=\"1\" MinorVersion=\"1\" TimeOut=\"150\" "
      "MessagingMode=\"synch\">\n"
      "<ns1:AP_Info AP_ID=\"APID\" AP_TransID=\"0f8fad5b-d9cb-469f-a165-708677\" AP_PWD=\"APPWD\" "
      "Instant=\"2024-03-05T13:20:30.9876543+03:00\" "
      "xmlns:ns1=\"http://uri.etsi.org/TS102204/v1.1.2#\"/>\n"
      "<ns2:MSSP_Info xmlns:ns2=\"http://uri.etsi.org/TS102204/v1.1.2#\">\n"
      "<ns2:MSSP_ID>\n"
      "<ns2:DNSName/>\n"
      "</ns2:MSSP_ID>\n"
      "</ns2:MSSP_Info>\n"
      "<ns3:MobileUser xmlns:ns3=\"http://uri.etsi.org/TS102204/v1.1.2#\">\n"
      "<ns3:MSISDN>05551234567</ns3:MSISDN>\n"
      "</ns3:MobileUser>\n"
      "<ns4:DataToBeSigned MimeType=\"application/octet-stream\" Encoding=\"Base64\" "
      "xmlns:ns4=\"http://uri.etsi.org/TS102204/v1.1.2#\">AAEC/w==</ns4:DataToBeSigned>\n"
      "<ns5:DataToBeDisplayed MimeType=\"text/plain\" Encoding=\"UTF-8\" "
      "xmlns:ns5=\"http://uri.etsi.org/TS102204/v1.1.2#\">Orvane EBYS mobil "
      "imza</ns5:DataToBeDisplayed>\n"
      "<ns6:SignatureProfile xmlns:ns6=\"http://uri.etsi.org/TS102204/v1.1.2#\">\n"
      "<ns6:mssURI>http://tc/MobileSignature/profile2#sha256</ns6:mssURI>\n"
      "</ns6:SignatureProfile>\n"
      "<ns7:MSS_Format xmlns:ns7=\"http://uri.etsi.org/TS102204/v1.1.2#\">\n"
      "<ns7:mssURI>http://uri.etsi.org/TS102204/v1.1.2#XMLSignature</ns7:mssURI>\n"
      "</ns7:MSS_Format>\n"
      "</MSS_SignatureReq>\n"
      "</MSS_Signature>\n"
      "</soapenv:Body>\n"
      "</soapenv:Envelope>");
}

// Pins the differences from the other signature requests: attributes starting with TimeOut, the
// lower-case base64 Encoding, no Encoding on DataToBeDisplayed, the validate service and the PKCS7
// format.
TEST(Requests, VodafoneSignatureRequest) {
  EXPECT_EQ(
      VodafoneSignatureRequest(Fields("0f8fad5b-d9cb-469f-a165-70867728950e",
                                      "2024-03-05T13:20:30.9876543+03:00", "5551234567"),
                               "http://vf.ns/mssp", "http://vf.mssp"),
      "<?xml version='1.0' encoding='UTF-8'?>"
      "<S:Envelope xmlns:S=\"http://schemas.xmlsoap.org/soap/envelope/\">\n"
      "<S:Body>\n"
      "<ns7:MSS_Signature xmlns:ns3=\"http://www.w3.org/2000/09/xmldsig#\" "
      "xmlns:ns4=\"http://www.w3.org/2001/04/xmlenc#\" "
      "xmlns:ns5=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:ns6=\"http://uri.etsi.org/TS102204/v1.1.2#\" xmlns:ns7=\"http://vf.ns/mssp\">\n"
      "<MSS_SignatureReq TimeOut=\"150\" MessagingMode=\"synch\" MajorVersion=\"1\" "
      "MinorVersion=\"1\">\n"
      "<AP_Info AP_ID=\"APID\" AP_TransID=\"0f8fad5b-d9cb-469f-a165-70867728950e\" "
      "AP_PWD=\"APPWD\" Instant=\"2024-03-05T13:20:30.9876543+03:00\"/>\n"
      "<MSSP_Info>\n"
      "<MSSP_ID>\n"
      "<URI>http://vf.mssp</URI>\n"
      "</MSSP_ID>\n"
      "</MSSP_Info>\n"
      "<MobileUser>\n"
      "<MSISDN>5551234567</MSISDN>\n"
      "</MobileUser>\n"
      "<DataToBeSigned MimeType=\"application/octet-stream\" "
      "Encoding=\"base64\">AAEC/w==</DataToBeSigned>\n"
      "<DataToBeDisplayed MimeType=\"text/plain\">Orvane EBYS mobil imza</DataToBeDisplayed>\n"
      "<AdditionalServices>\n"
      "<Service>\n"
      "<Description>\n"
      "<mssURI>http://uri.etsi.org/TS102204/v1.1.2#validate</mssURI>\n"
      "</Description>\n"
      "</Service>\n"
      "</AdditionalServices>\n"
      "<MSS_Format>\n"
      "<mssURI>http://uri.etsi.org/TS102204/v1.1.2#PKCS7</mssURI>\n"
      "</MSS_Format>\n"
      "</MSS_SignatureReq>\n"
      "</ns7:MSS_Signature>\n"
      "</S:Body>\n"
      "</S:Envelope>");
}

// The identifier has yet another form, passed through unchanged. The test fixes the AP_URL reply
// address and the SHA-256 signature profile.
TEST(Requests, TurkTelekomSignatureRequest) {
  EXPECT_EQ(TurkTelekomSignatureRequest(
                Fields("_17096340309876543", "2024-03-05T13:20:30.9876543+03:00", "05551234567"),
                "http://tt.ns"),
            "<?xml version='1.0' encoding='UTF-8'?>"
            "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
            "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n"
            "<soap:Body>\n"
            "<MSS_Signature xmlns=\"http://tt.ns\">\n"
            "<MSS_SignatureReq MajorVersion=\"1\" MinorVersion=\"1\" TimeOut=\"150\" "
            "MessagingMode=\"synch\" xmlns=\"\">\n"
            "<AP_Info AP_ID=\"APID\" AP_TransID=\"_17096340309876543\" AP_PWD=\"APPWD\" "
            "Instant=\"2024-03-05T13:20:30.9876543+03:00\" "
            "AP_URL=\"http://localhost/MsspReceiver.asmx\"/>\n"
            "<MSSP_Info>\n"
            "<MSSP_ID>\n"
            "<DNSName/>\n"
            "</MSSP_ID>\n"
            "</MSSP_Info>\n"
            "<MobileUser>\n"
            "<MSISDN>05551234567</MSISDN>\n"
            "</MobileUser>\n"
            "<DataToBeSigned MimeType=\"application/octet-stream\" "
            "Encoding=\"Base64\">AAEC/w==</DataToBeSigned>\n"
            "<DataToBeDisplayed MimeType=\"text/plain\" Encoding=\"UTF-8\">Orvane EBYS mobil "
            "imza</DataToBeDisplayed>\n"
            "<SignatureProfile>\n"
            "<mssURI>http://www.w3.org/2001/04/xmlenc#sha256</mssURI>\n"
            "</SignatureProfile>\n"
            "<MSS_Format>\n"
            "<mssURI>http://uri.etsi.org/TS102204/v1.1.2#XMLSignature</mssURI>\n"
            "</MSS_Format>\n"
            "</MSS_SignatureReq>\n"
            "</MSS_Signature>\n"
            "</soap:Body>\n"
            "</soap:Envelope>");
}

// No value can add markup: every one is escaped where it is written.
TEST(Requests, EveryValueIsEscaped) {
  // Contains each of the five characters XML escaping handles plus the start of an element.
  // Written raw, the value would close an attribute and open an Injected element.
  const std::string hostile = "\"/><Injected a=\"<&>'";
  RequestFields f;
  // Every field gets the hostile value, including data, which normally holds Base64.
  f.apID = f.apPWD = f.transID = f.instant = f.msisdn = f.data = hostile;
  // Every string argument gets it too, so values written as attribute values, element text and
  // xmlns declarations are all covered.
  const std::string bodies[] = {
      TurkTelekomProfileQuery(f, hostile),           TurkcellProfileQuery(f),
      VodafoneRegistration(f, hostile, hostile),     TurkcellSignatureRequest(f, hostile),
      VodafoneSignatureRequest(f, hostile, hostile), TurkTelekomSignatureRequest(f, hostile)};
  for (const std::string& body : bodies) {
    // The element start must never appear raw. The body is printed on failure.
    EXPECT_EQ(body.find("<Injected"), std::string::npos) << body;
    // When the body begins with the declaration, the first apostrophe must be the declaration's
    // own at index 14, since "<?xml version=" is 14 characters long. Bodies without a declaration
    // must contain no apostrophe at all.
    EXPECT_EQ(body.find("'"), body.find("<?xml version='1.0'") == 0 ? 14u : std::string::npos)
        << body;
    // At least one exact escaped copy must appear, which fixes the mapping: " to &quot;, < to
    // &lt;, & to &amp;, > to &gt; and ' to &apos;, with / left unchanged.
    EXPECT_NE(body.find("&quot;/&gt;&lt;Injected a=&quot;&lt;&amp;&gt;&apos;"), std::string::npos);
  }
}

}  // namespace
}  // namespace orvane::mobile
