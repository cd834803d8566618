// The DTLS identity: a self-signed ECDSA P-256 certificate with its key, and the
// certificate fingerprints that session descriptions carry (RFC 8122 section 5).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.hpp"

namespace webrtc::transport {

class Certificate {
 public:
  // A fresh key and certificate.
  static base::Result<std::shared_ptr<const Certificate>> Generate();
  // One certificate per process, made on first use: peers are told apart by
  // their ICE credentials, and key generation is the slow part of a new peer.
  static base::Result<std::shared_ptr<const Certificate>> Shared();

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  // "sha-256", the hash function named in a=fingerprint.
  static constexpr const char* kFingerprintAlgorithm = "sha-256";
  // Upper-case hex pairs joined by colons, over the DER form of the certificate.
  const std::string& Fingerprint() const { return fingerprint_; }

  // X509* and EVP_PKEY*, for the DTLS transport's .cpp only.
  void* X509Handle() const;
  void* KeyHandle() const;

 private:
  struct Impl;
  explicit Certificate(std::unique_ptr<Impl> impl, std::string fingerprint);
  std::unique_ptr<Impl> impl_;
  std::string fingerprint_;
};

// The fingerprint of a DER certificate under the named hash ("sha-1", "sha-256",
// "sha-384", "sha-512", case-insensitive); an error for an unknown hash.
base::Result<std::string> CertificateFingerprint(std::string_view algorithm, std::string_view der);

// True when two fingerprint texts name the same bytes (hex case and surrounding
// blanks ignored).
bool FingerprintsEqual(std::string_view a, std::string_view b);

}  // namespace webrtc::transport
