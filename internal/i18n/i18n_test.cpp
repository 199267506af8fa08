/*
 * Tests for the translation layer: the built-in Turkish and English tables, the lookup and parsing
 * of translation files, placeholder filling by Tf, the mapping of error texts by TranslateError,
 * the case rule of ContainsIgnoreCase, the language names, and reads racing against language
 * switches. The current table is process-wide state, so the fixture puts the process back into
 * Turkish with the built-in table after each test. Tests that want files write them into a
 * per-test temporary folder and pass its "exe" and "work" subfolders as lookup dirs. Tests that
 * must not see files pass NoFiles, so only built-in tables serve.
 */
#include "internal/i18n/i18n.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <set>
#include <thread>

#include "testing/temp_dir.h"

namespace orvane::i18n {
namespace {

namespace fs = std::filesystem;
using orvane::testing::TempDir;
using orvane::testing::WriteTestFile;

// The keys of the built-in tables, in their order.
constexpr std::string_view kKeys[] = {"app.title",
                                      "app.settings",
                                      "app.refresh",
                                      "app.update",
                                      "app.sign",
                                      "app.close",
                                      "app.cancel",
                                      "app.connect",
                                      "app.connected",
                                      "app.success",
                                      "app.info",
                                      "app.error",
                                      "cards.title",
                                      "cards.not_found",
                                      "cards.no_cards_info",
                                      "cards.connect_success",
                                      "cards.connect_error",
                                      "cards.drivers_error",
                                      "cards.no_certificates",
                                      "cards.no_certificates_preview",
                                      "cards.pin_required_preview",
                                      "certs.title",
                                      "certs.not_selected",
                                      "certs.connect_first",
                                      "certs.status_valid",
                                      "certs.status_invalid",
                                      "certs.valid",
                                      "certs.expired",
                                      "certs.detail_status",
                                      "certs.detail_owner",
                                      "certs.detail_issuer",
                                      "certs.detail_valid_from",
                                      "certs.detail_valid_to",
                                      "certs.detail_tc",
                                      "certs.cannot_set_invalid_as_default",
                                      "certs.failed_to_save_config",
                                      "pin.title",
                                      "pin.placeholder",
                                      "pin.info",
                                      "pin.empty_error",
                                      "pin.sign",
                                      "settings.title",
                                      "settings.driver_section",
                                      "settings.default_driver",
                                      "settings.driver_auto",
                                      "settings.signature_section",
                                      "settings.timestamp_server",
                                      "settings.signature_profile",
                                      "settings.language_section",
                                      "settings.language",
                                      "settings.certificate_section",
                                      "settings.no_certificate_selected",
                                      "settings.certificate_selected",
                                      "settings.select_certificate",
                                      "settings.select_default_certificate",
                                      "settings.certificate_selection",
                                      "settings.certificate_saved",
                                      "settings.select_certificate_first",
                                      "settings.save",
                                      "settings.save_success",
                                      "settings.save_error",
                                      "settings.restart_required",
                                      "sign.select_file",
                                      "sign.file_create_error",
                                      "sign.certificate_mismatch_title",
                                      "sign.certificate_mismatch_warning",
                                      "sign.all_files",
                                      "sign.pdf_files",
                                      "sign.word_files",
                                      "sign.excel_files",
                                      "sign.connect_card_first",
                                      "sign.select_cert_first",
                                      "sign.pkcs11_error",
                                      "sign.cert_mismatch",
                                      "sign.file_read_error",
                                      "sign.create_error",
                                      "sign.error_ts001",
                                      "sign.error_ca001",
                                      "sign.error_ocsp001",
                                      "sign.error_rev001",
                                      "sign.error_encrypted",
                                      "sign.error_certified",
                                      "sign.error_pdf_damaged",
                                      "sign.error_pdf_limits",
                                      "sign.error_signer_certificate",
                                      "sign.error_card",
                                      "sign.error_pdf_write",
                                      "sign.save_error",
                                      "sign.success_title",
                                      "sign.success_message",
                                      "sign.pades_success_title",
                                      "sign.pades_success_message",
                                      "sign.pades_size_error",
                                      "sign.xades_success_title",
                                      "sign.xades_success_message",
                                      "sign.esa_success_title",
                                      "sign.esa_success_message",
                                      "update.title",
                                      "update.up_to_date",
                                      "update.checking",
                                      "update.available",
                                      "update.new_version",
                                      "update.check_failed",
                                      "update.restart",
                                      "error.no_card_inserted",
                                      "error.no_slots",
                                      "error.no_private_key",
                                      "error.no_certificate",
                                      "error.login_failed",
                                      "error.pin_locked",
                                      "error.cert_expired",
                                      "error.cert_not_yet_valid",
                                      "error.driver_load_failed",
                                      "error.pkcs11_load_failed",
                                      "error.session_failed",
                                      "error.slot_list_failed",
                                      "error.drivers_dir_failed",
                                      "error.no_drivers",
                                      "error.no_working_driver",
                                      "error.cert_search_failed",
                                      "error.cert_find_failed",
                                      "api.missing_param",
                                      "api.download_failed",
                                      "api.download_http_error",
                                      "api.download_read_error",
                                      "api.timestamp_not_initialized",
                                      "api.post_create_failed",
                                      "api.post_failed",
                                      "api.post_read_error",
                                      "api.post_http_error",
                                      "api.sign_bes_not_implemented",
                                      "api.signature_failed",
                                      "api.post_signed_doc_failed",
                                      "api.tc_card_not_found",
                                      "api.certificate_not_found",
                                      "api.certificate_invalid",
                                      "api.config_save_failed",
                                      "api.certificate_set_success",
                                      "api.request_cancelled",
                                      "service.running",
                                      "service.starting",
                                      "service.stopped",
                                      "tray.show",
                                      "tray.quit"

};

// No folder at all: only the built-in tables can serve.
internal::LookupDirs NoFiles() { return {std::nullopt, {}}; }

// Every test leaves the process in Turkish with the built-in table, as it started.
class I18nTest : public ::testing::Test {
 protected:
  // NoFiles keeps this restore independent of any file the test left in its temporary folder.
  // Without this, a test that ends in English or on a one-key file table would break later tests,
  // such as the one that expects Turkish at start.
  void TearDown() override { ASSERT_TRUE(internal::SetLanguageFrom("tr", NoFiles())); }

  // Switches using built-in tables only. ASSERT_TRUE here ends only this helper on failure, not
  // the calling test, and gtest still records the failure.
  void Use(std::string_view code) { ASSERT_TRUE(internal::SetLanguageFrom(code, NoFiles())); }

  // A fake installation: the executable's folder and a separate working directory.
  internal::LookupDirs Dirs() const { return {tmp_ / "exe", tmp_ / "work"}; }

  // Each test gets a fresh folder, so files written by one test never reach another test's lookup.
  TempDir tmp_;
};

// The placeholders (%s, %d, ...) of a text, %% excluded.
std::vector<char> Verbs(std::string_view text) {
  // Only the character right after each '%' is recorded, so a width or flag counts in place of the
  // verb: "%5d" yields '5'. The comparison still holds because both languages must use identical
  // sequences.
  std::vector<char> verbs;
  // The loop stops one byte short of the end so that text[i + 1] stays in range. A '%' in the last
  // position is therefore not counted.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    // "%%" is an escaped percent sign: skipping its second byte keeps it from being read as the
    // start of a verb. Trace of "%d%%%s": at 0 'd' is recorded; at 2 the pair is skipped to 4; at
    // 4 's' is recorded, giving {d, s}.
    if (text[i + 1] == '%') {
      ++i;
      continue;
    }
    verbs.push_back(text[i + 1]);
  }
  return verbs;
}

// The Turkish table comes from the static initialiser before main. Later tests see it only because
// each TearDown restores it.
TEST_F(I18nTest, StartsInTurkishWithTheBuiltInTable) {
  EXPECT_EQ(GetLanguage(), "tr");
  EXPECT_EQ(T("app.title"), "Orvane e-İmza Uygulaması");
}

// ordered_json keeps the document's key order, which a plain map parse would lose. That lets the
// key list be compared with kKeys entry by entry. The parsed Table is then checked for 144 entries
// on its own.
TEST_F(I18nTest, BuiltInTablesHoldTheSameKeysInOrder) {
  for (std::string_view code : {"tr", "en"}) {
    SCOPED_TRACE(code);
    auto doc = internal::EmbeddedTranslations(code);
    ASSERT_TRUE(doc);
    auto json = nlohmann::ordered_json::parse(*doc);
    ASSERT_TRUE(json.is_object());
    std::vector<std::string> keys;
    for (auto& [key, value] : json.items()) {
      keys.push_back(key);
      EXPECT_TRUE(value.is_string()) << key;
      EXPECT_FALSE(value.get<std::string>().empty()) << key;
    }
    EXPECT_EQ(keys, std::vector<std::string>(std::begin(kKeys), std::end(kKeys)));
    auto table = internal::ParseTranslations(*doc);
    ASSERT_TRUE(table) << table.error().Message();
    EXPECT_EQ(table->size(), 144u);
  }
  // These dereferences rely on the loop above having asserted that both documents exist and parse.
  auto tr = internal::ParseTranslations(*internal::EmbeddedTranslations("tr"));
  auto en = internal::ParseTranslations(*internal::EmbeddedTranslations("en"));
  ASSERT_TRUE(tr && en);
  // Every key must carry the same placeholder sequence in both languages. Otherwise one Tf call
  // with fixed arguments would fill the texts of the two languages differently.
  for (std::string_view key : kKeys) {
    auto t = tr->find(key);
    auto e = en->find(key);
    ASSERT_TRUE(t != tr->end() && e != en->end()) << key;
    EXPECT_EQ(Verbs(t->second), Verbs(e->second)) << key;
  }
  // Only "tr" and "en" have built-in documents. Any other code fails with the code named in the
  // message.
  auto none = internal::EmbeddedTranslations("de");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "no translations available for language: de");
}

// Texts are compared exactly, including the blank lines written as "\n\n" and non-ASCII letters,
// so a change to either built-in document shows up here.
TEST_F(I18nTest, TextsInBothLanguages) {
  struct Case {
    std::string_view key, en, tr;
  };
  const Case cases[] = {
      {"app.title", "Orvane e-Signature Application", "Orvane e-İmza Uygulaması"},
      {"app.sign", "Sign", "Test İmzası"},
      {"app.connected", "Connected ✓", "Bağlı ✓"},
      {"cards.no_cards_info",
       "No smart card detected.\n\nPlease insert your card and click Refresh.",
       "Hiçbir akıllı kart bulunamadı.\n\nLütfen kartınızı takın ve Yenile butonuna basın."},
      {"settings.restart_required",
       "Please restart the application for language changes to take full effect.",
       "Dil değişikliğinin tam olarak uygulanması için uygulamayı yeniden başlatın."},
      {"sign.esa_success_message",
       "Test archive signature successfully created!\n\nFormat: CAdES-A (ESA)\nFile: "
       "sample.txt.p7s",
       "Test arşiv imzası başarıyla atıldı!\n\nFormat: CAdES-A (ESA)\nDosya: sample.txt.p7s"},
      {"api.timestamp_not_initialized",
       "Timestamp configuration not initialized. Please call InitiliazeCert method first.",
       "Zaman damgası yapılandırması başlatılmadı. Lütfen önce InitiliazeCert metodunu çağırın."},
      {"sign.error_encrypted",
       "Failed to create signature: the document is encrypted and cannot be signed.",
       "İmza oluşturulamadı: belge şifreli olduğu için imzalanamaz."},
      {"sign.error_certified",
       "Failed to create signature: the document is certified and allows no changes.",
       "İmza oluşturulamadı: belge, değişikliğe izin vermeyen bir onay imzası (sertifikasyon) "
       "taşıyor."},
      {"sign.error_pdf_damaged",
       "Failed to create signature: the PDF document is damaged and cannot be read.",
       "İmza oluşturulamadı: PDF belgesi bozuk olduğu için okunamıyor."},
      {"sign.error_card", "Failed to create signature: the card could not sign.",
       "İmza oluşturulamadı: kart imzayı atamadı."},
      {"api.signature_failed", "Signature failed", "Test İmzası Başarısız"},
      {"service.stopped", "Signature service unavailable", "İmza servisi çalışmıyor"},
      {"tray.quit", "Quit", "Çıkış"},
  };
  // Both languages are read after explicit switches, so the result does not depend on the language
  // left by an earlier test.
  Use("en");
  for (const auto& c : cases) EXPECT_EQ(T(c.key), c.en) << c.key;
  Use("tr");
  for (const auto& c : cases) EXPECT_EQ(T(c.key), c.tr) << c.key;
}

// A missing key comes back unchanged, and the empty key returns the empty text.
TEST_F(I18nTest, UnknownKeyIsShownAsItself) {
  for (std::string_view code : {"tr", "en"}) {
    Use(code);
    EXPECT_EQ(T("cards.no_such_key"), "cards.no_such_key");
    EXPECT_EQ(T(""), "");
    // An unknown key is still run through the formatter as its own text, so its "%s" is filled:
    // "no.such.key %s" with "x" gives "no.such.key x".
    EXPECT_EQ(Tf("no.such.key %s", "x"), "no.such.key x");
  }
}

// Codes are matched exactly: upper case, mixed case, a trailing space and the empty code are all
// refused. After each refusal the English language and table must still be in place.
TEST_F(I18nTest, RefusesUnsupportedLanguages) {
  Use("en");
  for (std::string_view code : {"EN", "de", "", "tr ", "Tr"}) {
    auto r = SetLanguage(code);
    ASSERT_FALSE(r) << code;
    EXPECT_EQ(r.error().Message(), "unsupported language: " + std::string(code));
    EXPECT_EQ(GetLanguage(), "en");
    EXPECT_EQ(T("app.close"), "Close");
  }
}

TEST_F(I18nTest, SetLanguageSwitchesTable) {
  // SetLanguage looks in the real executable and working folders. The test passes only while no
  // translation file lies there.
  ASSERT_TRUE(SetLanguage("en"));  // the real folders: none holds a translation file
  EXPECT_EQ(GetLanguage(), "en");
  EXPECT_EQ(T("pin.sign"), "Sign");
  ASSERT_TRUE(SetLanguage("tr"));
  EXPECT_EQ(GetLanguage(), "tr");
  EXPECT_EQ(T("pin.sign"), "İmzala");
}

// The file holds one key, so every other key falls back to its own name.
TEST_F(I18nTest, TranslationFileReplacesTheWholeTable) {
  WriteTestFile(tmp_ / "exe" / "translations" / "tr.json", R"({"app.title": "Özel Başlık"})");
  ASSERT_TRUE(internal::SetLanguageFrom("tr", Dirs()));
  EXPECT_EQ(GetLanguage(), "tr");
  EXPECT_EQ(T("app.title"), "Özel Başlık");
  EXPECT_EQ(T("app.close"), "app.close");
  // TranslateError still finds its row, but the row's text lookup misses in this table, so the
  // result is the row key itself.
  EXPECT_EQ(TranslateError(Error("no card inserted")), "error.no_card_inserted");
  // English has no file there: its built-in table serves.
  ASSERT_TRUE(internal::SetLanguageFrom("en", Dirs()));
  EXPECT_EQ(T("app.close"), "Close");
}

// The candidate list is checked first for order and then for effect. A file is added at each
// lower-priority place before the next, so each new file must override the ones already written.
TEST_F(I18nTest, TranslationFileLookupOrder) {
  const fs::path exeFirst = tmp_ / "exe" / "translations" / "en.json";
  const fs::path exeNested = tmp_ / "exe" / "internal" / "i18n" / "translations" / "en.json";
  const fs::path workNested = tmp_ / "work" / "internal" / "i18n" / "translations" / "en.json";
  EXPECT_EQ(internal::TranslationFileCandidates("en", Dirs()),
            (std::vector<fs::path>{exeFirst, exeNested, workNested}));
  // Without the executable's folder the list is empty, even though a working directory is given.
  EXPECT_TRUE(internal::TranslationFileCandidates("en", NoFiles()).empty());

  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions
  // returning void, and this lambda returns the title.
  auto titleFrom = [&](const internal::LookupDirs& dirs) {
    EXPECT_TRUE(internal::SetLanguageFrom("en", dirs));
    return T("app.title");
  };
  EXPECT_EQ(titleFrom(Dirs()), "Orvane e-Signature Application");
  WriteTestFile(workNested, R"({"app.title": "work"})");
  EXPECT_EQ(titleFrom(Dirs()), "work");
  WriteTestFile(exeNested, R"({"app.title": "exe nested"})");
  EXPECT_EQ(titleFrom(Dirs()), "exe nested");
  WriteTestFile(exeFirst, R"({"app.title": "exe"})");
  EXPECT_EQ(titleFrom(Dirs()), "exe");

  // Without the executable's folder no file is tried, not even the working directory's.
  EXPECT_EQ(titleFrom({std::nullopt, tmp_ / "work"}), "Orvane e-Signature Application");

  // An entry that cannot be read as a file is passed over.
  fs::remove(exeFirst);
  // A directory at the first candidate's path cannot be read as a file. The lookup moves on to the
  // next candidate instead of failing.
  fs::create_directories(exeFirst);
  EXPECT_EQ(titleFrom(Dirs()), "exe nested");

  // LoadTranslationFile returns the raw text of the file it chose, not a parsed table.
  auto text = internal::LoadTranslationFile("en", Dirs());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"app.title": "exe nested"})");
  // No "tr.json" exists at any candidate, so the lookup reports not found rather than falling back
  // to the built-in table. That fallback happens only in LoadTranslations.
  auto missing = internal::LoadTranslationFile("tr", Dirs());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "translation file not found for: tr");
}

// Each content is rejected as a whole. The cases cover an empty file, broken syntax, a trailing
// comma, non-object documents, non-text values, nesting, data after the object and malformed
// bytes. The language and table stay Turkish, as the fixture left them, after every refusal.
TEST_F(I18nTest, BrokenTranslationFileChangesNothing) {
  const std::string cases[] = {
      "",
      "{",
      "{\"app.title\": \"x\",}",
      "[]",
      "\"app.title\"",
      "null",
      "{\"app.title\": 5}",
      "{\"app.title\": null}",
      "{\"app.title\": true}",
      "{\"app.title\": [\"x\"]}",
      "{\"app\": {\"title\": \"x\"}}",
      "{\"app.title\": \"x\"} {}",
      "{\"app.title\": \"\xff\xfe\"}",
  };
  const fs::path file = tmp_ / "exe" / "translations" / "en.json";
  // The same file is overwritten for each case, so every call reads exactly one of the broken
  // contents.
  for (const auto& content : cases) {
    SCOPED_TRACE(content);
    WriteTestFile(file, content);
    auto r = internal::SetLanguageFrom("en", Dirs());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("failed to parse translations: "))
        << r.error().Message();
    EXPECT_EQ(GetLanguage(), "tr");
    EXPECT_EQ(T("app.title"), "Orvane e-İmza Uygulaması");
  }
  // The message names the first non-text value by its key. A valid pair before it does not make
  // the file acceptable.
  WriteTestFile(file, "{\"a\": \"b\", \"c\": 1}");
  auto r = internal::SetLanguageFrom("en", Dirs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to parse translations: value of \"c\" is not a string");
  WriteTestFile(file, "[1]");
  r = internal::SetLanguageFrom("en", Dirs());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to parse translations: translations must be a JSON object");
}

// The first candidate is over the limit while a later candidate, "{}", is within it. The lookup
// fails on the first instead of skipping to the second.
TEST_F(I18nTest, OversizedTranslationFileIsRefusedNotSkipped) {
  WriteTestFile(tmp_ / "exe" / "translations" / "en.json", R"({"app.title": "too long"})");
  WriteTestFile(tmp_ / "work" / "internal" / "i18n" / "translations" / "en.json", "{}");
  // With maxBytes = 10, the 25-byte first file is refused and the message reports the limit.
  auto r = internal::LoadTranslationFile("en", Dirs(), {.maxBytes = 10});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("is larger than 10 bytes"), std::string::npos)
      << r.error().Message();
  // Under the default limit.
  std::string big = "{\"app.title\": \"" + std::string((4 << 20) + 1, 'x') + "\"}";
  WriteTestFile(tmp_ / "exe" / "translations" / "en.json", big);
  auto s = internal::SetLanguageFrom("en", Dirs());
  ASSERT_FALSE(s);
  // The size error comes back wrapped in the parse prefix, as SetLanguageFrom wraps any load
  // failure. Only 200 characters are printed on failure, to keep the log short.
  EXPECT_TRUE(s.error().Message().starts_with("failed to parse translations: translation file "))
      << s.error().Message().substr(0, 200);
  EXPECT_EQ(GetLanguage(), "tr");
}

TEST_F(I18nTest, TfFillsPlaceholdersInEitherLanguage) {
  Use("tr");
  // A string argument and an integer argument give the same text, so the placeholder is filled
  // from either type.
  EXPECT_EQ(Tf("api.certificate_not_found", "12345678901"),
            "TC numarası 12345678901 olan sertifika bulunamadı");
  // 12345678901 is above the 32-bit int maximum of 2147483647, hence int64_t here and long long
  // below.
  EXPECT_EQ(Tf("api.certificate_not_found", int64_t{12345678901}),
            "TC numarası 12345678901 olan sertifika bulunamadı");
  EXPECT_EQ(Tf("cards.connect_success", 3), "Karta başarıyla bağlanıldı!\n\n3 sertifika bulundu.");
  Use("en");
  EXPECT_EQ(Tf("api.certificate_not_found", 12345678901LL),
            "Certificate with TC number 12345678901 not found");
  EXPECT_EQ(Tf("sign.certificate_mismatch_warning", "A", "B"),
            "The certificate selected in settings (A) differs from the current certificate "
            "(B).\n\nProceeding with current certificate.");
  // With no arguments, a text without placeholders comes back as it is.
  EXPECT_EQ(Tf("app.close"), "Close");
}

// Verbs that take an argument (%s, %x, %d) become "%!verb(MISSING)" once the arguments run out,
// and widths and precisions are dropped from the marker. %n, %p and a lone trailing '%' are copied
// literally and consume no argument. For "1", the first %s takes it and every later filling verb
// is marked.
TEST_F(I18nTest, TfNeverTrustsTheTextOfAFile) {
  // A text with more verbs than arguments, a %n, huge widths and precisions: a C printf would
  // read the stack or write memory here.
  WriteTestFile(tmp_ / "exe" / "translations" / "en.json",
                R"({"api.certificate_not_found": "%s%s%n%x%p%999999999d%.999999999s%",)"
                R"( "api.certificate_invalid": "%999999999d|%-999999999s|"})");
  ASSERT_TRUE(internal::SetLanguageFrom("en", Dirs()));
  EXPECT_EQ(Tf("api.certificate_not_found", "1"),
            "1%!s(MISSING)%n%!x(MISSING)%p%!d(MISSING)%!s(MISSING)%");
  EXPECT_EQ(Tf("api.certificate_not_found"),
            "%!s(MISSING)%!s(MISSING)%n%!x(MISSING)%p%!d(MISSING)%!s(MISSING)%");
  // Surplus arguments beyond the two verbs must not break formatting. The size bound shows that a
  // width of 999999999 is not honoured in full. The leading space shows the number is still padded
  // on the left.
  const std::string wide = Tf("api.certificate_invalid", 7, "x", "surplus", 1.5);
  EXPECT_LE(wide.size(), 2100u);
  EXPECT_TRUE(wide.starts_with(" ")) << wide.substr(0, 20);
}

// An empty key means no row may match. The error's text must then come back unchanged.
struct ErrorCase {
  Error err;
  std::string_view key;   // the row that must decide
  std::string_view text;  // else: the text expected back unchanged
};

TEST_F(I18nTest, TranslateErrorTable) {
  // The code 0xA4 travels with the error. The matching below works on the text, which names
  // CKR_PIN_LOCKED.
  const Error pinLocked("pkcs11: 0xA4: CKR_PIN_LOCKED", 0xA4);
  // Rows are tried in table order, and the first phrase found decides. Wrapped texts that contain
  // both "login failed" and the pin-locked phrase map to the pin-locked row, so that row precedes
  // "login failed".
  const ErrorCase cases[] = {
      {Error::Wrap("login failed", pinLocked), "error.pin_locked", {}},
      {Error::Wrap("failed to sign", Error::Wrap("login failed", pinLocked)),
       "error.pin_locked",
       {}},
      {Error("login failed: pkcs11: 0xA0: CKR_PIN_INCORRECT"), "error.login_failed", {}},
      {Error("login failed"), "error.login_failed", {}},
      {Error("LOGIN FAILED"), "error.login_failed", {}},
      {Error("error: ckr_pin_locked"), "error.pin_locked", {}},
      {Error("no card inserted"), "error.no_card_inserted", {}},
      {Error("no PKCS#11 slots found - please check if the smart card is inserted"),
       "error.no_slots",
       {}},
      {Error("no private key found in the smart card"), "error.no_private_key", {}},
      {Error("no certificate found in the smart card - please make sure the certificate is "
             "installed"),
       "error.no_certificate",
       {}},
      {Error("certificate has expired (expired on: 2024-01-01 00:00:00, current time: "
             "2025-01-01 10:00:00)"),
       "error.cert_expired",
       {}},
      {Error("certificate is not yet valid (valid from: 2030-01-01 00:00:00, current time: "
             "2025-01-01 10:00:00)"),
       "error.cert_not_yet_valid",
       {}},
      {Error("failed to load driver: akis"), "error.driver_load_failed", {}},
      {Error("failed to load PKCS#11 library: /opt/drivers/libakis.so"),
       "error.pkcs11_load_failed",
       {}},
      {Error("failed to open session: pkcs11: 0x3: CKR_SLOT_ID_INVALID"),
       "error.session_failed",
       {}},
      {Error("failed to get slot list: pkcs11: 0x30: CKR_DEVICE_ERROR"),
       "error.slot_list_failed",
       {}},
      {Error("failed to read drivers directory: open /x: no such file or directory"),
       "error.drivers_dir_failed",
       {}},
      {Error(base::Sprintf("no %s files found in drivers directory: %s", ".so", "/x")),
       "error.no_drivers",
       {}},
      {Error("no working driver found: failed to initialize driver: pkcs11: 0x5: "
             "CKR_GENERAL_ERROR"),
       "error.no_working_driver",
       {}},
      // An earlier row wins over "no working driver found".
      {Error("no working driver found. Last error: failed to load PKCS#11 library: /d/a.so"),
       "error.pkcs11_load_failed",
       {}},
      {Error("failed to init certificate search: pkcs11: 0x5: CKR_GENERAL_ERROR"),
       "error.cert_search_failed",
       {}},
      {Error("failed to find certificates: pkcs11: 0x5: CKR_GENERAL_ERROR"),
       "error.cert_find_failed",
       {}},
      // No row: the text itself.
      {Error("failed to init private key search: pkcs11: 0x5: CKR_GENERAL_ERROR"),
       {},
       "failed to init private key search: pkcs11: 0x5: CKR_GENERAL_ERROR"},
      {Error("no .dll files found"), {}, "no .dll files found"},
      {Error("LOGİN FAILED"), {}, "LOGİN FAILED"},  // only ASCII letters fold
      {Error(""), {}, ""},
  };
  // Each case runs in both languages, since the row key is language-independent and only its text
  // differs.
  for (std::string_view code : {"tr", "en"}) {
    Use(code);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(code) + ": " + c.err.Message());
      if (c.key.empty()) {
        EXPECT_EQ(TranslateError(c.err), c.text);
      } else {
        // Without this check, a key missing from the table would make both sides equal to the key,
        // and the test would pass vacuously.
        ASSERT_NE(T(c.key), c.key);
        EXPECT_EQ(TranslateError(c.err), T(c.key));
      }
    }
  }
  // The loop ends in English, so this checks the full English text reached through a wrapped
  // error.
  EXPECT_EQ(TranslateError(Error::Wrap("login failed", pinLocked)),
            "Login failed.\n\nThe PIN is locked. Please unblock it using your token software with "
            "PUK/Unblock, or contact your organization.");
}

// Every form of "no error" (null pointer, empty optional, successful Result of int or of void)
// yields the empty text. A present error goes through the same table in each form.
TEST_F(I18nTest, TranslateErrorOfNoError) {
  EXPECT_EQ(TranslateError(nullptr), "");
  EXPECT_EQ(TranslateError(std::optional<Error>()), "");
  EXPECT_EQ(TranslateError(Result<int>(5)), "");
  EXPECT_EQ(TranslateError(Result<void>()), "");
  const Error err("no card inserted");
  EXPECT_EQ(TranslateError(&err), T("error.no_card_inserted"));
  EXPECT_EQ(TranslateError(std::optional<Error>(err)), T("error.no_card_inserted"));
  Result<void> failed = Fail("no card inserted");
  EXPECT_EQ(TranslateError(failed), T("error.no_card_inserted"));
}

// Unlike std::string_view::find, an empty pattern in a non-empty text does not match. Only two
// empty texts match, through the byte-for-byte equality case.
TEST(ContainsIgnoreCase, Rule) {
  struct Case {
    std::string_view text, pattern;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},  // equal byte for byte
      {"abc", "", false},
      {"", "a", false},
      {"ab", "abc", false},
      {"abc", "abc", true},
      {"ABC", "abc", true},
      {"xx Login Failed: y", "login failed", true},
      {"login faile", "login failed", false},
      {"no .so files", "NO .SO FILES", true},
      {"[\\]^_`", "{|}~\x7f", false},  // only A-Z fold
      {"\xc4\xb0", "i", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(internal::ContainsIgnoreCase(c.text, c.pattern), c.want)
        << "'" << c.text << "' / '" << c.pattern << "'";
  }
}

// The language list is in the order "tr", "en". Any code not known exactly, including upper case
// and empty, is returned as its own name.
TEST(LanguageNames, Codes) {
  EXPECT_EQ(GetAvailableLanguages(), (std::vector<std::string>{"tr", "en"}));
  EXPECT_EQ(GetLanguageName("tr"), "Türkçe");
  EXPECT_EQ(GetLanguageName("en"), "English");
  EXPECT_EQ(GetLanguageName("de"), "de");
  EXPECT_EQ(GetLanguageName("TR"), "TR");
  EXPECT_EQ(GetLanguageName(""), "");
}

// Every value a reader sees must belong to one of the two tables: a title, a filled text, a
// translated error and the code "tr" or "en". A read during a switch must never yield a key, raw
// error text or an unknown code. Counting failures in an atomic avoids calling gtest assertions
// from several threads.
TEST_F(I18nTest, ConcurrentReadersAndLanguageSwitches) {
  const std::set<std::string> titles = {"Orvane e-Signature Application",
                                        "Orvane e-İmza Uygulaması"};
  const std::set<std::string> notFound = {"Certificate with TC number 42 not found",
                                          "TC numarası 42 olan sertifika bulunamadı"};
  std::atomic<int> bad{0};
  {
    // The jthreads join when this scope closes, so all threads have ended before bad is read
    // below, and the referenced sets outlive every thread.
    std::vector<std::jthread> readers;
    for (int r = 0; r < 4; ++r) {
      readers.emplace_back([&] {
        for (int i = 0; i < 3000; ++i) {
          if (!titles.contains(T("app.title"))) ++bad;
          if (!notFound.contains(Tf("api.certificate_not_found", 42))) ++bad;
          if (TranslateError(Error("no card inserted")) == "no card inserted") ++bad;
          const std::string lang = GetLanguage();
          if (lang != "tr" && lang != "en") ++bad;
        }
      });
    }
    std::jthread writer([&] {
      for (int i = 0; i < 300; ++i) {
        // Switches alternate, starting with "en" at i = 0 and ending with "tr" at i = 299.
        if (!internal::SetLanguageFrom(i % 2 ? "tr" : "en", NoFiles())) ++bad;
        // A refused switch between successful ones must leave the table intact for the readers.
        if (SetLanguage("de")) ++bad;
      }
    });
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace orvane::i18n
