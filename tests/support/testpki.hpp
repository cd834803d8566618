#pragma once

#include <optional>
#include <string>
#include <vector>

namespace support {

// A throw-away certificate authority and one server certificate it signed,
// made with the openssl command in `dir` (which must exist). The files live
// as long as the directory.
struct TestPKI {
  std::string caCert;      // PEM; what a client trusts
  std::string caKey;
  std::string serverCert;  // PEM, signed by the CA, with the names below
  std::string serverKey;
};

// `names` are subjectAltName entries, e.g. "IP:127.0.0.1", "DNS:localhost".
std::optional<TestPKI> MakeTestPKI(const std::string& dir, std::string* error = nullptr,
                                   const std::vector<std::string>& names = {"IP:127.0.0.1", "IP:::1",
                                                                            "DNS:localhost"});

}  // namespace support
