#include "internal/webrtc/transport/ice_servers.hpp"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "internal/base/log.hpp"
#include "internal/base/loop.hpp"
#include "internal/base/select.hpp"
#include "internal/base/signal.hpp"
#include "internal/base/timer.hpp"
#include "internal/webrtc/transport/address_filter.hpp"

namespace webrtc::transport {
namespace {

constexpr unsigned kDefaultStunPort = 3478;   // RFC 8489 section 18.6
constexpr unsigned kDefaultStunsPort = 5349;  // the same, over TLS

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isAddressLiteral(const std::string& host) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(host, ec);
  return !ec;
}

void skipped(const std::string& url, const char* reason) {
  base::Debugf("remote terminal p2p ice server skipped url=%s reason=%s", url.c_str(), reason);
}

// The address a server name stands for: the first one that is usable from
// anywhere, else the first loopback one (usable only where the agent's filter
// admits loopback).
std::optional<std::string> pickAddress(const std::vector<std::string>& addresses) {
  const AddressFilter noLoopback = DefaultAddressFilter();
  for (const auto& a : addresses) {
    if (isAddressLiteral(a) && RemoteAddressUsable(a, noLoopback)) return a;
  }
  for (const auto& a : addresses) {
    if (isAddressLiteral(a) && RemoteAddressUsable(a, nullptr)) return a;
  }
  return std::nullopt;
}

std::string withHost(const IceServerUrl& u, const std::string& address) {
  std::string out = u.scheme + ":" + address + ":" + std::to_string(u.port);
  if (!u.transport.empty()) out += "?transport=" + u.transport;
  return out;
}

// The look-ups of one room. Answers arriving after the wait are dropped.
struct Lookups {
  struct Name {
    std::string host;
    bool answered = false;
    std::vector<std::string> addresses;
  };
  std::mutex mu;  // guards names, pending and over
  std::vector<Name> names;
  size_t pending = 0;
  bool over = false;
  base::Signal allAnswered;

  void answer(size_t i, std::vector<std::string> addresses) {
    std::lock_guard<std::mutex> lock(mu);
    if (over || names[i].answered) return;
    names[i].answered = true;
    names[i].addresses = std::move(addresses);
    if (--pending == 0) allAnswered.Raise();
  }
};

}  // namespace

bool ParseIceServerUrl(std::string_view url, IceServerUrl& out) {
  out = IceServerUrl{};
  auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  out.scheme = lowerCase(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  auto q = rest.find('?');
  if (q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    const std::string_view key = "transport=";
    if (query.substr(0, key.size()) == key) out.transport = lowerCase(query.substr(key.size()));
  }
  std::string_view portText;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return false;
    out.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      portText = after.substr(1);
    }
  } else {
    auto pc = rest.rfind(':');
    if (pc != std::string_view::npos) {
      out.host = std::string(rest.substr(0, pc));
      portText = rest.substr(pc + 1);
    } else {
      out.host = std::string(rest);
    }
  }
  if (out.host.empty()) return false;
  bool secure = out.scheme == "stuns" || out.scheme == "turns";
  out.port = secure ? kDefaultStunsPort : kDefaultStunPort;
  if (!portText.empty()) {
    unsigned long v = 0;
    for (char ch : portText) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
      v = v * 10 + static_cast<unsigned long>(ch - '0');
      if (v > 65535) return false;
    }
    if (v == 0) return false;
    out.port = static_cast<unsigned>(v);
  }
  return true;
}

host_resolver LoopHostResolver() {
  return [](const std::string& host, ice_done_func done) -> std::function<void()> {
    using boost::asio::ip::udp;
    auto resolver = std::make_shared<udp::resolver>(base::Loop::Shared().Context());
    resolver->async_resolve(udp::v4(), host, "",
                            [resolver, done = std::move(done)](const boost::system::error_code& ec,
                                                               const udp::resolver::results_type& results) {
                              std::vector<std::string> out;
                              if (!ec) {
                                for (const auto& e : results) out.push_back(e.endpoint().address().to_string());
                              }
                              done(std::move(out));
                            });
    // A look-up still queued behind a slow one is dropped unsent.
    return [resolver] { resolver->cancel(); };
  };
}

boost::asio::awaitable<std::vector<IceServerConfig>> AsyncResolveIceServers(std::vector<IceServerConfig> servers,
                                                                           host_resolver resolve,
                                                                           base::Duration timeout) {
  auto lookups = std::make_shared<Lookups>();
  const auto indexOf = [&](const std::string& host) -> std::optional<size_t> {
    for (size_t i = 0; i < lookups->names.size(); ++i) {
      if (lookups->names[i].host == host) return i;
    }
    return std::nullopt;
  };
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      IceServerUrl u;
      if (!ParseIceServerUrl(url, u) || !u.Udp() || isAddressLiteral(u.host)) continue;
      if (!indexOf(u.host) && lookups->names.size() < kMaxIceServerNames) lookups->names.push_back(Lookups::Name{u.host, false, {}});
    }
  }
  if (lookups->names.empty()) co_return servers;

  lookups->pending = lookups->names.size();
  std::vector<std::function<void()>> cancels;
  for (size_t i = 0; i < lookups->names.size(); ++i) {
    std::weak_ptr<Lookups> weak = lookups;
    cancels.push_back(resolve(lookups->names[i].host, [weak, i](std::vector<std::string> addresses) {
      if (auto l = weak.lock()) l->answer(i, std::move(addresses));
    }));
  }
  base::Timer deadline = base::Timer::After(timeout);
  std::vector<base::SelectCase> wakes;
  wakes.push_back(base::Raised(lookups->allAnswered));
  wakes.push_back(base::Raised(deadline.Fired()));
  co_await base::AsyncSelect(wakes, boost::asio::use_awaitable);
  deadline.Stop();
  for (auto& cancel : cancels) {
    if (cancel) cancel();
  }
  {
    std::lock_guard<std::mutex> lock(lookups->mu);
    lookups->over = true;
  }

  std::vector<IceServerConfig> out;
  for (auto& server : servers) {
    std::vector<std::string> urls;
    for (auto& url : server.urls) {
      IceServerUrl u;
      if (!ParseIceServerUrl(url, u) || !u.Udp() || isAddressLiteral(u.host)) {
        urls.push_back(std::move(url));
        continue;
      }
      std::optional<size_t> i = indexOf(u.host);
      if (!i) {
        skipped(url, "too many names");
        continue;
      }
      const Lookups::Name& name = lookups->names[*i];
      if (!name.answered) {
        skipped(url, "resolve timed out");
        continue;
      }
      std::optional<std::string> address = pickAddress(name.addresses);
      if (!address) {
        skipped(url, name.addresses.empty() ? "unresolved" : "unusable address");
        continue;
      }
      base::Debugf("remote terminal p2p ice server resolved url=%s address=%s", url.c_str(), address->c_str());
      urls.push_back(withHost(u, *address));
    }
    if (urls.empty()) continue;
    server.urls = std::move(urls);
    out.push_back(std::move(server));
  }
  co_return out;
}

}  // namespace webrtc::transport
