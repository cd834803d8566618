#include "tests/support/testpki.hpp"

#include <chrono>
#include <fstream>

#include "tests/support/process.hpp"

namespace support {

namespace {

bool runOpenSSL(const std::vector<std::string>& args, const std::string& dir, std::string* error) {
  ProcessOptions options;
  options.argv.push_back("openssl");
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.workDir = dir;
  options.unsetEnv = {"OPENSSL_CONF"};
  std::string spawnError;
  auto p = Process::Start(options, &spawnError);
  if (!p) {
    if (error != nullptr) *error = spawnError;
    return false;
  }
  auto status = p->Wait(std::chrono::seconds(60));
  if (status && status->Success()) return true;
  if (error != nullptr) {
    *error = "openssl " + args.front() + " failed (" + (status ? status->Text() : std::string("timed out")) +
             "): " + p->Output(Stream::Stderr);
  }
  return false;
}

}  // namespace

std::optional<TestPKI> MakeTestPKI(const std::string& dir, std::string* error, const std::vector<std::string>& names) {
  TestPKI pki{dir + "/ca.pem", dir + "/ca.key", dir + "/server.pem", dir + "/server.key"};
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
  {
    std::ofstream ext(dir + "/server.ext");
    ext << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=serverAuth\n"
        << "subjectAltName=" << san << "\n";
    if (!ext) {
      if (error != nullptr) *error = "cannot write " + dir + "/server.ext";
      return std::nullopt;
    }
  }
  const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> ca = {"req", "-x509"};
  ca.insert(ca.end(), ecKey.begin(), ecKey.end());
  ca.insert(ca.end(), {"-keyout", pki.caKey, "-out", pki.caCert, "-days", "2", "-subj", "/CN=agent test CA",
                       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                       "keyUsage=critical,keyCertSign,cRLSign"});
  std::vector<std::string> csr = {"req"};
  csr.insert(csr.end(), ecKey.begin(), ecKey.end());
  csr.insert(csr.end(), {"-keyout", pki.serverKey, "-out", dir + "/server.csr", "-subj", "/CN=agent test server"});
  std::vector<std::string> sign = {"x509", "-req", "-in", dir + "/server.csr", "-CA", pki.caCert, "-CAkey", pki.caKey,
                                   "-CAcreateserial", "-out", pki.serverCert, "-days", "2", "-extfile",
                                   dir + "/server.ext"};
  for (const auto* step : {&ca, &csr, &sign}) {
    if (!runOpenSSL(*step, dir, error)) return std::nullopt;
  }
  return pki;
}

}  // namespace support
