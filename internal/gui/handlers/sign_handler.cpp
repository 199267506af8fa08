/*
 * Runs the Sign button's test signature, from the card and certificate check to the saved result.
 * SelectAndSignFile checks the choice and opens the PIN dialog. Its callback, askPINAndSign,
 * either calls performSignWithPIN at once or hands a SignJob (a self-contained copy of the
 * handler's inputs) to startTask and reports back through runOnUI. performSignWithPIN picks CAdES,
 * PAdES or XAdES by the settings' level. Each path writes its sample with WriteOutput, opens the
 * token through OpenSession, calls its engine and ends in Finish, which saves, records and queues
 * the success dialog. Every refusal returns the translated text the user sees.
 */
#include "internal/gui/handlers/sign_handler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "internal/appdata/appdata.h"
#include "internal/base/files.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/memory.h"
#include "internal/gui/dialogs/pin_dialog.h"
#include "internal/httpclient/client.h"
#include "internal/i18n/i18n.h"
#include "internal/logger/logger.h"
#include "internal/pades/reader.h"
#include "internal/pades/sign.h"
#include "internal/pkcs11/session.h"
#include "internal/toolkit/window.h"
#include "internal/xades/xades.h"
#include "orvane/build_settings.h"

namespace orvane::gui::handlers {

namespace fs = std::filesystem;
using i18n::T;
using logger::LogSignature;

// Written to sample.txt and read back from that file before the CAdES engine signs it; its size
// goes into the signature log.
const std::string_view kCAdESSampleText =
    "Bu örnek metin dosyası elektronik imza testi için oluşturulmuştur.\n"
    "\n"
    "Bu belge CAdES (CMS Advanced Electronic Signatures) standardı kullanılarak "
    "imzalanacaktır.\n"
    "\n"
    "Tarih: 2025\n"
    "\n"
    "İmza Profili: Turkish eSignet Profile (CAdES-X Long Type 4)\n"
    "Zaman Damgası Sunucusu: KAMUSM (Kamu Sertifikasyon Merkezi)\n"
    "\n"
    "Bu imza aşağıdaki özellikleri içermektedir:\n"
    "- İmza Sahibinin Sertifika Bilgileri\n"
    "- Zaman Damgası (Qualified Timestamp)\n"
    "- OCSP/CRL Revocation Bilgileri\n"
    "- Sertifika Zinciri\n"
    "\n"
    "Test amaçlı örnek belge.";

// Only the PDF that pades::CreateSamplePDF builds from these lines is written and signed; the text
// itself is never saved.
const std::string_view kPAdESSampleText =
    "Bu ornek PDF dosyasi elektronik imza testi icin olusturulmustur.\n"
    "\n"
    "Bu belge PAdES (PDF Advanced Electronic Signatures) standardi\n"
    "kullanilarak imzalanacaktir.\n"
    "\n"
    "Test amacli ornek belge.";

// Also written to sample.txt, replacing a CAdES run's sample, but the XAdES engine signs this text
// from memory.
const std::string_view kXAdESSampleText =
    "Bu ornek metin dosyasi elektronik imza testi icin olusturulmustur.\n"
    "\n"
    "Bu belge XAdES (XML Advanced Electronic Signatures) standardi\n"
    "kullanilarak imzalanacaktir.\n"
    "\n"
    "Test amacli ornek belge.";

namespace {

// The user-facing text as an error.
std::unexpected<Error> Shown(std::string_view key) { return std::unexpected(Error(T(key))); }

// The folder first (its parents as every folder of ours, itself private: one of ours made
// earlier with another mode is set to 0700), then the file replaced whole. The folder may lie
// in a shared one (the temporary folder, when no home is known), so one that another user made
// there, or a link in its place, is refused rather than written into.
Result<void> WriteOutput(const fs::path& path, std::string_view data) {
  // For .../Orvane/test-signature/sample.txt, dir is .../test-signature and its parent .../Orvane
  // is made with 0755 before dir itself with 0700.
  const fs::path dir = path.parent_path();
  if (auto r = base::MakeDirs(dir.parent_path(), 0755); !r) return r;
  if (auto r = base::MakeDirs(dir, 0700); !r) return r;
  struct stat st {};
  // lstat, not stat: a symbolic link standing in dir's place is seen as a link, fails S_ISDIR
  // below and is refused instead of followed.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(base::ErrnoError("stat", dir, errno));
  // Compared with the effective user, so a folder another account made in a shared temporary
  // folder is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(Error(
        base::Sprintf("test signature folder %s is not a folder of this user's", dir.string())));
  }
  // Masking with 07777 keeps the special bits too, so a 0755 or 01700 folder is set to 0700; chmod
  // is called only when the mode differs.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(base::ErrnoError("chmod", dir, errno));
  }
  // Only reached after the folder passed every check; the file is replaced whole, so a reader
  // never sees half of it.
  return base::WriteFileAtomic(path, data, 0644);
}

// A placeholder for a null certificate, so SerialDecimal is only called with one; the placeholder
// shows in the log and in the selected-serial comparison.
std::string SerialOf(const X509* cert) {
  return cert != nullptr ? x509::SerialDecimal(cert) : std::string("<nil>");
}

// An empty setting means the build's national timestamp URL; any other value is used as written.
std::string TimestampServer(const config::AppConfig& cfg) {
  return cfg.TimestampServer.empty() ? std::string(settings::kNationalTimestampURL)
                                     : cfg.TimestampServer;
}

// The session every test opens: for the chosen certificate only (its token's bytes), then the
// serial check.
Result<pkcs11::TokenSession> OpenSession(const cards::CardInfo& card, const X509* cert,
                                         BytesView certDer, std::string_view pin,
                                         const SignOptions& options) {
  // Refused before any session is opened, so no PIN reaches a token without a chosen certificate.
  if (cert == nullptr || certDer.empty()) return Shown("sign.select_cert_first");
  LogSignature("Initializing PKCS#11: Driver=%s, SlotIndex=%d", card.DriverPath, card.SlotIndex);
  // A copy, so setting requireCertificate for this test leaves the handler's own options unchanged
  // between tests.
  pkcs11::Options opened = options.pkcs11;
  // The token-stored bytes, not a re-encoding of the parsed certificate, are what the token must
  // hold.
  opened.requireCertificate.assign(certDer.begin(), certDer.end());
  auto session = pkcs11::InitPKCS11WithSlot(card.DriverPath, pin, card.SlotIndex, opened);
  if (!session) {
    base::Logf("PKCS#11 error: %v", session.error());
    // An exact match on the message text; any other wording falls through to the translated
    // general error below.
    if (session.error().Message() == pkcs11::kCertificateNotOnToken) {
      // Another card than the one scanned: refused before the login, the PIN not presented.
      LogSignature("ERROR: Certificate serial number mismatch");
      return Shown("sign.cert_mismatch");
    }
    LogSignature("ERROR: PKCS#11 initialization failed: %v", session.error());
    // The PKCS#11 error is passed through i18n::TranslateError, so a failed login shows in the
    // user's language rather than as the raw message.
    return std::unexpected(Error(i18n::TranslateError(session.error())));
  }
  LogSignature("PKCS#11 initialized successfully");
  // A second check on the opened session's own certificate: a token that passed the byte check but
  // yields another serial is still refused.
  if (x509::SerialDecimal(session->Certificate()) != SerialOf(cert)) {
    LogSignature("ERROR: Certificate serial number mismatch");
    return Shown("sign.cert_mismatch");  // the session ends with it
  }
  LogSignature("Certificate verified: Serial=%s", SerialOf(cert));
  return session;
}

// The message of a CAdES failure: the engine's four refusals by their phrases (exact, case
// as written), anything else the general text.
std::string_view CAdESFailureKey(const Error& e) {
  // Tried in this order and the first contained phrase wins. For example, "signer OCSP required
  // for level" yields sign.error_ocsp001; "Timestamp required" differs in case and yields
  // sign.create_error.
  static constexpr std::pair<std::string_view, std::string_view> kPhrases[] = {
      {"timestamp required", "sign.error_ts001"},
      {"CA certificates required", "sign.error_ca001"},
      {"signer OCSP required", "sign.error_ocsp001"},
      {"revocation data required", "sign.error_rev001"},
  };
  for (const auto& [phrase, key] : kPhrases) {
    if (e.Contains(phrase)) return key;
  }
  return "sign.create_error";
}

// The end every test shares, in its own words: the engine's failure, the signed bytes saved, the
// records and the success dialog.
struct Ending {
  // Each is a format string that Finish fills with the value named beside it; completedRecord
  // takes no argument.
  std::string_view failedLog, failedRecord;          // with the engine's error
  std::string_view createdRecord;                    // with the size
  std::string_view saveFailedLog, saveFailedRecord;  // with the write's error
  std::string_view savedRecord;                      // with the output's path
  std::string_view completedRecord;
};

Result<void> Finish(const Result<Bytes>& made, std::string_view failureKey, const fs::path& output,
                    const Ending& e, pkcs11::TokenSession& session, const SignHandler& handler,
                    const std::string& title, const std::string& message) {
  // failureKey is read only here; callers pass an empty key when the engine succeeded.
  if (!made) {
    base::Logf(e.failedLog, made.error());
    LogSignature(e.failedRecord, made.error());
    return Shown(failureKey);
  }
  LogSignature(e.createdRecord, made->size());
  // The output is written only after the engine succeeded, so a failed signature leaves any
  // earlier result in place.
  if (auto w = WriteOutput(output, AsText(*made)); !w) {
    base::Logf(e.saveFailedLog, w.error());
    LogSignature(e.saveFailedRecord, w.error());
    return Shown("sign.save_error");
  }
  LogSignature(e.savedRecord, output.string());
  LogSignature(e.completedRecord);
  // Cleanup runs only after the result is saved and recorded; the failure returns above leave the
  // session to be released when the caller's value goes away.
  session.Cleanup();
  handler.ShowOnWindow(
      [title, message](toolkit::Window& w) { toolkit::ShowInformation(title, message, w); });
  return {};
}

// One test signature on its own task: what it reads is its own (a copy of the settings
// record, the card, the certificate and the PIN), so the window may change or close meanwhile.
struct SignJob {
  // config is declared before handler, so handler is built on the job's own copy rather than the
  // window's record; reordering those members would bind it to an unconstructed object.
  SignJob(const SignHandler& from, std::shared_ptr<cards::CardInfo> card, x509::CertificatePtr cert,
          BytesView certDer, const std::string& pin)
      : config(from.config),
        handler(from.window, config, from.options),
        card(std::move(card)),
        cert(std::move(cert)),
        certDer(certDer.begin(), certDer.end()),
        pin(pin) {
    // Only runOnUI is copied: the job's handler leaves startTask and onRunning unset and shows its
    // outcome through the copied window pointer.
    handler.runOnUI = from.runOnUI;
  }
  // Wiped on whichever thread drops the last reference to the job, which covers a task that ends
  // early.
  ~SignJob() { base::Wipe(pin); }
  // Not copyable, so the PIN and the settings copy exist once and are wiped once.
  SignJob(const SignJob&) = delete;
  SignJob& operator=(const SignJob&) = delete;

  config::AppConfig config;
  SignHandler handler;
  std::shared_ptr<cards::CardInfo> card;
  x509::CertificatePtr cert;
  // An owned copy of the bytes, so the caller's view may end before the task runs.
  Bytes certDer;
  std::string pin;
};

}  // namespace

// Without a data folder, the temporary folder rather than the executable's: that is the
// installation folder when the launcher starts the program.
fs::path TestSignatureDir() {
  // value_or takes the temporary folder only when no user data home is known; WriteOutput then
  // guards the shared location.
  const fs::path base = appdata::UserDataHome().value_or(appdata::TempDir());
  return base / "Orvane" / "test-signature";
}

fs::path SignHandler::sampleFilePath(std::string_view name) { return TestSignatureDir() / name; }

Result<void> SignHandler::SelectAndSignFile(const std::shared_ptr<cards::CardInfo>& card,
                                            const x509::CertificatePtr& cert, Bytes certDer) {
  LogSignature("=== GUI Sign Button Clicked ===");
  // A null card or one the scan did not mark connected stops here, before the certificate is
  // looked at.
  if (!card || !card->IsConnected) {
    LogSignature("ERROR: Card not connected");
    return Shown("sign.connect_card_first");
  }
  if (!cert || certDer.empty()) {
    LogSignature("ERROR: No certificate selected");
    return Shown("sign.select_cert_first");
  }
  LogSignature("Card selected: Driver=%s, SlotIndex=%d", card->DriverPath, card->SlotIndex);
  LogSignature("Certificate: CN=%s, Serial=%s", x509::SubjectCommonName(cert.get()),
               SerialOf(cert.get()));
  LogSignature("Asking PIN for signing...");
  // Without a window the checks and records still happen, but no PIN is asked and the call reports
  // success.
  if (window == nullptr) return {};
  // The callback captures this, so the handler must still exist when the dialog is confirmed; the
  // certificate bytes are moved into it.
  dialogs::ShowPINDialog(*window,
                         [this, card, cert, der = std::move(certDer)](const std::string& pin) {
                           askPINAndSign(card, cert, der, pin);
                         });
  return {};
}

void SignHandler::askPINAndSign(const std::shared_ptr<cards::CardInfo>& card,
                                const x509::CertificatePtr& cert, BytesView certDer,
                                const std::string& pin) {
  // An empty PIN shows the error and opens no session.
  if (pin.empty()) {
    if (window != nullptr) toolkit::ShowError(T("pin.empty_error"), *window);
    return;
  }
  // Either seam missing: the whole test runs on the calling thread and its error goes straight to
  // the window.
  if (!runOnUI || !startTask) {
    auto r = performSignWithPIN(*card, cert.get(), certDer, pin);
    if (!r && window != nullptr) toolkit::ShowError(r.error().Message(), *window);
    return;
  }
  // The token's login gate may be held by a web signature for minutes (its timestamp, OCSP and
  // CRL fetches): the wait, and the test's own network requests, are not the UI thread's.
  auto job = std::make_shared<SignJob>(*this, card, cert, certDer, pin);
  // Announced before the task begins, so the window knows of the test before it can end; the task
  // gets its own copy of the callback as done.
  if (onRunning) onRunning(true);
  startTask([job, done = onRunning](std::stop_token stop) {
    // The task's stop token goes into the PKCS#11 options, so a stop ends a wait for the card
    // before the login.
    job->handler.options.pkcs11.cancel = stop;
    Result<void> r;
    {
      // The cancel scope covers only the signature, so a stop cancels the engines' requests and
      // the scope has ended before the UI hand-off.
      httpclient::CancelScope requests(stop);
      r = job->handler.performSignWithPIN(*job->card, job->cert.get(), job->certDer, job->pin);
    }
    // Wiped as soon as the signature is over, not only when the last job reference drops.
    base::Wipe(job->pin);
    std::optional<std::string> failure;
    // Only the message text is kept, so the UI callback holds a plain string rather than the
    // Result.
    if (!r) failure = r.error().Message();
    // The error dialog is handed over before done(false), matching the order onRunning promises.
    job->handler.runOnUI([window = job->handler.window, failure = std::move(failure), done] {
      if (failure && window != nullptr) toolkit::ShowError(*failure, *window);
      if (done) done(false);
    });
  });
}

void SignHandler::ShowOnWindow(std::function<void(toolkit::Window&)> show) const {
  // No window: nothing is shown, even when runOnUI is set.
  if (window == nullptr) return;
  if (!runOnUI) {
    show(*window);
    return;
  }
  // The window pointer is copied, so the queued call does not read the handler, which may be a
  // job's copy that is gone by then.
  runOnUI([w = window, show = std::move(show)] { show(*w); });
}

Result<void> SignHandler::performSignWithPIN(const cards::CardInfo& card, const X509* cert,
                                             BytesView certDer, std::string_view pin) {
  LogSignature("=== Starting Sign with PIN ===");
  // An empty level means "p4". "pades" and "xades" leave this path; any other value, such as
  // "esa", signs with CAdES at that level.
  const std::string level = config.SignatureLevel.empty() ? "p4" : config.SignatureLevel;
  if (level == "pades") return performPAdESSign(card, cert, certDer, pin);
  if (level == "xades") return performXAdESSign(card, cert, certDer, pin);

  // Written at every run, replacing an earlier sample, before the token is touched.
  const fs::path sample = sampleFilePath("sample.txt");
  if (auto w = WriteOutput(sample, kCAdESSampleText); !w) {
    base::Logf("Sample file creation error: %v", w.error());
    LogSignature("ERROR: Failed to create sample file: %v", w.error());
    return Shown("sign.file_create_error");
  }
  base::Logf("Sample file created: %s", sample.string());
  LogSignature("Sample file created: %s (%d bytes)", sample.string(), kCAdESSampleText.size());

  // A differing selected serial only warns; OpenSession's checks below are what refuse another
  // certificate.
  if (!config.SelectedCertificate.empty()) {
    LogSignature("Config has selected certificate: %s", config.SelectedCertificate);
    const std::string current = SerialOf(cert);
    if (current != config.SelectedCertificate) {
      base::Logf("Warning: Current certificate (%s) doesn't match selected certificate (%s)",
                 current, config.SelectedCertificate);
      LogSignature("WARNING: Certificate mismatch - Current: %s, Selected: %s", current,
                   config.SelectedCertificate);
    }
  }

  // Opened only after the sample is on disk, so a write failure never presents the PIN.
  auto session = OpenSession(card, cert, certDer, pin, options);
  if (!session) return std::unexpected(session.error());

  // The file just written is read back and its bytes are what is signed.
  auto content = base::ReadFile(sample);
  if (!content) {
    base::Logf("File read error: %v", content.error());
    LogSignature("ERROR: Failed to read file: %v", content.error());
    return Shown("sign.file_read_error");
  }
  LogSignature("File read successfully: %d bytes", content->size());
  const std::string tsServer = TimestampServer(config);
  LogSignature("Signature configuration: Level=%s, TimestampServer=%s", level, tsServer);
  LogSignature("Creating CAdES signature...");

  auto signature = cades::CreateCAdESSignature(*session, AsBytes(*content), sample.string(),
                                               tsServer, level, "", "", options.cades);
  // Only the exact level "esa" gets the archive success texts; every other CAdES level shares the
  // plain ones.
  const bool archive = level == "esa";
  // The failure key is computed only for a failed signature; the result is saved beside the sample
  // as sample.txt.p7s.
  return Finish(signature, signature ? "" : CAdESFailureKey(signature.error()),
                sample.string() + ".p7s",
                {"Signature creation error: %v", "ERROR: Signature creation failed: %v",
                 "Signature created successfully: %d bytes", "Signature save error: %v",
                 "ERROR: Failed to save signature file: %v", "Signature saved to: %s",
                 "=== Sign Operation Completed Successfully ==="},
                *session, *this, T(archive ? "sign.esa_success_title" : "sign.success_title"),
                i18n::Tf(archive ? "sign.esa_success_message" : "sign.success_message"));
}

Result<void> SignHandler::performPAdESSign(const cards::CardInfo& card, const X509* cert,
                                           BytesView certDer, std::string_view pin) {
  LogSignature("=== Starting PAdES Sign ===");
  // Built once in memory; that same buffer is written as the sample and signed, not read back from
  // the file.
  const Bytes pdf = pades::CreateSamplePDF(kPAdESSampleText);
  const fs::path sample = sampleFilePath("sample.pdf");
  if (auto w = WriteOutput(sample, AsText(pdf)); !w) {
    base::Logf("Sample PDF creation error: %v", w.error());
    LogSignature("ERROR: Failed to create sample PDF: %v", w.error());
    return Shown("sign.file_create_error");
  }
  LogSignature("Sample PDF created: %s (%d bytes)", sample.string(), pdf.size());

  // A failed sample write returns above, before the session and the PIN.
  auto session = OpenSession(card, cert, certDer, pin, options);
  if (!session) return std::unexpected(session.error());
  const std::string tsServer = TimestampServer(config);
  LogSignature("PAdES configuration: TimestampServer=%s", tsServer);
  LogSignature("Creating PAdES signature...");

  auto signedPdf = pades::SignPDF(*session, pdf, "t", tsServer, "", "", options.pades);
  // The signed PDF goes to its own file, so sample.pdf stays the unsigned sample.
  return Finish(signedPdf, "sign.create_error", sampleFilePath("sample_signed.pdf"),
                {"PAdES signature error: %v", "ERROR: PAdES signature failed: %v",
                 "PAdES signature created: %d bytes", "Signed PDF save error: %v",
                 "ERROR: Failed to save signed PDF: %v", "Signed PDF saved to: %s",
                 "=== PAdES Sign Completed Successfully ==="},
                *session, *this, T("sign.pades_success_title"), T("sign.pades_success_message"));
}

Result<void> SignHandler::performXAdESSign(const cards::CardInfo& card, const X509* cert,
                                           BytesView certDer, std::string_view pin) {
  LogSignature("=== Starting XAdES Sign ===");
  const fs::path sample = sampleFilePath("sample.txt");
  if (auto w = WriteOutput(sample, kXAdESSampleText); !w) {
    base::Logf("Sample file creation error: %v", w.error());
    LogSignature("ERROR: Failed to create sample file: %v", w.error());
    return Shown("sign.file_create_error");
  }
  LogSignature("Sample file created: %s (%d bytes)", sample.string(), kXAdESSampleText.size());

  // As in the other profiles, the token is opened only after the sample was written.
  auto session = OpenSession(card, cert, certDer, pin, options);
  if (!session) return std::unexpected(session.error());
  const std::string tsServer = TimestampServer(config);
  LogSignature("XAdES configuration: TimestampServer=%s", tsServer);
  LogSignature("Creating XAdES-T signature...");

  // The text in memory is what is signed, not the file.
  auto xml = xades::CreateXAdESSignature(*session, AsBytes(kXAdESSampleText), tsServer, "", "",
                                         options.xades);
  // Every XAdES engine failure maps to the general sign.create_error; only CAdES maps phrases to
  // their own texts.
  return Finish(xml, "sign.create_error", sampleFilePath("sample_signed.xml"),
                {"XAdES signature error: %v", "ERROR: XAdES signature failed: %v",
                 "XAdES-T signature created: %d bytes", "Signed XML save error: %v",
                 "ERROR: Failed to save signed XML: %v", "Signed XML saved to: %s",
                 "=== XAdES Sign Completed Successfully ==="},
                *session, *this, T("sign.xades_success_title"), T("sign.xades_success_message"));
}

}  // namespace orvane::gui::handlers
