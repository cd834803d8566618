#include "internal/terminal/local_access.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/base/strings.hpp"
#include "internal/terminal/host_port.hpp"

namespace terminal {
namespace {

// Compares a key given by a client with the expected one without letting the
// time taken tell how many leading bytes matched.
bool keyMatches(std::string_view given, std::string_view want) {
  if (want.empty() || given.size() != want.size()) return false;
  return CRYPTO_memcmp(given.data(), want.data(), want.size()) == 0;
}

std::string base64(const unsigned char* data, size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(len > 0 ? static_cast<size_t>(len) : 0);
  return out;
}

// 'sha256-...' sources for every inline <script> element of a page, in order.
std::vector<std::string> inlineScriptHashes(std::string_view page) {
  std::vector<std::string> out;
  const std::string lower = base::ToLower(page);
  size_t pos = 0;
  for (;;) {
    size_t open = lower.find("<script", pos);
    if (open == std::string::npos) break;
    size_t tagEnd = lower.find('>', open);
    if (tagEnd == std::string::npos) break;
    size_t close = lower.find("</script", tagEnd);
    if (close == std::string::npos) break;
    pos = close;
    std::string_view tag = std::string_view(lower).substr(open, tagEnd - open);
    if (tag.find(" src") != std::string_view::npos) continue;  // not inline
    std::string_view body = page.substr(tagEnd + 1, close - tagEnd - 1);
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int mdLen = 0;
    if (EVP_Digest(body.data(), body.size(), md.data(), &mdLen, EVP_sha256(), nullptr) != 1) continue;
    out.push_back("'sha256-" + base64(md.data(), mdLen) + "'");
  }
  return out;
}

}  // namespace

std::string contentSecurityPolicyFor(std::string_view page) {
  std::string scripts;
  for (const std::string& h : inlineScriptHashes(page)) scripts += (scripts.empty() ? "" : " ") + h;
  if (scripts.empty()) scripts = "'none'";
  // The page's terminal makes <style> elements as it runs, hence inline
  // styles; it talks only to this server (its WebSocket) and loads nothing.
  return "default-src 'none'; script-src " + scripts +
         "; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self' data:; base-uri 'none'; "
         "form-action 'none'; frame-ancestors 'none'";
}

base::Result<std::string> NewLocalKey() {
  std::array<unsigned char, kLocalKeyBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return base::NewError("local key: no random bytes");
  std::string key = base64(raw.data(), raw.size());
  for (char& ch : key) {
    if (ch == '+') ch = '-';
    if (ch == '/') ch = '_';
  }
  while (!key.empty() && key.back() == '=') key.pop_back();
  return key;
}

base::Error loopbackOnlyLocalAuth(const HTTPRequest& req) {
  std::string host, port;
  if (!splitHostPort(req.RemoteAddr, host, port)) host = req.RemoteAddr;
  auto addr = parseIP(host);
  if (addr && isLoopbackAddress(*addr)) return base::Error();
  return base::NewError("local terminal only accepts loopback clients");
}

bool isLoopbackHost(std::string_view hostPort) {
  std::string host, port;
  if (hostPort.empty() || !splitHostPort(hostPort, host, port)) return false;
  if (!base::AllDigits(port)) return false;
  if (base::EqualFold(host, "localhost")) return true;
  bool bracketed = hostPort.front() == '[';
  auto addr = parseIP(host);
  if (!addr) return false;
  // A v6 address must come in brackets and a v4 one without; a scope suffix is not loopback.
  if (addr->is_v6() != bracketed || host.find('%') != std::string::npos) return false;
  return isLoopbackAddress(*addr);
}

bool isLoopbackOrigin(std::string_view origin) {
  std::string_view rest;
  std::string lower = base::ToLower(origin.substr(0, std::min<size_t>(origin.size(), 8)));
  if (lower.rfind("http://", 0) == 0) {
    rest = origin.substr(7);
  } else if (lower.rfind("https://", 0) == 0) {
    rest = origin.substr(8);
  } else {
    return false;
  }
  if (rest.find_first_of("/?#@") != std::string_view::npos) return false;
  return isLoopbackHost(rest);
}

// The loopback routes admit by peer address (the local auth). A page of
// another site open in a browser here connects from loopback too, and a
// rebinding name passes any same-host test, so the Host must name this
// machine's loopback and a browser's Origin, when sent, must be a loopback
// page. Any other user of this machine is on loopback as well: the run's key,
// which only the agent's own user is shown, is what admits a client.
bool LocalAccess::Reaches(const HTTPRequest& req, bool checkOrigin) const {
  if (auth_(req)) return false;
  if (!isLoopbackHost(req.Header("Host"))) return false;
  return !checkOrigin || !req.HasHeader("Origin") || isLoopbackOrigin(req.Header("Origin"));
}

bool LocalAccess::KeyMatches(std::string_view givenKey) const { return keyMatches(givenKey, key_); }

}  // namespace terminal
