#include "internal/client/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "internal/base/log.hpp"
#include "internal/base/signal.hpp"
#include "internal/client/socket_inherit.hpp"

namespace client {

const base::Error ErrTimeout = base::NewError("request timed out");

namespace {

// Idle transfer handles kept per client. A few cover the agent's own pattern
// (one poll loop plus a handful of connection tasks) without holding sockets
// for a burst that has passed.
constexpr size_t kMaxIdleHandles = 4;

// Runs for every socket libcurl opens, before it connects.
int markSocket(void*, curl_socket_t socket, curlsocktype) {
  (void)keepSocketFromChildren(static_cast<uintptr_t>(socket));
  return CURL_SOCKOPT_OK;
}

void globalInit() {
  static std::once_flag once;
  // Never cleaned up: other threads may still be inside libcurl at exit.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Proxies named in the environment are honoured, but never for loopback
// targets, which a proxy elsewhere could not reach anyway.
std::string noProxyFromEnv() {
  std::string list = "localhost,127.0.0.0/8,::1";
  for (const char* name : {"NO_PROXY", "no_proxy"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') {
      list = std::string(v) + "," + list;
      break;
    }
  }
  return list;
}

std::string caFileFromEnv() {
  const char* v = std::getenv("SSL_CERT_FILE");
  if (v == nullptr || *v == '\0') return "";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(v), ec)) return "";
  return v;
}

// "POST" -> "Post", the way request errors name their method.
std::string methodWord(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); i++) {
    char c = method[i];
    out += i == 0 ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
                  : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// A control-server answer is a small JSON document; a body past this is no
// answer, and taking it whole would let a server (or whatever sits in its
// place) fill the agent's memory.
constexpr size_t kMaxResponseBodyBytes = 8 * 1024 * 1024;

struct BodySink {
  std::string* body = nullptr;
  bool tooLarge = false;
};

size_t appendBody(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* sink = static_cast<BodySink*>(userdata);
  const size_t n = size * nmemb;
  if (sink->body->size() + n > kMaxResponseBodyBytes) {
    sink->tooLarge = true;
    return 0;  // libcurl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// The multi handle a context's cancellation wakes. The subscription may fire
// after the request is over (even after the handle is gone), so it reaches the
// handle only through this guarded pointer.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
};

// One easy handle in its own multi handle: the multi handle is what lets a
// cancellation interrupt the wait for the network at once.
struct Transfer {
  Transfer() : easy(curl_easy_init()), multi(curl_multi_init()), waker(std::make_shared<Waker>()) {
    waker->multi = multi;
  }
  ~Transfer() {
    {
      std::lock_guard<std::mutex> lock(waker->mu);
      waker->multi = nullptr;
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool valid() const { return easy != nullptr && multi != nullptr; }

  CURL* easy;
  CURLM* multi;
  std::shared_ptr<Waker> waker;
};

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

struct HttpClient::Impl {
  std::string caFile;
  std::string noProxy;

  std::mutex mu;  // guards idle
  std::vector<std::unique_ptr<Transfer>> idle;

  std::unique_ptr<Transfer> take() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        auto t = std::move(idle.back());
        idle.pop_back();
        return t;
      }
    }
    return std::make_unique<Transfer>();
  }

  void giveBack(std::unique_ptr<Transfer> t) {
    std::lock_guard<std::mutex> lock(mu);
    if (idle.size() < kMaxIdleHandles) idle.push_back(std::move(t));
  }
};

HttpClient::HttpClient(base::Duration timeout) : timeout_(timeout), impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->caFile = caFileFromEnv();
  impl_->noProxy = noProxyFromEnv();
}

HttpClient::~HttpClient() = default;

base::Result<HttpResponse> HttpClient::Do(const base::Context& ctx, std::string_view method, const std::string& url,
                                          const Headers& headers, std::string_view body) const {
  const std::string prefix = methodWord(method) + " " + base::Quote(url);
  auto fail = [&](std::string cause) { return base::NewError(prefix + ": " + cause); };

  if (ctx.IsDone()) return base::Wrap(prefix, ctx.Err());

  std::unique_ptr<Transfer> t = impl_->take();
  if (!t->valid()) return fail("cannot create a transfer handle");
  CURL* easy = t->easy;
  curl_easy_reset(easy);

  std::unique_ptr<curl_slist, SlistDeleter> headerList;
  auto addHeader = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(headerList.get(), line.c_str());
    if (next != nullptr) {
      headerList.release();
      headerList.reset(next);
    }
  };
  // No "Expect: 100-continue" round trip before larger bodies.
  addHeader("Expect:");
  for (const auto& [name, value] : headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    addHeader(value.empty() ? name + ";" : name + ": " + value);
  }

  HttpResponse resp;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeoutMs = static_cast<long>(
      std::clamp<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count(), 1, LONG_MAX));
  const std::string methodText(method);

  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Never follow a redirect: it would carry the login body and the bearer
  // token to whatever place the answer names. A 3xx answer is decoded like
  // any other and fails as one.
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, markSocket);
  // Paths are built from escaped segments; libcurl must not squash "/../" itself.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOPROXY, impl_->noProxy.c_str());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!impl_->caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, impl_->caFile.c_str());
  } else {
#ifdef _WIN32
    // Windows has no CA bundle file: the system's root store is the trust.
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headerList.get());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  BodySink sink{&resp.Body};
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);

  if (methodText == "GET" && body.empty()) {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (methodText == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    // The body outlives the transfer (it is the caller's), so no copy is needed.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    if (methodText != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }

  if (curl_multi_add_handle(t->multi, easy) != CURLM_OK) return fail("cannot start the transfer");

  // Cancellation wakes the wait below; a wake-up that lands before the wait is
  // kept by libcurl, so none is lost.
  base::Signal done = ctx.Done();
  std::weak_ptr<Waker> weakWaker = t->waker;
  uint64_t sub = done.Subscribe([weakWaker] {
    if (auto w = weakWaker.lock()) {
      std::lock_guard<std::mutex> lock(w->mu);
      if (w->multi != nullptr) curl_multi_wakeup(w->multi);
    }
  });

  bool cancelled = false;
  CURLcode result = CURLE_OK;
  bool finished = false;
  std::string multiError;
  while (true) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t->multi, &running);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(t->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    if (done.IsRaised()) {
      cancelled = true;
      break;
    }
    // libcurl shortens the wait to its own next timer (the time-out included),
    // so the long bound here is only a backstop, not a polling interval.
    mc = curl_multi_poll(t->multi, nullptr, 0, static_cast<int>(std::min<long>(timeoutMs + 1000, INT_MAX)), nullptr);
    if (mc != CURLM_OK) {
      multiError = curl_multi_strerror(mc);
      break;
    }
  }
  done.Unsubscribe(sub);
  curl_multi_remove_handle(t->multi, easy);

  if (cancelled) {
    // The transfer was cut mid-way; its connection is of no further use.
    return base::Wrap(prefix, ctx.Err());
  }
  if (!multiError.empty()) return fail(multiError);
  if (!finished) return fail("transfer ended without a result");
  if (result == CURLE_OPERATION_TIMEDOUT) {
    return base::WrapText(prefix + ": ", ErrTimeout, " after " + base::FormatDuration(timeout_));
  }
  if (sink.tooLarge) {
    return fail(base::Sprintf("response body larger than %zu bytes", kMaxResponseBodyBytes));
  }
  if (result != CURLE_OK) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return fail(text);
  }
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  resp.Status = status;
  impl_->giveBack(std::move(t));
  return resp;
}

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

}  // namespace

std::string PathEscape(std::string_view segment) {
  std::string out;
  out.reserve(segment.size());
  const bool dotSegment = segment == "." || segment == "..";
  for (unsigned char c : segment) {
    if (isUnreserved(c) && !(dotSegment && c == '.')) {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (unsigned char c : value) {
    if (isUnreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

}  // namespace client
