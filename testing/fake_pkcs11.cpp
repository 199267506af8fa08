/*
 * Serves the test side of the fake PKCS#11 module: FakeObject's factories fill objects,
 * FakeScenario::ToJson writes a scenario as the JSON that the module parses, and
 * FakeModule::Install copies the built library under a given name with that JSON beside it. Calls,
 * Trace and Violations read counters from a copy that the process has already loaded. They open it
 * with RTLD_NOLOAD, call one of its exported test functions and drop the extra reference, so they
 * never load a module themselves. Install has to run before the code under test loads the copy,
 * because the copy reads its scenario only once.
 */
#include "testing/fake_pkcs11.h"

#include <dlfcn.h>

#include <algorithm>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"
#include "testing/temp_dir.h"

#ifndef ORVANE_FAKE_PKCS11_MODULE
#error "ORVANE_FAKE_PKCS11_MODULE must name the built fake module"
#endif

namespace orvane::testing {
namespace fs = std::filesystem;

FakeObject FakeObject::Certificate(Bytes der, Bytes id, std::string label) {
  FakeObject o;
  o.kind = Kind::kCertificate;
  o.value = std::move(der);
  o.id = std::move(id);
  o.label = std::move(label);
  return o;
}

FakeObject FakeObject::PrivateKey(CK_KEY_TYPE type, Bytes id, std::string keyPem) {
  FakeObject o;
  o.kind = Kind::kPrivateKey;
  o.keyType = type;
  o.id = std::move(id);
  o.keyPem = std::move(keyPem);
  return o;
}

// The keys match the ones that ParseScenario in the module reads. "nullInitialize" is written only
// when it is set, so an unset value leaves the module's C_Initialize(NULL) on its normal path.
std::string FakeScenario::ToJson() const {
  using nlohmann::json;
  json j;
  j["initialize"] = initialize;
  if (nullInitialize) j["nullInitialize"] = *nullInitialize;
  j["getSlotList"] = getSlotList;
  j["getSlotListAll"] = getSlotListAll;
  j["callDelayMicros"] = callDelayMicros;
  j["slots"] = json::array();
  for (const FakeSlot& s : slots) {
    json js = {{"id", s.id},
               {"description", s.description},
               {"manufacturer", s.manufacturer},
               {"tokenPresent", s.tokenPresent},
               {"insertedAfterCall", s.insertedAfterCall},
               {"insertedAfterCalls", s.insertedAfterCalls},
               {"getSlotInfo", s.getSlotInfo},
               {"label", s.label},
               {"serial", s.serial},
               {"pin", s.pin},
               {"login", s.login},
               {"pinTries", s.pinTries},
               {"pinLocked", s.pinLocked},
               {"tokenFlags", s.tokenFlags},
               {"getTokenInfo", s.getTokenInfo},
               {"openSession", s.openSession},
               {"findObjectsInit", s.findObjectsInit},
               {"findObjects", s.findObjects},
               {"getAttributeValue", s.getAttributeValue},
               {"sign", s.sign},
               {"endlessFind", s.endlessFind}};
    js["objects"] = json::array();
    for (const FakeObject& o : s.objects) {
      // A kind other than the two named ones is written as "certificate", which is also what the
      // module assumes when the class text is unknown.
      const char* kind = o.kind == FakeObject::Kind::kPrivateKey  ? "privateKey"
                         : o.kind == FakeObject::Kind::kPublicKey ? "publicKey"
                                                                  : "certificate";
      // Ids and values travel as hex, because the JSON text cannot hold raw bytes. Any key type
      // other than CKK_EC is written as "rsa".
      js["objects"].push_back({{"class", kind},
                               {"idHex", base::HexEncode(o.id)},
                               {"label", o.label},
                               {"valueHex", base::HexEncode(o.value)},
                               {"keyType", o.keyType == CKK_EC ? "ec" : "rsa"},
                               {"keyPem", o.keyPem}});
    }
    j["slots"].push_back(std::move(js));
  }
  return j.dump();
}

// The path comes from the compile-time macro. The #error above stops the build when the macro is
// not defined.
fs::path FakeModule::BuiltPath() { return ORVANE_FAKE_PKCS11_MODULE; }

fs::path FakeModule::Install(const fs::path& dir, const std::string& name,
                             const FakeScenario& scenario) {
  fs::create_directories(dir);
  fs::path target = dir / name;
  // When the name is reused, the file is overwritten. A copy that the process has already loaded
  // still keeps the scenario it read, which is why each scenario needs a fresh name.
  fs::copy_file(BuiltPath(), target, fs::copy_options::overwrite_existing);
  // The suffix is appended, not swapped in: "dir/a.so" gets "dir/a.so.json". This is the same path
  // the module builds from its own file name plus ".json".
  WriteTestFile(fs::path(target.string() + ".json"), scenario.ToJson());
  return target;
}

namespace {

// With RTLD_NOLOAD, dlopen returns a handle only for a library that is already loaded, and it
// raises that library's reference count. The caller must close any non-null handle, even when
// dlsym finds nothing.
template <class Fn>
Fn* Symbol(const fs::path& path, const char* name, void** handle) {
  *handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (*handle == nullptr) return nullptr;
  return reinterpret_cast<Fn*>(::dlsym(*handle, name));
}

}  // namespace

long FakeModule::Calls(const fs::path& path, const std::string& function) {
  void* handle = nullptr;
  auto* fn = Symbol<long(const char*)>(path, "fake_p11_calls", &handle);
  long n = fn != nullptr ? fn(function.c_str()) : 0;
  // Closing drops only the reference that the RTLD_NOLOAD open added. The module stays loaded for
  // whoever loaded it first.
  if (handle != nullptr) ::dlclose(handle);
  return n;
}

std::vector<std::string> FakeModule::Trace(const fs::path& path) {
  void* handle = nullptr;
  auto* fn = Symbol<long(char*, long)>(path, "fake_p11_trace", &handle);
  std::vector<std::string> names;
  if (fn != nullptr) {
    // The call is made twice. With (nullptr, 0), fn returns the trace length, say 24 for
    // "C_Initialize\nC_Finalize\n", and the second call copies that many bytes.
    std::string text(static_cast<size_t>(fn(nullptr, 0)), '\0');
    long whole = fn(text.data(), static_cast<long>(text.size()));
    // Calls made between the two reads can lengthen the trace, so the returned length may be
    // larger than the buffer. Taking the minimum keeps the text at the length sized by the first
    // read.
    text.resize(std::min(text.size(), static_cast<size_t>(whole)));
    // Each name ends with a line feed, so the loop stops right after the last one and adds no
    // empty entry. A final piece without a line feed is still kept whole.
    for (size_t start = 0, end; start < text.size(); start = end + 1) {
      end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      names.push_back(text.substr(start, end - start));
    }
  }
  if (handle != nullptr) ::dlclose(handle);
  return names;
}

long FakeModule::Violations(const fs::path& path) {
  void* handle = nullptr;
  auto* fn = Symbol<long()>(path, "fake_p11_violations", &handle);
  long n = fn != nullptr ? fn() : 0;
  if (handle != nullptr) ::dlclose(handle);
  return n;
}

}  // namespace orvane::testing
