#include "mcp/admission.hpp"

#include <unordered_map>
#include <utility>

#include "auth/bearer.hpp"
#include "core/format.hpp"
#include "core/net.hpp"
#include "core/utf8.hpp"
#include "mcp/replies.hpp"
#include "mcp/server.hpp"
#include "mcp/transport_checks.hpp"
#include "mcp/transport_security.hpp"

namespace zonewarden::mcp {

namespace {

// The CORS headers of an accepted origin.
void allowOrigin(http::Headers& h, std::string_view origin) {
  h.set("Access-Control-Allow-Origin", origin);
  h.set("Access-Control-Allow-Methods", "GET, POST, DELETE, OPTIONS");
  h.set("Access-Control-Allow-Headers",
        "Authorization, Content-Type, Accept, Mcp-Session-Id, MCP-Protocol-Version, Mcp-Method, Mcp-Name, "
        "Last-Event-ID");
  h.set("Access-Control-Expose-Headers", "Mcp-Session-Id, MCP-Protocol-Version");
  h.set("Access-Control-Max-Age", "600");
}

// The requests each identity has in flight across all its connections and
// HTTP/2 streams. The I/O thread only, where admission runs.
class Busy {
 public:
  explicit Busy(std::size_t perAgent) : perAgent_(perAgent) {}
  // A held place; given back when destroyed.
  class Place {
   public:
    Place(Busy* b, std::string id) : b_(b), id_(std::move(id)) {}
    Place(Place&& o) noexcept : b_(std::exchange(o.b_, nullptr)), id_(std::move(o.id_)) {}
    Place& operator=(Place&&) = delete;
    ~Place() {
      if (b_ == nullptr) return;
      auto it = b_->count_.find(id_);
      if (--it->second == 0) b_->count_.erase(it);
    }

   private:
    Busy* b_;
    std::string id_;
  };
  std::optional<Place> enter(const std::string& id) {
    std::size_t& n = count_[id];
    if (n >= perAgent_) {
      if (n == 0) count_.erase(id);
      return std::nullopt;
    }
    ++n;
    return Place(this, id);
  }

 private:
  std::size_t perAgent_;
  std::unordered_map<std::string, std::size_t> count_;
};

}  // namespace

std::optional<std::string> admitIdentified(const Server& s, std::string_view token) {
  std::optional<std::string> who = s.IdentifyAgent(token);
  if (who) {
    std::string_view id = core::trimSpace(*who);
    if (id.empty()) return std::nullopt;
    // A token may not be both an agent's and the shared token.
    if (s.Validator && s.Validator->Valid(token)) return std::nullopt;
    return std::string(id);
  }
  if (s.AcceptSharedToken && s.Validator && s.Validator->Valid(token)) return std::string("(shared token)");
  return std::nullopt;
}

std::optional<std::string> admit(const Server& s, std::string_view token) {
  token = core::trimSpace(token);
  if (token.empty()) return std::nullopt;
  if (s.IdentifyAgent) return admitIdentified(s, token);
  if (s.Validator && s.Validator->Valid(token)) return std::string();
  return std::nullopt;
}

bool stillAdmitted(const Server& s, const RequestContext& ctx) {
  if (ctx.tokenGeneration == 0 || !s.TokenGeneration || !s.IdentifyDigest) return true;
  if (s.TokenGeneration() == ctx.tokenGeneration) return true;
  auto who = s.IdentifyDigest(ctx.tokenDigest);
  return who && core::trimSpace(*who) == ctx.identity;
}

Caller callerFromRequest(const http::Request& r) {
  std::string_view authz = r.headers.get("Authorization");
  Caller c{auth::TokenID(authz), auth::TokenFingerprint(authz), r.remoteAddr};
  if (auto hp = core::net::splitHostPort(r.remoteAddr); hp && !hp->host.empty()) c.RemoteAddr = hp->host;
  return c;
}

void WithAgent(RequestContext& ctx, std::string_view identity) {
  identity = core::trimSpace(identity);
  if (!identity.empty()) ctx.identity = std::string(identity);
}

http::Handler authMiddleware(Server& s, Routes routes, http::Handler open) {
  // Fixed before serving starts.
  const bool needCert = requireClientCert(s);
  auto table = std::make_shared<const Routes>(std::move(routes));
  auto busy = std::make_shared<Busy>(
      s.MaxBusyPerAgent > 0 ? static_cast<std::size_t>(s.MaxBusyPerAgent) : kDefaultBusyPerAgent);
  return [&s, needCert, table, busy, open = std::move(open)](
             http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    w.header().add("Vary", "Origin");
    std::string_view origin = r.headers.get("Origin");
    // The one origin check of the request: CORS here, the refusal below.
    const bool originAllowed = originOK(s, r);
    if (!origin.empty()) {
      if (originAllowed) {
        allowOrigin(w.header(), origin);
      } else if (r.method == "OPTIONS") {
        w.setStatus(403);
        co_return;
      }
    }
    if (r.method == "OPTIONS") {
      w.setStatus(204);
      co_return;
    }
    if (r.path == kHealthPath) {
      co_await open(r, w);
      co_return;
    }
    std::string_view authz = r.headers.get("Authorization");
    const std::string_view token = core::trimSpace(auth::BearerFromAuthorization(authz));
    RequestContext ctx;
    // Read before the token is identified: a set replaced in between then
    // shows as a changed generation, and the token is checked again.
    if (s.TokenGeneration) ctx.tokenGeneration = s.TokenGeneration();
    std::optional<std::string> identity = admit(s, token);
    if (!identity) {
      http::textError(w, 401, R"({"error":"unauthorized"})");
      co_return;
    }
    if (ctx.tokenGeneration != 0) ctx.tokenDigest = core::crypto::sha256(token);
    ctx.caller = callerFromRequest(r);
    WithAgent(ctx, *identity);
    if (needCert) {
      ctx.peer = peerFromRequest(r);
      if (!ctx.peer) {
        http::textError(w, 401, R"({"error":"client certificate required"})");
        co_return;
      }
    }
    ctx.cancel = r.done;
    r.markAdmitted();
    const RouteHandler* route = table->find(r, w);
    if (route == nullptr) co_return;
    if (!originAllowed) co_return httpErr(w, 403, "origin not allowed");
    // One agent's requests in flight (each may hold a connection or a
    // stream) are bounded, so that its flood cannot take the connections
    // other agents need; past it the request is refused at once.
    auto place = busy->enter(ctx.identity);
    if (!place) {
      s.refusals().refused(
          core::Limit::busyPerAgent,
          fmt::format("mcp: refusing a request of {}: it has {} requests in flight", ctx.identity,
                      s.MaxBusyPerAgent > 0 ? s.MaxBusyPerAgent : static_cast<std::int64_t>(kDefaultBusyPerAgent)));
      w.header().set("Retry-After", "1");
      co_return httpErr(w, 503, core::limits::kBusyRefused);
    }
    co_await (*route)(ctx, r, w);
  };
}

}  // namespace zonewarden::mcp
