#pragma once
// Text tests on the names that modules report, and the rules for driver files and names.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace orvane::pkcs11 {

// True when part occurs in text after both are lowered (ASCII letters only; other bytes
// unchanged). An empty part occurs everywhere.
bool containsStr(std::string_view text, std::string_view part);

// text with surrounding white space (space, \t, \n, \v, \f, \r) removed and ASCII letters
// lowered.
std::string TrimLower(std::string_view text);

// True when word occurs in text as a whole word: neither preceded nor followed by an ASCII
// letter or digit. Both are compared as they stand.
bool ContainsWord(std::string_view text, std::string_view word);

// Whether a slot description names a virtual card (Windows Hello, a TPM or Microsoft virtual
// smart card). The description is trimmed and lowered; it names one when it contains "windows
// hello", "microsoft virtual smart card", "virtual smart card", "ms smart card" or "tpm
// virtual", or the word "ngc" on its own ("NGC" is Windows Hello's key container; as a bare
// substring it would also match real readers such as "SpringCard ...").
bool isWindowsHelloDescription(std::string_view description);

// The driver files of dir: its entries that are not directories and whose extension (the part
// of the name from its last dot on) is exactly ".so", ordered by the bytes of their names. So
// "a.so.1" is not a driver file, and neither is a folder named "x.so". The error is the
// reading's cause ("open <dir>: <reason>"); callers put their words on it.
Result<std::vector<std::string>> DriverFiles(const std::filesystem::path& dir);

// The path of the driver file name in the drivers folder (appdata::DriversDir() when
// driversDir is empty). A driver name comes from the settings or the command line and must be a
// plain file name inside that folder: an empty name, ".", or one holding "/", ".." or a NUL byte
// is refused with "invalid driver name %q: a driver is a file name inside the drivers
// directory", so no caller can have the program load a library of its choosing.
Result<std::filesystem::path> DriverPath(std::string_view name,
                                         const std::filesystem::path& driversDir = {});

}  // namespace orvane::pkcs11
