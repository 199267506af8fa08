#pragma once
// The little XML the mobile package writes and reads. Requests are written as text with every
// value escaped; replies are read with plain bounded searches for exact tags (the operators'
// replies are searched, never parsed as XML documents), so a reply can do no more than fail
// to contain what is looked for.
//
// Pure functions; thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace orvane::mobile {

// The text as XML character data or an attribute value in double or single quotes:
// & < > " ' as entity references; tab, line feed and carriage return as character
// references (so an attribute value keeps them); the other C0 controls, which XML 1.0 cannot
// carry at all, as U+FFFD.
std::string XmlEscape(std::string_view text);

// The text of the first element written exactly "<name>" (a start tag with attributes, or
// "<name/>", does not match), up to the first "</name>" after it, with leading and trailing
// white space removed. Errors: "tag %s not found", "closing tag %s not found" (the name).
Result<std::string> parseXMLValue(std::string_view reply, std::string_view name);

// The text of the first element of that local name whatever its prefix and attributes
// ("<SignatureValue>", "<ds:SignatureValue Id=\"v\">"), up to the end tag of the same
// qualified name, with leading and trailing white space removed; an empty element
// ("<SignatureValue/>") is passed over. For XML documents the program reads whole (the
// signature document inside a reply), not for the replies themselves. nullopt when there is
// none, or when its start tag or end tag is not closed. One pass over the text.
std::optional<std::string> ElementText(std::string_view xml, std::string_view localName);

// Whether the bytes read as an XML document rather than a binary value: the first byte that is
// not white space is "<", and no byte is a control character other than tab, line feed and
// carriage return.
bool IsXmlText(std::string_view bytes);

// A reply whose StatusCode element (found by parseXMLValue) holds exactly "true" reports a
// failure: "ZENTUErrorBegin %s ZENTUErrorEnd" with the text of its HataMsj element, or with
// "Unknown error from mobile signature service" when that element is missing or empty. Any
// other reply (no such element, another text, a status given only in a Value attribute)
// passes.
Result<void> checkForError(std::string_view reply);

// The first position of needle in text at or after from, npos when there is none. A
// Boyer-Moore-Horspool search: a hostile reply (a megabyte of "<") costs a pass over it, not
// a comparison at every position.
size_t FindText(std::string_view text, std::string_view needle, size_t from = 0);

// Every occurrence of the password, as it stands and XML-escaped, replaced by "********", for
// reply texts that are shown or put into an error (a service may echo the request's AP_Info).
// An empty password changes nothing. One pass over the text, however many matches.
std::string RedactPassword(std::string_view text, std::string_view password);

// The first n bytes of the text (all of it when shorter). A sequence cut in half is shown
// escaped by the progress lines, like any ill-formed UTF-8.
inline std::string_view Preview(std::string_view text, size_t n) { return text.substr(0, n); }

}  // namespace orvane::mobile
