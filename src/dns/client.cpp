#include "dns/client.hpp"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/format.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::dns {

const core::ErrorKind ErrRedirectRefused{"dns.redirect_refused"};
const core::ErrorKind ErrCancelled{"dns.cancelled"};
const core::ErrorKind ErrBodyRead{"dns.body_read"};
const core::ErrorKind ErrTimedOut{"dns.timed_out"};

namespace {

using Clock = std::chrono::steady_clock;

// Idle slots kept at most (the session cap's worth of concurrent calls).
constexpr std::size_t kMaxIdleHandles = 256;
// Descriptors a slot may have open: the multi handle's wake-up pair, the
// kept connection and the threaded resolver's pair while it resolves.
constexpr std::size_t kHandleDescriptors = 5;

// The DNS and TLS-session caches, shared by every slot under one mutex per
// kind of data.
class Share {
 public:
  Share() : sh_(curl_share_init()) {
    if (sh_ == nullptr) return;
    curl_share_setopt(sh_, CURLSHOPT_LOCKFUNC, &Share::lock);
    curl_share_setopt(sh_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
    curl_share_setopt(sh_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Share() {
    if (sh_ != nullptr) curl_share_cleanup(sh_);
  }
  Share(const Share&) = delete;
  Share& operator=(const Share&) = delete;
  CURLSH* get() const noexcept { return sh_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<std::size_t>(data) % kKinds].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Share*>(self)->mu_[static_cast<std::size_t>(data) % kKinds].unlock();
  }
  static constexpr std::size_t kKinds = CURL_LOCK_DATA_LAST;
  CURLSH* sh_;
  std::array<std::mutex, kKinds> mu_;
};

// What one transfer collects through libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  bool truncated = false;
  bool headerDone = false;  // a final (non-1xx) header block has ended
  bool redirect = false;
};

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The value of the answer's header `name`, the last one where it repeats;
// empty when absent. Only the final answer's own headers count, not those
// of a 1xx answer before it, nor trailers.
std::string lastValue(CURL* e, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(e, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK) return {};
  if (h->amount > 1 && curl_easy_header(e, name, h->amount - 1, CURLH_HEADER, -1, &h) != CURLHE_OK) return {};
  return h->value;
}

// A header the answer may repeat: its values in order, joined as one list.
std::string listValue(CURL* e, const char* name) {
  std::string out;
  curl_header* h = nullptr;
  for (std::size_t i = 0; curl_easy_header(e, name, i, CURLH_HEADER, -1, &h) == CURLHE_OK; ++i) {
    if (!out.empty()) out += ", ";
    out += h->value;
    if (i + 1 >= h->amount) break;
  }
  return out;
}

// The headers themselves are read from libcurl's store after the transfer;
// this only marks the end of the final header block, and refuses a
// redirect there, before its body is read.
std::size_t onHeader(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::string_view line(data, len);
  if (line != "\r\n" && line != "\n") return len;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 100 && status < 200) return len;
  t->headerDone = true;
  curl_header* location = nullptr;
  if (isRedirect(status) && curl_easy_header(t->easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK) {
    t->redirect = true;
    return 0;
  }
  return len;
}

std::size_t onBody(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  const std::size_t room = kMaxBodyBytes - t->body.size();
  if (len <= room) {
    t->body.append(data, len);
    return len;
  }
  // Keep what fits and stop the transfer; the cut body is the answer.
  t->body.append(data, room);
  t->truncated = true;
  return 0;
}

// A header list built once and shared read-only by every transfer.
struct HeaderList {
  curl_slist* list = nullptr;
  bool ok = true;
  HeaderList(std::initializer_list<const char*> lines) {
    for (const char* line : lines) {
      curl_slist* next = curl_slist_append(list, line);
      if (next == nullptr) {
        ok = false;
        return;
      }
      list = next;
    }
  }
  ~HeaderList() { curl_slist_free_all(list); }
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
};

}  // namespace

// One easy handle in a multi handle of its own. The multi handle owns the
// connection cache, so the slot's connections live as long as the slot;
// curl_multi_poll lets a cancellation wake the transfer at once.
struct PooledHandle {
  std::shared_ptr<core::DescriptorQuota> budget;  // holds kHandleDescriptors of it
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::shared_ptr<Share> share;  // outlives every easy handle that uses it
  Clock::time_point lastUsed;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~PooledHandle() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (budget) budget->give(kHandleDescriptors);
  }
};

struct Client::Impl {
  ClientOptions options;
  std::shared_ptr<Share> share;
  // The fixed headers of a request without and with a body; a bearer goes
  // in front of them per request. No "Expect: 100-continue" round trip
  // before a body.
  HeaderList plainHeaders{"Accept: application/json", "Expect:"};
  HeaderList bodyHeaders{"Accept: application/json", "Content-Type: application/json", "Expect:"};
  mutable std::mutex mu;
  std::vector<std::shared_ptr<PooledHandle>> idle;  // most recently used last
  std::size_t created = 0;
  std::shared_ptr<core::DescriptorQuota> budget;
  // Closes idle slots after a quiet spell, when no release comes to.
  std::condition_variable sweepWake;
  bool stopSweep = false;  // under mu
  std::thread sweeper;
  core::DescriptorQuota::Registration reclaimer;  // closes idle slots

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopSweep = true;
    }
    sweepWake.notify_all();
    if (sweeper.joinable()) sweeper.join();
  }
  void sweepLoop();
  // Takes the slots idle past their lifetime out of `idle` (beyond the
  // keepWarm used last, or all past kMaxIdleHandles); mu held.
  std::vector<std::shared_ptr<PooledHandle>> takeStale(Clock::time_point now);

  core::Result<std::shared_ptr<PooledHandle>> newHandle(const HttpRequest& req, std::chrono::milliseconds limit);
  core::Result<std::shared_ptr<PooledHandle>> acquire(const HttpRequest& req, std::chrono::milliseconds limit);
  void release(std::shared_ptr<PooledHandle> slot);
  std::size_t closeIdle();
};

core::Result<std::shared_ptr<PooledHandle>> Client::Impl::newHandle(const HttpRequest& req,
                                                                    std::chrono::milliseconds limit) {
  auto units = budget->take(kHandleDescriptors, req.cancel, Clock::now() + limit);
  if (!units) return core::fail(units.error());
  auto s = std::make_shared<PooledHandle>();
  s->budget = budget;
  s->share = share;
  s->multi = curl_multi_init();
  s->easy = curl_easy_init();
  if (s->multi == nullptr || s->easy == nullptr) return core::fail("cloudflare: cannot create an HTTP transfer");
  CURL* e = s->easy;
  bool ok = true;
  auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
  set(CURLOPT_SHARE, share->get());
  set(CURLOPT_NOSIGNAL, 1L);
  // No proxy at all: an empty proxy and "*" for no-proxy override the
  // environment's variables.
  set(CURLOPT_PROXY, "");
  set(CURLOPT_NOPROXY, "*");
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.timeout.count()));
  set(CURLOPT_ERRORBUFFER, s->errbuf);
  set(CURLOPT_HEADERFUNCTION, &onHeader);
  set(CURLOPT_WRITEFUNCTION, &onBody);
  // The URL goes out exactly as endpoint built it.
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_USERAGENT, "zonewarden");
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.caFile.empty()) set(CURLOPT_CAINFO, options.caFile.c_str());
  if (!ok) return core::fail("cloudflare: cannot configure an HTTP transfer");
  std::lock_guard lock(mu);
  ++created;
  return s;
}

core::Result<std::shared_ptr<PooledHandle>> Client::Impl::acquire(const HttpRequest& req,
                                                                  std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(mu);
    if (!idle.empty()) {
      auto s = std::move(idle.back());
      idle.pop_back();
      return s;
    }
  }
  return newHandle(req, limit);
}

void Client::Impl::release(std::shared_ptr<PooledHandle> slot) {
  // A request waits for descriptors: the slot's go to it.
  if (budget->waiting()) return;
  std::vector<std::shared_ptr<PooledHandle>> stale;  // closed outside the lock
  const auto now = Clock::now();
  slot->lastUsed = now;
  std::lock_guard lock(mu);
  idle.push_back(std::move(slot));
  stale = takeStale(now);
}

std::vector<std::shared_ptr<PooledHandle>> Client::Impl::takeStale(Clock::time_point now) {
  std::vector<std::shared_ptr<PooledHandle>> stale;
  // The oldest slots are at the front: pushes happen in time order.
  std::size_t drop = 0;
  while (drop < idle.size() &&
         (idle.size() - drop > kMaxIdleHandles ||
          (idle.size() - drop > options.keepWarm && now - idle[drop]->lastUsed > options.idleLifetime))) {
    ++drop;
  }
  if (drop > 0) {
    stale.assign(std::make_move_iterator(idle.begin()), std::make_move_iterator(idle.begin() + drop));
    idle.erase(idle.begin(), idle.begin() + drop);
  }
  return stale;
}

void Client::Impl::sweepLoop() {
  std::unique_lock lock(mu);
  while (!stopSweep) {
    sweepWake.wait_for(lock, options.idleLifetime / 2);
    auto stale = takeStale(Clock::now());
    // Closed outside the lock.
    lock.unlock();
    stale.clear();
    lock.lock();
  }
}

std::size_t Client::Impl::closeIdle() {
  std::vector<std::shared_ptr<PooledHandle>> closing;  // closed outside the lock
  {
    std::lock_guard lock(mu);
    closing.swap(idle);
  }
  return closing.size() * kHandleDescriptors;
}

core::Result<std::shared_ptr<Client>> Client::make(const ClientOptions& options) {
  // Normally done once in main; libcurl counts the calls, so a program that
  // did not (a test, a benchmark) is served too.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  // The answers' rate-limit headers are read through libcurl's header API,
  // which a libcurl may be built without; its stub answers any call so.
  curl_header* probe = nullptr;
  if (curl_easy_header(nullptr, "Retry-After", 0, CURLH_HEADER, -1, &probe) == CURLHE_NOT_BUILT_IN) {
    return core::fail("cloudflare: this libcurl is built without its header API (curl_easy_header)");
  }
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->share = std::make_shared<Share>();
  impl->budget = options.descriptors ? options.descriptors : core::DescriptorQuota::process();
  // Impl outlives the registration, which is its last member.
  impl->reclaimer = impl->budget->onShortage(impl->budget, [raw = impl.get()] { return raw->closeIdle(); });
  if (impl->share->get() == nullptr || !impl->plainHeaders.ok || !impl->bodyHeaders.ok) {
    return core::fail("cloudflare: cannot create the HTTP client");
  }
  impl->sweeper = std::thread([raw = impl.get()] { raw->sweepLoop(); });
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

const ClientOptions& Client::options() const noexcept { return impl_->options; }

std::size_t Client::slotsCreated() const {
  std::lock_guard lock(impl_->mu);
  return impl_->created;
}

std::size_t Client::slotsIdle() const {
  std::lock_guard lock(impl_->mu);
  return impl_->idle.size();
}

core::Result<HttpResponse> Client::send(const HttpRequest& req) {
  const std::string url(req.url);
  auto failWith = [&](std::string_view reason) {
    return core::Error(fmt::format("{} {}: {}", req.method, core::quoted(url), reason));
  };
  if (req.cancel.cancelled()) return core::fail(failWith("request cancelled").withKind(ErrCancelled));

  const auto limit = req.timeout.count() > 0 ? std::min(req.timeout, impl_->options.timeout) : impl_->options.timeout;
  auto acquired = impl_->acquire(req, limit);
  if (!acquired) {
    if (req.cancel.cancelled()) return core::fail(failWith("request cancelled").withKind(ErrCancelled));
    if (!acquired.error().is(core::ErrNoDescriptors)) return core::fail(acquired.error());
    if (auto* r = impl_->options.refusals) {
      r->refused(core::Limit::descriptors,
                 fmt::format("dns: refusing a request to the API: no descriptor came free within {}ms",
                             std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
    }
    return core::fail(core::Error::wrap(
        failWith("no connection to the API free: " + acquired.error().message()).message(), acquired.error()));
  }
  std::shared_ptr<PooledHandle> slot = std::move(*acquired);
  CURL* e = slot->easy;

  Transfer t;
  t.easy = e;
  // The bearer's header is this request's own node, put in front of the
  // shared fixed list; its one copy of the token is zeroed below.
  curl_slist* headers = req.body ? impl_->bodyHeaders.list : impl_->plainHeaders.list;
  std::string auth;
  curl_slist authNode{};
  if (!req.bearer.empty()) {
    auth.reserve(22 + req.bearer.size());
    auth.append("Authorization: Bearer ").append(req.bearer);
    authNode.data = auth.data();
    authNode.next = headers;
    headers = &authNode;
  }
  const std::string method(req.method);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit.count())));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, limit.count())));
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  slot->errbuf[0] = '\0';
  if (req.body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method == "POST" ? nullptr : method.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method == "GET" ? nullptr : method.c_str());
  }

  // Run the transfer on this thread; a cancellation wakes the poll.
  const auto started = Clock::now();
  bool cancelled = false;
  CURLcode rc = CURLE_OK;
  CURLMcode mc = curl_multi_add_handle(slot->multi, e);
  if (mc == CURLM_OK) {
    {
      auto wake = req.cancel.onCancel([slot] { curl_multi_wakeup(slot->multi); });
      int running = 1;
      for (;;) {
        mc = curl_multi_perform(slot->multi, &running);
        if (mc != CURLM_OK || running == 0) break;
        if (req.cancel.cancelled()) {
          cancelled = true;
          break;
        }
        mc = curl_multi_poll(slot->multi, nullptr, 0, 1000, nullptr);
        if (mc != CURLM_OK) break;
      }
    }
    if (!cancelled && mc == CURLM_OK) {
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(slot->multi, &queued)) {
        if (m->msg == CURLMSG_DONE) rc = m->data.result;
      }
    }
    // Removing an unfinished transfer closes its connection.
    curl_multi_remove_handle(slot->multi, e);
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  OPENSSL_cleanse(auth.data(), auth.size());
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  // Read before the slot goes back: its next transfer replaces them.
  HttpResponse resp{status,
                    lastValue(e, "Retry-After"),
                    lastValue(e, "X-RateLimit-Remaining"),
                    lastValue(e, "X-RateLimit-Reset"),
                    listValue(e, "Ratelimit"),
                    listValue(e, "Ratelimit-Policy"),
                    {}};
  const std::string reason = slot->errbuf[0] != '\0' ? std::string(slot->errbuf) : std::string(curl_easy_strerror(rc));
  impl_->release(std::move(slot));
  if (const auto& m = impl_->options.metrics) {
    m->api().record(method, status, Clock::now() - started);
  }

  if (cancelled) return core::fail(failWith("request cancelled").withKind(ErrCancelled));
  if (mc != CURLM_OK) return core::fail(failWith(curl_multi_strerror(mc)));
  if (t.redirect) return core::fail(failWith(kRedirectRefused).withKind(ErrRedirectRefused));
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.truncated)) {
    core::Error err = failWith(reason);
    if (t.headerDone) {
      err.withKind(ErrBodyRead);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      err.withKind(ErrTimedOut);
    }
    return core::fail(std::move(err));
  }
  resp.body = std::move(t.body);
  return resp;
}

}  // namespace zonewarden::dns
