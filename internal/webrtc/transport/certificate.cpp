#include "internal/webrtc/transport/certificate.hpp"

#include <openssl/crypto.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cctype>
#include <mutex>

#include "internal/base/log.hpp"

namespace webrtc::transport {
namespace {

// Set up before main, and so before anything else here uses OpenSSL, without
// its exit-time cleanup: threads nobody joins (the event loop's, pool threads
// ending for want of work) may still end after it, and a thread's per-thread
// state (its error queue) is then dropped unfreed or freed during the cleanup.
const bool kOpenSSLWithoutExitCleanup = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct PkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct BnDeleter {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Lifetime of a generated certificate. Peers compare fingerprints, not dates,
// but some stacks refuse certificates that are expired or not yet valid.
constexpr long kValidBeforeNowSeconds = 24 * 3600;
constexpr long kValidAfterNowSeconds = 30L * 24 * 3600;

std::string hexColons(const unsigned char* data, size_t len) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (size_t i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 15]);
  }
  return out;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Error opensslError(const char* what) {
  return base::NewError(base::Sprintf("%s failed", what));
}

}  // namespace

struct Certificate::Impl {
  PkeyPtr key;
  X509Ptr cert;
};

Certificate::Certificate(std::unique_ptr<Impl> impl, std::string fingerprint)
    : impl_(std::move(impl)), fingerprint_(std::move(fingerprint)) {}
Certificate::~Certificate() = default;

void* Certificate::X509Handle() const { return impl_->cert.get(); }
void* Certificate::KeyHandle() const { return impl_->key.get(); }

base::Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
  auto impl = std::make_unique<Impl>();
  impl->key.reset(EVP_EC_gen("P-256"));
  if (!impl->key) return opensslError("generate key");
  impl->cert.reset(X509_new());
  X509* x = impl->cert.get();
  if (!x) return opensslError("new certificate");

  // A random positive 63-bit serial: two certificates of one issuer name should not share one.
  unsigned char serialBytes[8];
  if (RAND_bytes(serialBytes, sizeof serialBytes) != 1) return opensslError("random serial");
  serialBytes[0] &= 0x7f;
  BnPtr serial(BN_bin2bn(serialBytes, sizeof serialBytes, nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x))) return opensslError("set serial");

  X509_set_version(x, 2);
  if (!X509_gmtime_adj(X509_getm_notBefore(x), -kValidBeforeNowSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(x), kValidAfterNowSeconds)) {
    return opensslError("set validity");
  }
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("device-agent"), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  if (!X509_set_pubkey(x, impl->key.get())) return opensslError("set public key");
  if (!X509_sign(x, impl->key.get(), EVP_sha256())) return opensslError("sign certificate");

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (!X509_digest(x, EVP_sha256(), md, &mdLen)) return opensslError("certificate digest");
  std::string fp = hexColons(md, mdLen);
  return std::shared_ptr<const Certificate>(new Certificate(std::move(impl), std::move(fp)));
}

base::Result<std::shared_ptr<const Certificate>> Certificate::Shared() {
  // Never destroyed: a thread of the shared loop, or libnice's, that outlives
  // main may still be in a handshake with this key while the exit handlers
  // run, and freeing it there would pull its lock from under that thread.
  static auto* mu = new std::mutex;  // guards shared
  static auto* shared = new std::shared_ptr<const Certificate>;
  std::lock_guard<std::mutex> lock(*mu);
  if (*shared) return *shared;
  auto made = Generate();
  if (!made.ok()) return made.error();
  *shared = made.value();
  return *shared;
}

base::Result<std::string> CertificateFingerprint(std::string_view algorithm, std::string_view der) {
  std::string name = lower(algorithm);
  const EVP_MD* md = nullptr;
  if (name == "sha-1") md = EVP_sha1();
  else if (name == "sha-224") md = EVP_sha224();
  else if (name == "sha-256") md = EVP_sha256();
  else if (name == "sha-384") md = EVP_sha384();
  else if (name == "sha-512") md = EVP_sha512();
  if (!md) return base::NewError("unsupported fingerprint algorithm " + std::string(algorithm));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLen = 0;
  if (!EVP_Digest(der.data(), der.size(), out, &outLen, md, nullptr)) return opensslError("digest");
  return hexColons(out, outLen);
}

bool FingerprintsEqual(std::string_view a, std::string_view b) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  a = trim(a);
  b = trim(b);
  return !a.empty() && lower(a) == lower(b);
}

}  // namespace webrtc::transport
