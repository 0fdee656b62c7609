// The one outbound HTTP client of the DNS tools, made once at install time
// and shared by every tool call, any number at a time.
//
// libcurl may not share one connection cache between threads at once, so
// the client keeps a pool of transfer slots (an easy handle in a multi
// handle of its own, whose cache keeps that slot's connections alive), each
// used by one call at a time: consecutive calls reuse a connection instead
// of paying a handshake each. Only the DNS and TLS-session caches are
// shared between slots, through a share handle with locks. Idle slots are
// kept most-recently-used first and dropped after a minute without use.
//
// Every slot holds units of the process's descriptor budget while it
// exists (its wake-up pair, its kept connection, the resolver's pair while
// it resolves). A request that finds no idle slot and no units free waits
// for them under its own time limit and cancellation; idle slots are closed
// when the budget runs short or a request waits for units.
//
// Fixed policy: no proxy (the environment's proxy variables are never
// consulted), http and https only, no redirect followed (a redirect answer
// ends the request with ErrRedirectRefused), no cookies, CURLOPT_NOSIGNAL,
// certificate and host-name verification against the system's trusted
// roots, a 10-second limit per request for connecting, sending and reading,
// bodies kept up to 1,048,576 bytes. Response headers are read from
// libcurl's own store after the transfer, which bounds them (100 KiB a
// header line, 300 KiB an answer; more fails the request). A request's cancellation token aborts
// it in flight at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "core/descriptor_quota.hpp"
#include "core/error.hpp"
#include "core/limits.hpp"

namespace zonewarden::metrics {
class Metrics;
}

namespace zonewarden::dns {

// The request was answered with a redirect (301, 302, 303, 307 or 308 with a
// Location); the text reads "cloudflare zones: redirect refused".
extern const core::ErrorKind ErrRedirectRefused;
// The request's cancellation token fired before it completed.
extern const core::ErrorKind ErrCancelled;
// The answer's status and header arrived but its body could not be read.
extern const core::ErrorKind ErrBodyRead;
// No answer came within the request's time limit.
extern const core::ErrorKind ErrTimedOut;// (No descriptor free for a connection within the request's time limit:
// core::ErrNoDescriptors, as the error's cause.)

inline constexpr std::string_view kRedirectRefused = "cloudflare zones: redirect refused";
inline constexpr std::size_t kMaxBodyBytes = 1048576;

struct ClientOptions {
  // Test seam: a PEM file of authorities to trust in place of the system's
  // bundle, so tests can reach a loopback HTTPS stand-in signed by a test
  // authority. Empty in the product; verification is never switched off.
  std::string caFile;
  // The limit per request; 10 seconds in the product.
  std::chrono::milliseconds timeout{10000};
  // The limit of one tool call, all its requests together; 30 seconds in
  // the product (see API).
  std::chrono::milliseconds callDeadline{30000};
  // The descriptor budget the slots take from; the process's when null.
  std::shared_ptr<core::DescriptorQuota> descriptors;
  // Where each request is counted, by method and status, with its
  // duration; none: nowhere.
  std::shared_ptr<metrics::Metrics> metrics;
  // Where a request that found no descriptor free in time is counted and
  // logged as a run of refusals; none: nowhere. Outlives the client.
  core::Refusals* refusals = nullptr;
  // Idle connections to the API are closed once unused this long, even
  // when no call comes to notice it, except the keepWarm used last.
  std::chrono::milliseconds idleLifetime{60000};
  std::size_t keepWarm = 4;
};

struct HttpRequest {
  std::string_view method;  // "GET", "POST", "PATCH"
  std::string_view url;     // absolute http or https URL
  // Sent as "Authorization: Bearer <bearer>" when not empty. The client's
  // own copies of it are zeroed when the request ends.
  std::string_view bearer;
  // JSON to send, with "Content-Type: application/json"; none for GET.
  std::optional<std::string_view> body;
  // Aborts the request in flight when it fires.
  core::CancelToken cancel;
  // A limit below the client's own for this request (what is left of the
  // call's deadline); zero for the client's own.
  std::chrono::milliseconds timeout{0};
};

struct HttpResponse {
  long status = 0;
  // The rate-limit headers of the answer, trimmed; empty when absent.
  std::string retryAfter;          // "Retry-After"
  std::string rateLimitRemaining;  // "X-RateLimit-Remaining"
  std::string rateLimitReset;      // "X-RateLimit-Reset"
  // The IETF draft's headers, each a list of items (a repeated header's
  // values joined with ", "): "Ratelimit" ("default";r=50;t=30) and
  // "Ratelimit-Policy" ("burst";q=100;w=60).
  std::string rateLimit;
  std::string rateLimitPolicy;
  // At most kMaxBodyBytes; a longer body is cut there without error.
  std::string body;
};

class Client {
 public:
  static core::Result<std::shared_ptr<Client>> make(const ClientOptions& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends one request (every header "Accept: application/json") and reads
  // the whole answer, whatever its status, except a redirect. Errors read
  // `METHOD "URL": reason` with the transport's reason and carry one of the
  // kinds above where it applies. Safe to call from any number of threads.
  core::Result<HttpResponse> send(const HttpRequest& request);

  const ClientOptions& options() const noexcept;

  // Transfer slots made so far, and those idle now (for tests and figures).
  std::size_t slotsCreated() const;
  std::size_t slotsIdle() const;

 private:
  struct Impl;
  explicit Client(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zonewarden::dns
