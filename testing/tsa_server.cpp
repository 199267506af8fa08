/*
 * Runs an RFC 3161 timestamp authority over loopback HTTP for tests, signing with OpenSSL's TS
 * responder under a TSA certificate issued by a fresh root CA. Setters change, under one mutex,
 * how later requests are answered: a faulty mode, an error body, raw bytes, a delay or a required
 * identity header. Serve records each request, takes a snapshot of these settings, waits out any
 * delay, checks the identity header when one is required and builds the reply for the mode.
 * CheckIdentityHeader checks a PBKDF2 and AES-256-CBC header against a request, and two helpers
 * run openssl ts -verify on tokens.
 */
#include "testing/tsa_server.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/ts.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/openssl.h"
#include "internal/httpserver/server.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace orvane::testing {
namespace {

using namespace std::chrono_literals;
namespace hs = orvane::httpserver;

using base::BioPtr;
using base::CipherCtxPtr;
using base::TsReqPtr;
using base::TsRespPtr;
using ObjectPtr = base::Asn1ObjectPtr;
using IntegerPtr = base::Asn1IntegerPtr;
using TsRespCtxPtr = base::OpenSslPtr<TS_RESP_CTX, TS_RESP_CTX_free>;
using TsStatusPtr = base::OpenSslPtr<TS_STATUS_INFO, TS_STATUS_INFO_free>;

// Frees each element and then the sequence itself.
void FreeSequenceAny(ASN1_SEQUENCE_ANY* s) { sk_ASN1_TYPE_pop_free(s, ASN1_TYPE_free); }
using SequenceAnyPtr = base::OpenSslPtr<ASN1_SEQUENCE_ANY, FreeSequenceAny>;

using X509StackPtr = base::CertStackPtr;  // borrows its certificates

// Aborts the whole test process after printing OpenSSL's error queue, since the reply builders
// have no error path to report through.
[[noreturn]] void Fatal(const char* what) {
  std::fprintf(stderr, "test TSA: %s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

// The policy under which the test TSA issues its tokens (a private arc, never used outside).
constexpr const char* kPolicy = "1.3.6.1.4.1.99999.3161.1";

// Encodes in two calls: with a null buffer the encoder returns the length, then it writes into a
// string of that size. I2d advances p, so a copy of the data pointer is passed.
template <class T, int (*I2d)(const T*, unsigned char**)>
std::string ToDer(const T* value) {
  int len = I2d(value, nullptr);
  if (len <= 0) Fatal("DER encoding");
  std::string out(static_cast<size_t>(len), '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  I2d(value, &p);
  return out;
}

// A TimeStampResp carrying a status and no token. With status 0 (granted) the reply claims success
// yet has nothing to verify.
std::string StatusOnlyReply(int status) {
  TsRespPtr resp(TS_RESP_new());
  TsStatusPtr info(TS_STATUS_INFO_new());
  if (!resp || !info || TS_STATUS_INFO_set_status(info.get(), status) != 1 ||
      TS_RESP_set_status_info(resp.get(), info.get()) != 1) {
    Fatal("status-only reply");
  }
  return ToDer<TS_RESP, i2d_TS_RESP>(resp.get());
}

// Every reply is HTTP 200 with the timestamp-reply media type, rejections included, because the
// real status lives inside the DER.
hs::Response TsReply(std::string der) {
  hs::Response r;
  r.status = 200;
  r.headers.Add("Content-Type", "application/timestamp-reply");
  r.body = std::move(der);
  return r;
}

Bytes Sha256Of(std::string_view text) {
  Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace

struct TsaServer::Impl {
  Impl(pki::Identity caIdentity, pki::Identity tsaIdentity)
      : ca(std::move(caIdentity)), tsa(std::move(tsaIdentity)) {}

  pki::Identity ca;
  pki::Identity tsa;
  std::unique_ptr<hs::Server> server;
  // Token serial numbers start at 1 and rise by one per token across all requests. NextSerial
  // reads this outside mu, hence the atomic.
  std::atomic<uint64_t> serial{1};

  // mu guards every field below it, and wake lets the destructor cut a running delay short.
  mutable std::mutex mu;
  std::condition_variable wake;
  bool stopping = false;
  TsaMode mode = TsaMode::kGrant;
  std::string errorBody = "timestamp service unavailable";
  Bytes rawReply;
  std::chrono::milliseconds delay{0};
  std::optional<std::pair<int64_t, std::string>> identity;
  int requests = 0;
  std::optional<RecordedRequest> last;
  std::vector<RecordedRequest> all;
  std::optional<IdentityCheck> lastIdentity;

  // OpenSSL calls this once per token it signs, and data is the Impl pointer given to
  // TS_RESP_CTX_set_serial_cb.
  static ASN1_INTEGER* NextSerial(TS_RESP_CTX*, void* data) {
    auto* self = static_cast<Impl*>(data);
    ASN1_INTEGER* serial = ASN1_INTEGER_new();
    if (serial != nullptr) ASN1_INTEGER_set_uint64(serial, self->serial.fetch_add(1));
    return serial;
  }

  // A reply made by OpenSSL's TSA over the request bytes; sha256Allowed false makes it a
  // rejection (badAlg) of our SHA-256 requests.
  std::string CreateReply(std::string_view requestDer, bool sha256Allowed) {
    TsRespCtxPtr ctx(TS_RESP_CTX_new());
    if (!ctx) Fatal("TS_RESP_CTX_new");
    if (TS_RESP_CTX_set_signer_cert(ctx.get(), tsa.cert.get()) != 1) Fatal("signer cert");
    if (TS_RESP_CTX_set_signer_key(ctx.get(), tsa.key.get()) != 1) Fatal("signer key");
    if (TS_RESP_CTX_set_signer_digest(ctx.get(), EVP_sha256()) != 1) Fatal("signer digest");
    // The second argument 1 makes OBJ_txt2obj accept only the dotted numeric form.
    ObjectPtr policy(OBJ_txt2obj(kPolicy, 1));
    if (!policy || TS_RESP_CTX_set_def_policy(ctx.get(), policy.get()) != 1) Fatal("policy");
    // Exactly one digest is registered, so only imprints made with that digest are granted.
    if (TS_RESP_CTX_add_md(ctx.get(), sha256Allowed ? EVP_sha256() : EVP_sha512()) != 1) {
      Fatal("add_md");
    }
    // The stack borrows ca.cert, which Impl owns for the server's lifetime.
    X509StackPtr chain(sk_X509_new_null());
    if (!chain || sk_X509_push(chain.get(), ca.cert.get()) <= 0 ||
        TS_RESP_CTX_set_certs(ctx.get(), chain.get()) != 1) {
      Fatal("certs");
    }
    // this is the callback's data; ctx is freed at the end of this call, so it never outlives the
    // Impl.
    TS_RESP_CTX_set_serial_cb(ctx.get(), &Impl::NextSerial, this);
    // A read-only memory BIO reads requestDer in place, so the view must stay valid until the
    // response is made.
    BioPtr in(BIO_new_mem_buf(requestDer.data(), static_cast<int>(requestDer.size())));
    if (!in) Fatal("BIO_new_mem_buf");
    // Requests that are malformed or use the wrong digest still get a rejection response, so null
    // here means an internal failure.
    TsRespPtr resp(TS_RESP_create_response(ctx.get(), in.get()));
    if (!resp) Fatal("TS_RESP_create_response");
    return ToDer<TS_RESP, i2d_TS_RESP>(resp.get());
  }

  // The request as the faulty modes change it before signing.
  static std::string Altered(std::string_view requestDer, TsaMode mode) {
    const auto* p = reinterpret_cast<const unsigned char*>(requestDer.data());
    // d2i advances p, so a separate pointer is used and requestDer itself is left unchanged.
    TsReqPtr req(d2i_TS_REQ(nullptr, &p, static_cast<long>(requestDer.size())));
    if (!req) return std::string(requestDer);  // OpenSSL's TSA answers it with a rejection
    if (mode == TsaMode::kOtherData) {
      // A SHA-256 of other text keeps the imprint 32 bytes and well formed, but it no longer
      // matches what the client hashed.
      Bytes other = Sha256Of("some other data");
      ASN1_OCTET_STRING* msg = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req.get()));
      if (ASN1_OCTET_STRING_set(msg, other.data(), static_cast<int>(other.size())) != 1) {
        Fatal("imprint");
      }
    } else if (mode == TsaMode::kOtherNonce) {
      IntegerPtr nonce(ASN1_INTEGER_new());
      // A fixed nonce replaces the client's, so the token's nonce differs unless the client picked
      // 123456789.
      if (!nonce || ASN1_INTEGER_set(nonce.get(), 123456789) != 1 ||
          TS_REQ_set_nonce(req.get(), nonce.get()) != 1) {
        Fatal("nonce");
      }
    } else if (mode == TsaMode::kNoCerts) {
      // Clearing certReq leaves the signer's certificate out of the token.
      TS_REQ_set_cert_req(req.get(), 0);
    }
    return ToDer<TS_REQ, i2d_TS_REQ>(req.get());
  }
};

TsaServer::TsaServer() : TsaServer(pki::TsaProfile()) {}

// Binding port 0 lets the system choose a free port, which Port() reads back. Failures abort
// because a constructor here has no way to return an error.
TsaServer::TsaServer(const pki::CertProfile& tsaProfile) {
  pki::Identity ca = pki::MakeRootCA("Orvane Test TSA Root");
  pki::Identity tsa = pki::Issue(ca, tsaProfile, pki::KeyKind::kRsa2048);
  impl_ = std::make_unique<Impl>(std::move(ca), std::move(tsa));
  // The handler captures this. The destructor shuts the server down before impl_ is destroyed, so
  // no handler runs against freed state.
  impl_->server = std::make_unique<hs::Server>([this](const hs::Request& r) { return Serve(r); });
  if (auto ok = impl_->server->Bind("127.0.0.1", 0); !ok) {
    std::fprintf(stderr, "test TSA: %s\n", ok.error().Message().c_str());
    std::abort();
  }
  if (auto ok = impl_->server->Start(); !ok) {
    std::fprintf(stderr, "test TSA: %s\n", ok.error().Message().c_str());
    std::abort();
  }
}

// stopping is set under the lock and waiters are then woken, so a handler sleeping out a delay
// returns at once instead of holding up Shutdown. Shutdown's result is ignored.
TsaServer::~TsaServer() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  (void)impl_->server->Shutdown(5s);
}

// URL ends in a slash for posting requests; BaseURL does not.
std::string TsaServer::URL() const { return BaseURL() + "/"; }
std::string TsaServer::BaseURL() const {
  return "http://127.0.0.1:" + std::to_string(impl_->server->Port());
}
uint16_t TsaServer::Port() const { return impl_->server->Port(); }

void TsaServer::SetMode(TsaMode mode) {
  std::lock_guard lock(impl_->mu);
  impl_->mode = mode;
}
void TsaServer::SetErrorBody(std::string body) {
  std::lock_guard lock(impl_->mu);
  impl_->errorBody = std::move(body);
}
void TsaServer::SetRawReply(Bytes body) {
  std::lock_guard lock(impl_->mu);
  impl_->rawReply = std::move(body);
}
void TsaServer::SetDelay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->delay = delay;
}
void TsaServer::RequireIdentity(int64_t customerID, std::string password) {
  std::lock_guard lock(impl_->mu);
  impl_->identity.emplace(customerID, std::move(password));
}

void TsaServer::ClearIdentity() {
  std::lock_guard lock(impl_->mu);
  impl_->identity.reset();
}

const pki::Identity& TsaServer::CA() const { return impl_->ca; }
const pki::Identity& TsaServer::Tsa() const { return impl_->tsa; }
// The chain offered to verifiers is the root certificate alone, in PEM.
std::string TsaServer::ChainPem() const { return impl_->ca.cert.Pem(); }

int TsaServer::RequestCount() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::optional<RecordedRequest> TsaServer::LastRequest() const {
  std::lock_guard lock(impl_->mu);
  return impl_->last;
}
std::vector<RecordedRequest> TsaServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->all;
}
std::optional<IdentityCheck> TsaServer::LastIdentity() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastIdentity;
}

// Recording and the settings snapshot happen under the lock, then the reply is built without it,
// so OpenSSL work does not block setters or other requests. A setting changed after the snapshot
// affects only later requests.
hs::Response TsaServer::Serve(const hs::Request& request) {
  Impl& s = *impl_;
  TsaMode mode;
  std::string errorBody;
  Bytes raw;
  std::optional<std::pair<int64_t, std::string>> identity;
  {
    std::unique_lock lock(s.mu);
    ++s.requests;
    s.last = RecordedRequest{request.method, request.target, request.headers, request.body};
    s.all.push_back(*s.last);
    mode = s.mode;
    errorBody = s.errorBody;
    raw = s.rawReply;
    identity = s.identity;
    // wait_for releases mu while waiting and returns early once stopping is set. The request is
    // already counted and recorded, so RequestCount rises before the delayed reply is sent.
    if (s.delay.count() > 0) s.wake.wait_for(lock, s.delay, [&] { return s.stopping; });
  }

  // With an identity required, the check comes before the mode, so a missing or wrong header gets
  // 401 whatever mode is set.
  if (identity) {
    std::string header = request.headers.Get("identity").value_or("");
    // Has tells a missing header apart from an empty one: a present but empty header fails later
    // as an empty SEQUENCE, not as missing.
    IdentityCheck check =
        request.headers.Has("identity")
            ? CheckIdentityHeader(header, request.body, identity->first, identity->second)
            : IdentityCheck{false, "no identity header"};
    {
      std::lock_guard lock(s.mu);
      // Recorded whether the check passed or failed, so tests can read the reason.
      s.lastIdentity = check;
    }
    if (!check.ok) return hs::Response::Text(401, "identity check failed: " + check.reason);
  }

  switch (mode) {
    case TsaMode::kHttpError:
      return hs::Response::Text(500, errorBody);
    case TsaMode::kRaw:
      // The configured bytes are sent as the body unchanged, even when empty.
      return TsReply(std::string(AsText(raw)));
    case TsaMode::kStatusOnly:
      return TsReply(StatusOnlyReply(0));
    case TsaMode::kRejection:
      return TsReply(s.CreateReply(request.body, false));
    // Built as a normal grant, then re-encoded with status 1 (grantedWithMods). The signed token
    // inside is left as it was.
    case TsaMode::kGrantedWithMods: {
      std::string der = s.CreateReply(request.body, true);
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      TsRespPtr resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(der.size())));
      if (!resp || TS_STATUS_INFO_set_status(TS_RESP_get_status_info(resp.get()), 1) != 1) {
        Fatal("granted with modifications");
      }
      return TsReply(ToDer<TS_RESP, i2d_TS_RESP>(resp.get()));
    }
    case TsaMode::kOtherData:
    case TsaMode::kOtherNonce:
    case TsaMode::kNoCerts:
      // The request is altered before signing, so the token's imprint, nonce or certificates
      // differ from what the client asked for.
      return TsReply(s.CreateReply(Impl::Altered(request.body, mode), true));
    case TsaMode::kGrant:
      break;
  }
  return TsReply(s.CreateReply(request.body, true));
}

// The header must be hex of exactly one DER SEQUENCE of five fields: customer number, salt,
// iteration count, IV and ciphertext. Each failure returns the reason with whatever fields were
// read so far, and clears OpenSSL's error queue so it does not leak into later checks.
IdentityCheck CheckIdentityHeader(std::string_view header, std::string_view requestBody,
                                  int64_t customerID, std::string_view password) {
  IdentityCheck out;
  out.header = std::string(header);
  auto fail = [&](std::string reason) {
    out.ok = false;
    out.reason = std::move(reason);
    ERR_clear_error();
    return out;
  };

  auto der = base::HexDecode(header);
  if (!der) return fail("not hexadecimal");
  const unsigned char* p = der->data();
  SequenceAnyPtr seq(d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der->size())));
  // p must stop at the last byte, so trailing bytes after the SEQUENCE fail.
  if (!seq || p != der->data() + der->size()) return fail("not one DER SEQUENCE");
  if (sk_ASN1_TYPE_num(seq.get()) != 5) return fail("not five fields");
  auto field = [&](int i, int type) -> const ASN1_TYPE* {
    const ASN1_TYPE* t = sk_ASN1_TYPE_value(seq.get(), i);
    return t != nullptr && ASN1_TYPE_get(t) == type ? t : nullptr;
  };
  const ASN1_TYPE* id = field(0, V_ASN1_INTEGER);
  const ASN1_TYPE* salt = field(1, V_ASN1_OCTET_STRING);
  const ASN1_TYPE* iterations = field(2, V_ASN1_INTEGER);
  const ASN1_TYPE* iv = field(3, V_ASN1_OCTET_STRING);
  const ASN1_TYPE* encrypted = field(4, V_ASN1_OCTET_STRING);
  if (!id || !salt || !iterations || !iv || !encrypted) return fail("wrong field types");
  auto bytes = [](const ASN1_STRING* s) {
    const unsigned char* d = ASN1_STRING_get0_data(s);
    return Bytes(d, d + ASN1_STRING_length(s));
  };
  // A number that does not fit in int64 fails instead of wrapping.
  if (ASN1_INTEGER_get_int64(&out.customerID, id->value.integer) != 1) {
    return fail("customer number out of range");
  }
  if (ASN1_INTEGER_get_int64(&out.iterations, iterations->value.integer) != 1) {
    return fail("iteration count out of range");
  }
  out.salt = bytes(salt->value.octet_string);
  out.iv = bytes(iv->value.octet_string);
  out.encrypted = bytes(encrypted->value.octet_string);
  // Fixed sizes: 100 iterations, an 8-byte salt, a 16-byte IV and 48 bytes of ciphertext, which is
  // a 32-byte SHA-256 imprint plus one full 16-byte padding block.
  if (out.customerID != customerID) return fail("unknown customer number");
  if (out.iterations != 100) return fail("iteration count is not 100");
  if (out.salt.size() != 8) return fail("salt is not 8 bytes");
  if (out.iv.size() != 16) return fail("IV is not 16 bytes");
  if (out.encrypted.size() != 48) return fail("encrypted data is not 48 bytes");

  // PBKDF2-HMAC-SHA-256 gives the 32-byte key that AES-256 needs.
  unsigned char key[32];
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), out.salt.data(),
                        static_cast<int>(out.salt.size()), static_cast<int>(out.iterations),
                        EVP_sha256(), sizeof key, key) != 1) {
    return fail("PBKDF2 failed");
  }
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // 16 spare bytes, since decryption may write up to one block beyond the input length.
  Bytes plain(out.encrypted.size() + 16);
  int n = 0;
  int last = 0;
  // With OpenSSL's padding check on: the 16 bytes of 0x10 must be there.
  bool decrypted =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key, out.iv.data()) == 1 &&
      EVP_DecryptUpdate(ctx.get(), plain.data(), &n, out.encrypted.data(),
                        static_cast<int>(out.encrypted.size())) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + n, &last) == 1;
  // The key is wiped whether or not decryption succeeded, before the result is checked.
  OPENSSL_cleanse(key, sizeof key);
  if (!decrypted) return fail("decryption failed (wrong password?)");
  // For a valid header n + last is 32: the 48 bytes less the 16 padding bytes.
  plain.resize(static_cast<size_t>(n + last));

  const auto* q = reinterpret_cast<const unsigned char*>(requestBody.data());
  TsReqPtr req(d2i_TS_REQ(nullptr, &q, static_cast<long>(requestBody.size())));
  if (!req) return fail("request body is not a TimeStampReq");
  const ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(req.get()));
  // The plaintext must equal the request's message imprint byte for byte.
  if (bytes(imprint) != plain) return fail("encrypted digest differs from the message imprint");
  out.ok = true;
  return out;
}

namespace {

// `openssl ts -verify` of the token with the imprint's source given (-data <file> or
// -digest <hex>) in dir.
OpensslVerdict TsVerify(const TempDir& dir, BytesView token, const std::string& imprintOption,
                        const std::string& imprint, const std::string& chainPem) {
  // The files live in the caller's TempDir and are removed with it.
  WriteTestFile(dir / "token.tst", std::string(AsText(token)));
  WriteTestFile(dir / "chain.pem", chainPem);
  ProgramOutput run = RunForOutput({"openssl", "ts", "-verify", imprintOption, imprint, "-in",
                                    (dir / "token.tst").string(), "-token_in", "-CAfile",
                                    (dir / "chain.pem").string()});
  OpensslVerdict out;
  out.output = std::move(run.output);
  // Success needs the program to start, exit with status 0 and print Verification: OK.
  out.ok =
      run.started && run.status == 0 && out.output.find("Verification: OK") != std::string::npos;
  return out;
}

}  // namespace

// Each call gets a fresh TempDir, so concurrent calls never share files.
OpensslVerdict OpensslTsVerify(BytesView token, BytesView data, const std::string& chainPem) {
  TempDir dir;
  WriteTestFile(dir / "data.bin", std::string(AsText(data)));
  return TsVerify(dir, token, "-data", (dir / "data.bin").string(), chainPem);
}

// hexDigest goes to -digest as given, without any check here.
OpensslVerdict OpensslTsVerifyDigest(BytesView token, const std::string& hexDigest,
                                     const std::string& chainPem) {
  TempDir dir;
  return TsVerify(dir, token, "-digest", hexDigest, chainPem);
}

}  // namespace orvane::testing
