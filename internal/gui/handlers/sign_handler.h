#pragma once
// The test signature behind the main window's Sign button: with the connected card and the
// chosen certificate it asks for the PIN, signs a sample document in the profile the settings
// choose (signature_level: "pades" a PAdES-T signature of a sample PDF, "xades" an XAdES-T
// signature of a sample text, any other value, empty being "p4", a CAdES signature of a sample
// text at that level), writes the sample and the result, records every step in the signature
// log and tells the user the outcome in a dialog.
//
// Files: sample.txt, sample.txt.p7s, sample.pdf, sample_signed.pdf and sample_signed.xml, all in
// TestSignatureDir(), a folder of the application's own (mode 0700, set again when an earlier
// one of ours has another; the files 0644, each replaced whole), so no file of the user's is
// ever overwritten.
//
// The PIN goes only to the chosen card: the session is opened for the chosen certificate
// (pkcs11::Options::requireCertificate), and a token that does not hold it (another card in
// the reader since the scan) is refused with sign.cert_mismatch before any login. The
// certificate is compared as the token stores it (the scan's CertificateInfo::Der), not as
// OpenSSL encodes the parsed one again: the two differ for a card whose certificate is not
// strict DER (a length in more bytes than needed, which the parser accepts). The PIN is never
// logged, recorded or kept.
//
// Thread-safety: the handler's calls are made on the UI thread. With runOnUI and startTask set
// (the main window sets both), the test's work after the PIN (the token session, which may
// wait for a web signature holding the card, and the engines' network requests) runs on a
// task that startTask begins, over a copy of the settings record and of the card, the
// certificate and the PIN; its dialogs reach the window through runOnUI, so the window keeps
// drawing and its tray menu keeps working meanwhile. A stop of that task (the main window's
// Quit) ends a wait for the card before the login, and the engines' network requests. Without
// them the test runs on the calling thread.
#include <filesystem>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "internal/base/bytes.h"
#include "internal/base/error.h"
#include "internal/cades/cades.h"
#include "internal/cards/card_info.h"
#include "internal/config/config.h"
#include "internal/pades/pades.h"
#include "internal/pkcs11/options.h"
#include "internal/x509/x509.h"
#include "internal/xades/xades.h"

namespace orvane::toolkit {
class Window;
}

namespace orvane::gui::handlers {

// The sample texts (UTF-8, lines joined by line feeds, none after the last line).
extern const std::string_view kCAdESSampleText;  // 510 bytes
extern const std::string_view kPAdESSampleText;  // 182 bytes, the sample PDF's lines
extern const std::string_view kXAdESSampleText;  // 184 bytes

// $XDG_DATA_HOME/Orvane/test-signature, else ~/.local/share/Orvane/test-signature; with
// neither known, $TMPDIR/Orvane/test-signature, else /tmp/Orvane/test-signature. Not created
// here.
std::filesystem::path TestSignatureDir();

// Seams for tests; the defaults are the program's.
struct SignOptions {
  pkcs11::Options pkcs11;  // requireCertificate is set by each test signature
  cades::Options cades;
  pades::Options pades;
  xades::Options xades;
};

class SignHandler {
 public:
  // window: where the PIN, error and success dialogs show. Both must outlive the handler.
  SignHandler(toolkit::Window* window, config::AppConfig& config, SignOptions options = {})
      : window(window), config(config), options(std::move(options)) {}

  toolkit::Window* window;
  config::AppConfig& config;  // the main window's record, read at each test
  SignOptions options;
  // The toolkit's run-on-UI call: how a test running on its own task shows its dialogs.
  std::function<void(std::function<void()>)> runOnUI;
  // Begins a task for a test and owns it (stops and joins it); the task's stop ends the test's
  // waits. Unset, or runOnUI unset: the test runs on the thread that confirms the PIN.
  std::function<void(std::function<void(std::stop_token)>)> startTask;
  // Called on the UI thread when a test's task starts (true) and once it has ended, after its
  // outcome's dialog was handed over (false).
  std::function<void(bool running)> onRunning;

  // Checks the card (connected) and the certificate, records the choice and opens the PIN
  // dialog; the signature runs when the dialog is confirmed. certDer: the chosen certificate's
  // bytes as its token stores them (CertificateInfo::Der). The dialog's callback holds the
  // card and the certificate, so a rescan meanwhile frees neither. Errors:
  // sign.connect_card_first, sign.select_cert_first.
  Result<void> SelectAndSignFile(const std::shared_ptr<cards::CardInfo>& card,
                                 const x509::CertificatePtr& cert, Bytes certDer);
  // The PIN dialog's callback: the test signature, its error shown in the error dialog; on a
  // task of its own when runOnUI and startTask are set.
  void askPINAndSign(const std::shared_ptr<cards::CardInfo>& card, const x509::CertificatePtr& cert,
                     BytesView certDer, const std::string& pin);

  // The test of the configured profile; the error's text is what the user sees.
  Result<void> performSignWithPIN(const cards::CardInfo& card, const X509* cert, BytesView certDer,
                                  std::string_view pin);
  Result<void> performPAdESSign(const cards::CardInfo& card, const X509* cert, BytesView certDer,
                                std::string_view pin);
  Result<void> performXAdESSign(const cards::CardInfo& card, const X509* cert, BytesView certDer,
                                std::string_view pin);

  // Runs show with the window on the UI thread: through runOnUI when set, else at once.
  void ShowOnWindow(std::function<void(toolkit::Window&)> show) const;

  // TestSignatureDir() joined with name.
  static std::filesystem::path sampleFilePath(std::string_view name);
};

}  // namespace orvane::gui::handlers
