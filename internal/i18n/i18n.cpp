/*
 * Keeps the program's user-facing texts as a key-to-text table for one of two languages, Turkish
 * or English, and serves lookups from any thread. A static initializer loads Turkish before main,
 * and SetLanguage later swaps in another table. A table comes from the first readable regular file
 * among a few candidate paths next to the executable or under the working directory; when no file
 * is found, it comes from the JSON built in here. Either text goes through a streaming reader that
 * accepts only one flat object of strings. T looks keys up under a shared lock and falls back to
 * the key itself, and TranslateError maps low-level error messages onto these texts by
 * case-insensitive substring.
 */
#include "internal/i18n/i18n.h"

#include <nlohmann/json.hpp>

#include <array>
#include <mutex>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "internal/base/files.h"

namespace orvane::i18n {
namespace fs = std::filesystem;
namespace {

// The built-in tables, in the order the translators keep them: app, cards, certs, pin,
// settings, sign, update, error, api, service, tray. Both hold the same keys, and a text's
// placeholders are the same in both languages.
constexpr std::string_view kTurkish = R"json(
{
  "app.title": "Orvane e-İmza Uygulaması",
  "app.settings": "Ayarlar",
  "app.refresh": "Yenile",
  "app.update": "Güncelle",
  "app.sign": "Test İmzası",
  "app.close": "Kapat",
  "app.cancel": "İptal",
  "app.connect": "Bağlan",
  "app.connected": "Bağlı ✓",
  "app.success": "Başarılı",
  "app.info": "Bilgi",
  "app.error": "Hata",
  "cards.title": "Bağlı Kartlar",
  "cards.not_found": "Kart bulunamadı",
  "cards.no_cards_info": "Hiçbir akıllı kart bulunamadı.\n\nLütfen kartınızı takın ve Yenile butonuna basın.",
  "cards.connect_success": "Karta başarıyla bağlanıldı!\n\n%d sertifika bulundu.",
  "cards.connect_error": "Karta bağlanılamadı.",
  "cards.drivers_error": "Kart sürücüleri yüklenemedi.",
  "cards.no_certificates": "Kartta sertifika bulunamadı.",
  "cards.no_certificates_preview": "Kart PIN girilmeden okunduğunda sertifika bulunamadı.\n\nSertifikaları görmek için karta bağlanın.",
  "cards.pin_required_preview": "Bu kart sertifikalarını yalnızca PIN girildikten sonra gösteriyor.\n\nBağlan butonuna basın ve PIN kodunuzu girin.",
  "certs.title": "Sertifikalar",
  "certs.not_selected": "Sertifika seçilmedi",
  "certs.connect_first": "Önce bir karta bağlanın",
  "certs.status_valid": "Geçerli ✓",
  "certs.status_invalid": "Geçersiz ⚠",
  "certs.valid": "Geçerli",
  "certs.expired": "Süresi dolmuş",
  "certs.detail_status": "Durum: %s",
  "certs.detail_owner": "Sahibi: %s",
  "certs.detail_issuer": "Yayınlayan: %s",
  "certs.detail_valid_from": "Geçerlilik: %s",
  "certs.detail_valid_to": "Bitiş: %s",
  "certs.detail_tc": "TC: %s",
  "certs.cannot_set_invalid_as_default": "Bu sertifikanın süresi dolmuş veya geçersiz. Varsayılan olarak seçilemez.",
  "certs.failed_to_save_config": "Yapılandırma dosyası kaydedilemedi.",
  "pin.title": "PIN Doğrulama",
  "pin.placeholder": "PIN kodunuzu girin",
  "pin.info": "Test imzası için PIN kodunuzu girin",
  "pin.empty_error": "PIN boş olamaz",
  "pin.sign": "İmzala",
  "settings.title": "Ayarlar",
  "settings.driver_section": "Sürücü Ayarları",
  "settings.default_driver": "Varsayılan Sürücü:",
  "settings.driver_auto": "Otomatik",
  "settings.signature_section": "İmza Ayarları",
  "settings.timestamp_server": "Zaman Damgası Sunucusu:",
  "settings.signature_profile": "İmza Profili:",
  "settings.language_section": "Dil Ayarları",
  "settings.language": "Dil:",
  "settings.certificate_section": "Sertifika Ayarları",
  "settings.no_certificate_selected": "Sertifika seçilmedi",
  "settings.certificate_selected": "Seçili Sertifika: %s",
  "settings.select_certificate": "Sertifika Seç",
  "settings.select_default_certificate": "Varsayılan Sertifikayı Seç",
  "settings.certificate_selection": "Sertifika Seçimi",
  "settings.certificate_saved": "Varsayılan sertifika kaydedildi.",
  "settings.select_certificate_first": "Lütfen önce bir sertifika seçin.",
  "settings.save": "Ayarları Kaydet",
  "settings.save_success": "Ayarlar kaydedildi",
  "settings.save_error": "Ayarlar kaydedilemedi.",
  "settings.restart_required": "Dil değişikliğinin tam olarak uygulanması için uygulamayı yeniden başlatın.",
  "sign.select_file": "Dosya Seç",
  "sign.file_create_error": "Örnek dosya oluşturulamadı.",
  "sign.certificate_mismatch_title": "Sertifika Uyuşmazlığı",
  "sign.certificate_mismatch_warning": "Ayarlarda seçili sertifika (%s) mevcut sertifikadan (%s) farklı.\n\nMevcut sertifika ile devam ediliyor.",
  "sign.all_files": "Tüm Dosyalar",
  "sign.pdf_files": "PDF Dosyaları",
  "sign.word_files": "Word Belgeleri",
  "sign.excel_files": "Excel Çalışma Kitapları",
  "sign.connect_card_first": "önce bir karta bağlanın",
  "sign.select_cert_first": "önce bir sertifika seçin",
  "sign.pkcs11_error": "Akıllı karta erişilemedi.",
  "sign.cert_mismatch": "Sertifika eşleşmedi.",
  "sign.file_read_error": "Dosya okunamadı.",
  "sign.create_error": "İmza oluşturulamadı.",
  "sign.error_ts001": "İmza oluşturulamadı. (Hata: TS-001)",
  "sign.error_ca001": "İmza oluşturulamadı. (Hata: CA-001)",
  "sign.error_ocsp001": "İmza oluşturulamadı. (Hata: OCSP-001)",
  "sign.error_rev001": "İmza oluşturulamadı. (Hata: REV-001)",
  "sign.error_encrypted": "İmza oluşturulamadı: belge şifreli olduğu için imzalanamaz.",
  "sign.error_certified": "İmza oluşturulamadı: belge, değişikliğe izin vermeyen bir onay imzası (sertifikasyon) taşıyor.",
  "sign.error_pdf_damaged": "İmza oluşturulamadı: PDF belgesi bozuk olduğu için okunamıyor.",
  "sign.error_pdf_limits": "İmza oluşturulamadı: PDF belgesi, imzalayıcının okuduğundan daha büyük ya da daha iç içe.",
  "sign.error_signer_certificate": "İmza oluşturulamadı: kartın sertifikası PDF imzasında kullanılamıyor.",
  "sign.error_card": "İmza oluşturulamadı: kart imzayı atamadı.",
  "sign.error_pdf_write": "İmza oluşturulamadı: imzalı PDF belgesi tamamlanamadı.",
  "sign.save_error": "İmza kaydedilemedi.",
  "sign.success_title": "Test İmzası Başarılı",
  "sign.success_message": "Test imzası başarıyla atıldı!\n\nFormat: CAdES-X Long (ES-XL)",
  "sign.pades_success_title": "PAdES İmzası Başarılı",
  "sign.pades_success_message": "PDF imzası başarıyla atıldı!\n\nFormat: PAdES-T\nDosya: sample_signed.pdf",
  "sign.pades_size_error": "İmza, PDF içinde ayrılan alana sığmıyor.",
  "sign.xades_success_title": "XAdES İmzası Başarılı",
  "sign.xades_success_message": "XML imzası başarıyla atıldı!\n\nFormat: XAdES-T\nDosya: sample_signed.xml",
  "sign.esa_success_title": "Arşiv İmzası Başarılı",
  "sign.esa_success_message": "Test arşiv imzası başarıyla atıldı!\n\nFormat: CAdES-A (ESA)\nDosya: sample.txt.p7s",
  "update.title": "Güncelleme",
  "update.up_to_date": "Uygulama güncel.",
  "update.checking": "Güncellemeler denetleniyor...",
  "update.available": "Güncelleme Mevcut",
  "update.new_version": "Yeni bir sürüm mevcut. Yüklemek ister misiniz?",
  "update.check_failed": "Güncellemeler denetlenemedi.",
  "update.restart": "Güncellemeyi tamamlamak için uygulamayı yeniden başlatın.",
  "error.no_card_inserted": "Akıllı kart takılı değil.\n\nLütfen kartınızı takın ve Yenile butonuna basın.",
  "error.no_slots": "Akıllı kart bulunamadı.\n\nLütfen kartınızın takılı olduğundan emin olun.",
  "error.no_private_key": "Kartta özel anahtar bulunamadı.",
  "error.no_certificate": "Kartta sertifika bulunamadı.\n\nLütfen sertifikanın yüklü olduğundan emin olun.",
  "error.login_failed": "Giriş başarısız.\n\nPIN kodunuzu kontrol edin.",
  "error.pin_locked": "Giriş başarısız.\n\nPIN kilitli. Kilidi kaldırmak için kart yazılımınızdan PUK/Unblock işlemi uygulayın veya kurumunuzla iletişime geçin.",
  "error.cert_expired": "Sertifikanın süresi dolmuş.",
  "error.cert_not_yet_valid": "Sertifika henüz geçerli değil.",
  "error.driver_load_failed": "Sürücü yüklenemedi.",
  "error.pkcs11_load_failed": "PKCS#11 kütüphanesi yüklenemedi.",
  "error.session_failed": "Kart oturumu açılamadı.",
  "error.slot_list_failed": "Kart listesi alınamadı.",
  "error.drivers_dir_failed": "Sürücü klasörü okunamadı.",
  "error.no_drivers": "Sürücü klasöründe sürücü bulunamadı.",
  "error.no_working_driver": "Çalışan bir sürücü bulunamadı.\n\nLütfen kartınızı takın ve tekrar deneyin.",
  "error.cert_search_failed": "Sertifika araması başlatılamadı.",
  "error.cert_find_failed": "Sertifikalar bulunamadı.",
  "api.missing_param": "Eksik parametre",
  "api.download_failed": "Belge indirilemedi",
  "api.download_http_error": "Belge indirme hatası",
  "api.download_read_error": "Belge okunamadı",
  "api.timestamp_not_initialized": "Zaman damgası yapılandırması başlatılmadı. Lütfen önce InitiliazeCert metodunu çağırın.",
  "api.post_create_failed": "POST isteği oluşturulamadı",
  "api.post_failed": "İmzalı belge gönderilemedi",
  "api.post_read_error": "Yanıt okunamadı",
  "api.post_http_error": "POST hatası",
  "api.sign_bes_not_implemented": "BES imzalama henüz implement edilmedi",
  "api.signature_failed": "Test İmzası Başarısız",
  "api.post_signed_doc_failed": "İmzalı belge gönderilemedi",
  "api.tc_card_not_found": "TC numarası %s ile eşleşen takılı kart bulunamadı",
  "api.certificate_not_found": "TC numarası %s olan sertifika bulunamadı",
  "api.certificate_invalid": "TC numarası %s olan sertifika geçersiz veya süresi dolmuş. Varsayılan olarak seçilemez.",
  "api.config_save_failed": "Yapılandırma kaydedilemedi",
  "api.certificate_set_success": "Sertifika başarıyla varsayılan olarak ayarlandı",
  "api.request_cancelled": "İstek iptal edildi: program kapanıyor",
  "service.running": "İmza servisi hazır",
  "service.starting": "Servis başlatılıyor...",
  "service.stopped": "İmza servisi çalışmıyor",
  "tray.show": "Göster",
  "tray.quit": "Çıkış"
}
)json";

// The English table is used only when SetLanguage("en") finds no en.json among the candidate
// files. A file found there replaces it entirely, so a key missing from that file shows as the key
// itself rather than falling back to this text.
constexpr std::string_view kEnglish = R"json(
{
  "app.title": "Orvane e-Signature Application",
  "app.settings": "Settings",
  "app.refresh": "Refresh",
  "app.update": "Update",
  "app.sign": "Sign",
  "app.close": "Close",
  "app.cancel": "Cancel",
  "app.connect": "Connect",
  "app.connected": "Connected ✓",
  "app.success": "Success",
  "app.info": "Info",
  "app.error": "Error",
  "cards.title": "Connected Cards",
  "cards.not_found": "No card found",
  "cards.no_cards_info": "No smart card detected.\n\nPlease insert your card and click Refresh.",
  "cards.connect_success": "Successfully connected to card!\n\n%d certificate(s) found.",
  "cards.connect_error": "Failed to connect to the card.",
  "cards.drivers_error": "Failed to load the card drivers.",
  "cards.no_certificates": "No certificates found on the card.",
  "cards.no_certificates_preview": "No certificate could be read from the card without a PIN.\n\nConnect to the card to see its certificates.",
  "cards.pin_required_preview": "This card shows its certificates only after PIN entry.\n\nClick Connect and enter your PIN.",
  "certs.title": "Certificates",
  "certs.not_selected": "No certificate selected",
  "certs.connect_first": "Connect to a card first",
  "certs.status_valid": "Valid ✓",
  "certs.status_invalid": "Invalid ⚠",
  "certs.valid": "Valid",
  "certs.expired": "Expired",
  "certs.detail_status": "Status: %s",
  "certs.detail_owner": "Owner: %s",
  "certs.detail_issuer": "Issuer: %s",
  "certs.detail_valid_from": "Valid From: %s",
  "certs.detail_valid_to": "Expires: %s",
  "certs.detail_tc": "ID: %s",
  "certs.cannot_set_invalid_as_default": "This certificate has expired or is invalid. Cannot set as default.",
  "certs.failed_to_save_config": "Failed to save configuration file.",
  "pin.title": "PIN Verification",
  "pin.placeholder": "Enter your PIN code",
  "pin.info": "Enter your PIN code to sign the test document",
  "pin.empty_error": "PIN cannot be empty",
  "pin.sign": "Sign",
  "settings.title": "Settings",
  "settings.driver_section": "Driver Settings",
  "settings.default_driver": "Default Driver:",
  "settings.driver_auto": "Automatic",
  "settings.signature_section": "Signature Settings",
  "settings.timestamp_server": "Timestamp Server:",
  "settings.signature_profile": "Signature Profile:",
  "settings.language_section": "Language Settings",
  "settings.language": "Language:",
  "settings.certificate_section": "Certificate Settings",
  "settings.no_certificate_selected": "No certificate selected",
  "settings.certificate_selected": "Selected Certificate: %s",
  "settings.select_certificate": "Select Certificate",
  "settings.select_default_certificate": "Select Default Certificate",
  "settings.certificate_selection": "Certificate Selection",
  "settings.certificate_saved": "Default certificate saved.",
  "settings.select_certificate_first": "Please select a certificate first.",
  "settings.save": "Save Settings",
  "settings.save_success": "Settings saved",
  "settings.save_error": "Failed to save settings.",
  "settings.restart_required": "Please restart the application for language changes to take full effect.",
  "sign.select_file": "Select File",
  "sign.file_create_error": "Failed to create sample file.",
  "sign.certificate_mismatch_title": "Certificate Mismatch",
  "sign.certificate_mismatch_warning": "The certificate selected in settings (%s) differs from the current certificate (%s).\n\nProceeding with current certificate.",
  "sign.all_files": "All Files",
  "sign.pdf_files": "PDF Files",
  "sign.word_files": "Word Documents",
  "sign.excel_files": "Excel Workbooks",
  "sign.connect_card_first": "connect to a card first",
  "sign.select_cert_first": "select a certificate first",
  "sign.pkcs11_error": "Smart card access failed.",
  "sign.cert_mismatch": "Certificate mismatch.",
  "sign.file_read_error": "Failed to read file.",
  "sign.create_error": "Failed to create signature.",
  "sign.error_ts001": "Failed to create signature. (Error: TS-001)",
  "sign.error_ca001": "Failed to create signature. (Error: CA-001)",
  "sign.error_ocsp001": "Failed to create signature. (Error: OCSP-001)",
  "sign.error_rev001": "Failed to create signature. (Error: REV-001)",
  "sign.error_encrypted": "Failed to create signature: the document is encrypted and cannot be signed.",
  "sign.error_certified": "Failed to create signature: the document is certified and allows no changes.",
  "sign.error_pdf_damaged": "Failed to create signature: the PDF document is damaged and cannot be read.",
  "sign.error_pdf_limits": "Failed to create signature: the PDF document is larger or more deeply nested than the signer reads.",
  "sign.error_signer_certificate": "Failed to create signature: the card's certificate cannot be used for PDF signatures.",
  "sign.error_card": "Failed to create signature: the card could not sign.",
  "sign.error_pdf_write": "Failed to create signature: the signed PDF document could not be completed.",
  "sign.save_error": "Failed to save signature.",
  "sign.success_title": "Signing Successful",
  "sign.success_message": "Test signature successfully created!\n\nFormat: CAdES-X Long (ES-XL)",
  "sign.pades_success_title": "PAdES Signing Successful",
  "sign.pades_success_message": "PDF signature successfully created!\n\nFormat: PAdES-T\nFile: sample_signed.pdf",
  "sign.pades_size_error": "The signature does not fit in the space reserved in the PDF.",
  "sign.xades_success_title": "XAdES Signing Successful",
  "sign.xades_success_message": "XML signature successfully created!\n\nFormat: XAdES-T\nFile: sample_signed.xml",
  "sign.esa_success_title": "Archive Signature Successful",
  "sign.esa_success_message": "Test archive signature successfully created!\n\nFormat: CAdES-A (ESA)\nFile: sample.txt.p7s",
  "update.title": "Update",
  "update.up_to_date": "The application is up to date.",
  "update.checking": "Checking for updates...",
  "update.available": "Update Available",
  "update.new_version": "A new version is available. Would you like to install it?",
  "update.check_failed": "Failed to check for updates.",
  "update.restart": "Please restart the application to complete the update.",
  "error.no_card_inserted": "No smart card inserted.\n\nPlease insert your card and click Refresh.",
  "error.no_slots": "No smart card detected.\n\nPlease make sure your card is inserted.",
  "error.no_private_key": "No private key found on the card.",
  "error.no_certificate": "No certificate found on the card.\n\nPlease make sure the certificate is installed.",
  "error.login_failed": "Login failed.\n\nPlease check your PIN code.",
  "error.pin_locked": "Login failed.\n\nThe PIN is locked. Please unblock it using your token software with PUK/Unblock, or contact your organization.",
  "error.cert_expired": "The certificate has expired.",
  "error.cert_not_yet_valid": "The certificate is not yet valid.",
  "error.driver_load_failed": "Failed to load driver.",
  "error.pkcs11_load_failed": "Failed to load PKCS#11 library.",
  "error.session_failed": "Failed to open card session.",
  "error.slot_list_failed": "Failed to get card list.",
  "error.drivers_dir_failed": "Failed to read drivers directory.",
  "error.no_drivers": "No drivers found in drivers directory.",
  "error.no_working_driver": "No working driver found.\n\nPlease insert your card and try again.",
  "error.cert_search_failed": "Failed to initialize certificate search.",
  "error.cert_find_failed": "Failed to find certificates.",
  "api.missing_param": "Missing parameter",
  "api.download_failed": "Failed to download document",
  "api.download_http_error": "Document download error",
  "api.download_read_error": "Failed to read document",
  "api.timestamp_not_initialized": "Timestamp configuration not initialized. Please call InitiliazeCert method first.",
  "api.post_create_failed": "Failed to create POST request",
  "api.post_failed": "Failed to post signed document",
  "api.post_read_error": "Failed to read response",
  "api.post_http_error": "POST error",
  "api.sign_bes_not_implemented": "BES signing not implemented yet",
  "api.signature_failed": "Signature failed",
  "api.post_signed_doc_failed": "Failed to post signed document",
  "api.tc_card_not_found": "No smart card found matching TC number %s",
  "api.certificate_not_found": "Certificate with TC number %s not found",
  "api.certificate_invalid": "Certificate with TC number %s is invalid or expired. Cannot set as default.",
  "api.config_save_failed": "Failed to save configuration",
  "api.certificate_set_success": "Certificate successfully set as default",
  "api.request_cancelled": "The request was cancelled: the program is closing",
  "service.running": "Signature service ready",
  "service.starting": "Starting service...",
  "service.stopped": "Signature service unavailable",
  "tray.show": "Show",
  "tray.quit": "Quit"
}
)json";

// Prefix of the failures LoadTranslations wraps: a found file that could not be read within its
// limit, or a text that failed to parse. An unknown code with no file gets the plain "no
// translations available" failure instead.
constexpr std::string_view kParsePrefix = "failed to parse translations";

// TranslateError's rows, tried in this order; the first pattern found decides. A refused login
// on a locked PIN reads "login failed: pkcs11: 0xA4: CKR_PIN_LOCKED", so the PIN-locked row has
// to come before the login row.
struct ErrorRow {
  // Matched as a case-insensitive substring anywhere in an error's message (ContainsIgnoreCase).
  // The key is then looked up through T, so the result follows the current language.
  std::string_view pattern;
  std::string_view key;
};
// The 17 in the type is the number of rows listed. Adding a row means raising it, since more
// initializers than elements does not compile.
constexpr std::array<ErrorRow, 17> kErrorRows{{
    {"CKR_PIN_LOCKED", "error.pin_locked"},
    {"no card inserted", "error.no_card_inserted"},
    {"no PKCS#11 slots found", "error.no_slots"},
    {"no private key found", "error.no_private_key"},
    {"no certificate found", "error.no_certificate"},
    {"login failed", "error.login_failed"},
    {"certificate has expired", "error.cert_expired"},
    {"certificate is not yet valid", "error.cert_not_yet_valid"},
    {"failed to load driver", "error.driver_load_failed"},
    {"failed to load PKCS#11 library", "error.pkcs11_load_failed"},
    {"failed to open session", "error.session_failed"},
    {"failed to get slot list", "error.slot_list_failed"},
    {"failed to read drivers directory", "error.drivers_dir_failed"},
    // "no .so files found in drivers directory: <dir>"
    {"no .so files found", "error.no_drivers"},
    {"no working driver found", "error.no_working_driver"},
    {"failed to init certificate search", "error.cert_search_failed"},
    {"failed to find certificates", "error.cert_find_failed"},
}};

// The table and the language. Never destroyed: a detached task may still look a text up while
// the process exits.
struct State {
  // Taken shared by T and GetLanguage and exclusively by SetLanguageFrom, which replaces table and
  // language together, so a reader never sees one language's name with the other's texts. The
  // start-up load writes the table without it, before any other thread exists.
  std::shared_mutex mu;
  // Starts as "tr" to match the start-up load, and stays "tr" even when that load fails and the
  // table is empty.
  std::string language = "tr";
  internal::Table table;
};

// A function-local static, so any caller, even a static initializer in another file that runs
// before kStartupLoaded, gets a constructed State, with an empty table until the load has run.
State& GlobalState() {
  static State* state = new State();
  return *state;
}

// Reads the translation file as a SAX stream, so that a file of any shape is refused at its
// first wrong token and never built into a tree: one object, every value a string.
class TableReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  // The texts read so far; the table is complete only when sax_parse returned true.
  internal::Table table;
  // Set just before a callback returns false, which stops the parse.
  std::string error;

  bool null() override { return NotText(); }
  bool boolean(bool) override { return NotText(); }
  bool number_integer(number_integer_t) override { return NotText(); }
  bool number_unsigned(number_unsigned_t) override { return NotText(); }
  bool number_float(number_float_t, const string_t&) override { return NotText(); }
  bool binary(binary_t&) override { return NotText(); }
  // Only a value inside the object is kept, stored under the key just read. A repeated key keeps
  // its last value because insert_or_assign overwrites. A lone top-level string goes to NotText.
  bool string(string_t& value) override {
    if (!inObject_) return NotText();
    table.insert_or_assign(std::move(key_), std::move(value));
    return true;
  }
  // An object start while already inside the first object is a nested value. It is refused with
  // that value's key named, so {"a": {"b": "c"}} fails naming a.
  bool start_object(std::size_t) override {
    if (inObject_) return NotText();
    inObject_ = true;
    return true;
  }
  // Held until its value arrives: string then moves it into the table, and NotText names it if the
  // value is of another kind.
  bool key(string_t& name) override {
    key_ = std::move(name);
    return true;
  }
  // Only the outer object gets here, because any nested object was refused at its start.
  bool end_object() override {
    inObject_ = false;
    return true;
  }
  // Refuses an array both as the top-level value and as any value. end_array only satisfies the
  // interface, since the parse stops at start_array's false.
  bool start_array(std::size_t) override { return NotText(); }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // "[json.exception.parse_error.101] parse error at line 1, ..." without the bracket.
    std::string_view what = ex.what();
    // Only a message that starts with '[' and holds "] " is trimmed, to just past that pair; any
    // other message is kept whole.
    if (auto end = what.find("] "); !what.empty() && what.front() == '[' && end != what.npos) {
      what.remove_prefix(end + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  // The message depends on where the bad token sits: "[1]" or "42" fails with "translations must
  // be a JSON object", while {"x": 5} fails naming key x.
  bool NotText() {
    error = inObject_ ? base::Sprintf("value of %q is not a string", key_)
                      : std::string("translations must be a JSON object");
    return false;
  }

  bool inObject_ = false;
  std::string key_;
};

// The first regular file among the candidates that can be read; nullopt when there is none.
// Only regular files are opened, so a FIFO named tr.json cannot block the start-up.
std::optional<Result<std::string>> FindTranslationFile(std::string_view code,
                                                       const internal::LookupDirs& dirs,
                                                       internal::TranslationFileLimits limits) {
  // Candidates are tried in TranslationFileCandidates' order, so a file next to the executable
  // wins over one under the working directory.
  for (const fs::path& path : internal::TranslationFileCandidates(code, dirs)) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // A missing path, a path whose status cannot be read, a directory or a FIFO is skipped, and
    // the next candidate is tried.
    if (ec || !fs::is_regular_file(status)) continue;
    // When the read fails, the size is checked to tell two cases apart. An oversized file ends the
    // search with a failure, without falling back to a later candidate or the built-in table. A
    // file that could not be read for another reason is skipped.
    auto text = base::ReadFileLimited(path, limits.maxBytes);
    if (text) return text;
    const auto size = fs::file_size(path, ec);
    if (!ec && size > limits.maxBytes) {
      return Fail(base::Sprintf("translation file %s is larger than %d bytes", path.string(),
                                limits.maxBytes));
    }
  }
  return std::nullopt;
}

// The start-up load: Turkish, before main and before any other task exists. On failure the
// table stays empty and T shows keys.
[[maybe_unused]] const bool kStartupLoaded = [] {
  // Uses the default limits and folders. A tr.json that is found but is oversized or malformed
  // leaves the table empty instead of using the built-in Turkish.
  auto table = internal::LoadTranslations("tr", internal::DefaultLookupDirs());
  if (!table) return false;
  GlobalState().table = std::move(*table);
  return true;
}();

}  // namespace

namespace internal {

// Either folder may stay unset: executableDir when ExecutableDir fails, and workingDir when
// current_path reports an error. A missing folder only shortens TranslationFileCandidates.
LookupDirs DefaultLookupDirs() {
  LookupDirs dirs;
  if (auto exe = base::ExecutableDir()) dirs.executableDir = std::move(*exe);
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) dirs.workingDir = std::move(cwd);
  return dirs;
}

// For code "en", executable folder E and working folder W, the candidates are
// E/translations/en.json, E/internal/i18n/translations/en.json and
// W/internal/i18n/translations/en.json. With no executable folder the list is empty, even when W
// is known, so only the built-in tables can be used.
std::vector<fs::path> TranslationFileCandidates(std::string_view code, const LookupDirs& dirs) {
  std::vector<fs::path> out;
  if (!dirs.executableDir) return out;
  const std::string name = std::string(code) + ".json";
  const fs::path nested = fs::path("internal") / "i18n" / "translations";
  out.push_back(*dirs.executableDir / "translations" / name);
  out.push_back(*dirs.executableDir / nested / name);
  if (!dirs.workingDir.empty()) out.push_back(dirs.workingDir / nested / name);
  return out;
}

// Unlike LoadTranslations, it never falls back to the built-in text. When no candidate is found it
// fails with not-found; a read result or size failure is passed on as it is.
Result<std::string> LoadTranslationFile(std::string_view code, const LookupDirs& dirs,
                                        TranslationFileLimits limits) {
  auto found = FindTranslationFile(code, dirs, limits);
  if (!found) return Fail(base::Sprintf("translation file not found for: %s", code));
  return std::move(*found);
}

// The views point at constexpr strings of static storage, so they stay valid for the whole
// program.
Result<std::string_view> EmbeddedTranslations(std::string_view code) {
  if (code == "tr") return kTurkish;
  if (code == "en") return kEnglish;
  return Fail(base::Sprintf("no translations available for language: %s", code));
}

// An exception thrown while parsing becomes the failure's message. A false result takes the
// reader's recorded error, or "malformed JSON" if none was recorded. An empty object gives an
// empty table.
Result<Table> ParseTranslations(std::string_view json) {
  TableReader reader;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(json, &reader);
  } catch (const std::exception& ex) {
    return Fail(ex.what());
  }
  if (!ok) return Fail(reader.error.empty() ? "malformed JSON" : reader.error);
  return std::move(reader.table);
}

Result<Table> LoadTranslations(std::string_view code, const LookupDirs& dirs) {
  // fileText is declared outside the if because document views it, and it must stay alive through
  // ParseTranslations.
  std::string fileText;
  std::string_view document;
  // The {} limits are TranslationFileLimits' defaults.
  if (auto found = FindTranslationFile(code, dirs, {})) {
    // A file that was found but failed does not fall back to the built-in table.
    if (!*found) return Wrap(kParsePrefix, found->error());
    fileText = std::move(**found);
    document = fileText;
  } else {
    auto embedded = EmbeddedTranslations(code);
    // For a code with no built-in table, such as "de", the error is returned without the prefix.
    if (!embedded) return std::unexpected(embedded.error());
    document = *embedded;
  }
  auto table = ParseTranslations(document);
  if (!table) return Wrap(kParsePrefix, table.error());
  return table;
}

// Repeats SetLanguage's code check, so a direct caller passing other folders is held to the same
// two codes. The lock is taken before loading, so two changes run one after the other, and T
// callers wait while the file is read and parsed. On failure the table and language are left as
// they were.
Result<void> SetLanguageFrom(std::string_view code, const LookupDirs& dirs) {
  if (code != "tr" && code != "en") {
    return Fail(base::Sprintf("unsupported language: %s", code));
  }
  State& state = GlobalState();
  std::unique_lock lock(state.mu);
  auto table = LoadTranslations(code, dirs);
  if (!table) return std::unexpected(table.error());
  state.table = std::move(*table);
  state.language = std::string(code);
  return {};
}

// Case folding is ASCII only: only A-Z are lowered, so every other byte, including each byte of a
// UTF-8 letter, must match exactly. For text "Login Failed: x" and pattern "login failed", the
// first position matches all twelve characters and the function returns true.
bool ContainsIgnoreCase(std::string_view text, std::string_view pattern) {
  if (text.size() < pattern.size()) return false;
  // An empty pattern matches only an empty text: equality catches that case, and the next line
  // refuses an empty pattern against any longer text.
  if (text == pattern) return true;
  if (text.empty() || pattern.empty()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // at stops at the last position where the whole pattern still fits, so text[at + i] stays in
  // range.
  for (size_t at = 0; at + pattern.size() <= text.size(); ++at) {
    size_t i = 0;
    while (i < pattern.size() && lower(text[at + i]) == lower(pattern[i])) ++i;
    if (i == pattern.size()) return true;
  }
  return false;
}

}  // namespace internal

std::string T(std::string_view key) {
  State& state = GlobalState();
  std::shared_lock lock(state.mu);
  // find takes the string_view directly, so no key string is built for the lookup.
  auto it = state.table.find(key);
  // A missing key shows as itself: with the empty table left by a failed start-up load,
  // T("app.close") returns "app.close". The text is copied out while the lock is still held.
  return it != state.table.end() ? it->second : std::string(key);
}

std::string TfArgs(std::string_view key, std::span<const base::FormatArg> args) {
  // The text is looked up under the lock and filled outside it.
  return base::FormatArgs(T(key), args);
}

// The message is checked against the rows in order, and the first match's key is translated. So a
// message containing "No Card Inserted", in any case, gives T("error.no_card_inserted"). A message
// that no row matches is returned as it is.
std::string TranslateError(const Error& err) {
  const std::string& text = err.Message();
  for (const ErrorRow& row : kErrorRows) {
    if (internal::ContainsIgnoreCase(text, row.pattern)) return T(row.key);
  }
  return text;
}

// A null pointer, like an empty optional below, gives an empty string.
std::string TranslateError(const Error* err) { return err ? TranslateError(*err) : std::string(); }

std::string TranslateError(const std::optional<Error>& err) {
  return err ? TranslateError(*err) : std::string();
}

Result<void> SetLanguage(std::string_view code) {
  // Checked before the folders are looked at, so a refused code costs nothing.
  if (code != "tr" && code != "en") {
    return Fail(base::Sprintf("unsupported language: %s", code));
  }
  // The default folders are worked out anew on each call, so a changed working directory is seen.
  return internal::SetLanguageFrom(code, internal::DefaultLookupDirs());
}

std::string GetLanguage() {
  State& state = GlobalState();
  // Copied under the shared lock, since SetLanguageFrom may replace the string at the same time.
  std::shared_lock lock(state.mu);
  return state.language;
}

// The same two codes that SetLanguage accepts and EmbeddedTranslations holds.
std::vector<std::string> GetAvailableLanguages() { return {"tr", "en"}; }

// An unknown code is returned as given: "de" gives "de".
std::string GetLanguageName(std::string_view code) {
  if (code == "tr") return "Türkçe";
  if (code == "en") return "English";
  return std::string(code);
}

}  // namespace orvane::i18n
