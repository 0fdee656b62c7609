#include "mcp/stateless.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/crypto.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "mcp/dispatch.hpp"
#include "mcp/server.hpp"
#include "mcp/transport_checks.hpp"

namespace zonewarden::mcp {

namespace asio = boost::asio;
namespace json = core::json;

namespace {

constexpr std::string_view kRevisionKey = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kCapabilitiesKey = "io.modelcontextprotocol/clientCapabilities";

// What params._meta says about the request: the revision (when a string)
// and whether the client's capabilities are there (an object).
struct StatelessMeta {
  bool revisionPresent = false;
  std::optional<std::string> revision;
  bool capabilities = false;
};

// _meta keys are exact: no case folding here, unlike record fields.
std::string_view metaMember(const std::vector<json::RawMember>& members, std::string_view key) {
  std::string_view raw;
  for (const auto& m : members)
    if (m.key == key) raw = m.raw;
  return raw;
}

StatelessMeta metaOf(std::string_view params) {
  StatelessMeta out;
  // A body without the key's text has no revision in _meta: the session
  // era's calls pay no second parse of their params.
  if (params.find(kRevisionKey) == std::string_view::npos && params.find(kCapabilitiesKey) == std::string_view::npos)
    return out;
  auto members = json::rawMembers(params);
  if (!members) return out;
  std::string_view raw = metaMember(*members, "_meta");
  if (raw.empty()) return out;
  auto meta = json::rawMembers(raw);
  if (!meta) return out;
  std::string_view revision = metaMember(*meta, kRevisionKey);
  out.revisionPresent = !revision.empty();
  if (revision.size() >= 2 && revision.front() == '"') out.revision = json::unquote(revision);
  out.capabilities = metaMember(*meta, kCapabilitiesKey).starts_with('{');
  return out;
}

// Standard base64 (with its padding) decoded; nullopt when it is not.
std::optional<std::string> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string url(text);
  std::size_t pad = 0;
  while (!url.empty() && url.back() == '=' && pad < 2) {
    url.pop_back();
    ++pad;
  }
  for (char& c : url) {
    if (c == '-' || c == '_' || c == '=') return std::nullopt;
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  auto bytes = core::crypto::base64urlDecode(url);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::string headerMismatchText(std::string_view header, std::string_view sent, std::string_view body) {
  return "Header mismatch: " + std::string(header) + " header value '" + std::string(sent) +
         "' does not match body value '" + std::string(body) + "'";
}

// Why the mirrored headers do not match the body, or nullopt when they do:
// the revision and the method always, the name a call, a read or a prompt
// acts on whenever the body names one.
std::optional<std::string> headerMismatch(const http::Request& req, const Request& msg, std::string_view revision) {
  const std::pair<std::string_view, std::string_view> mirrored[] = {{"MCP-Protocol-Version", revision},
                                                                    {"Mcp-Method", msg.Method}};
  for (auto [header, body] : mirrored) {
    std::string_view sent = core::trimSpace(req.headers.get(header));
    if (sent.empty()) return "Header mismatch: " + std::string(header) + " header is required";
    if (sent != body) return headerMismatchText(header, sent, body);
  }
  std::string_view field = msg.Method == "resources/read"                              ? "uri"
                           : msg.Method == "tools/call" || msg.Method == "prompts/get" ? "name"
                                                                                       : "";
  if (field.empty()) return std::nullopt;
  auto body = stringMember(msg.Params, field);
  if (!body || !*body) return std::nullopt;  // the dispatcher answers the missing name
  std::string_view sent = core::trimSpace(req.headers.get("Mcp-Name"));
  if (sent.empty()) return std::string("Header mismatch: Mcp-Name header is required");
  auto name = headerName(sent);
  if (!name) return std::string("Header mismatch: Mcp-Name header value is not valid base64");
  if (*name != **body) return headerMismatchText("Mcp-Name", sent, **body);
  return std::nullopt;
}

// {"supported": every revision served, newest first, "requested": ...}.
std::string unsupportedData(std::string_view requested) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("supported");
  writeRevisionsServed(w);
  w.key("requested");
  w.string(requested);
  w.endObject();
  return out;
}

void refuseStateless(http::ResponseWriter& w, int status, const Request& msg, std::int64_t code, std::string message,
            std::string data = {}) {
  Response r = errorResponse(msg.ID, code, std::move(message));
  r.Error->Data = std::move(data);
  w.header().set("Content-Type", "application/json");
  w.setStatus(status);
  w.write(writeRPC(r));
}

// How long a client may keep a list, the discovery result or a resource's
// text before asking again. Nothing here changes while the service runs; a
// restart may bring another version.
constexpr std::int64_t kListTTLms = 300000;
constexpr std::int64_t kReadTTLms = 60000;

// The freshness hint of a result, 0 for one that is not cached.
std::int64_t cacheTTL(std::string_view m) {
  if (m == "tools/list" || m == "resources/list" || m == "prompts/list" || m == "resources/templates/list" ||
      m == "server/discover")
    return kListTTLms;
  return m == "resources/read" ? kReadTTLms : 0;
}

// {"io.modelcontextprotocol/serverInfo": {"name", "version"}}.
void writeServerIdentity(json::Writer& w, const std::map<std::string, std::string>& info) {
  w.beginObject();
  w.key("io.modelcontextprotocol/serverInfo");
  w.beginObject();
  for (const char* k : {"name", "version"}) {
    auto it = info.find(k);
    w.key(k);
    w.string(it != info.end() ? std::string_view(it->second) : std::string_view());
  }
  w.endObject();
  w.endObject();
}

}  // namespace

bool removedInStatelessEra(std::string_view m) {
  return m == "initialize" || m == "initialized" || m == "notifications/initialized" || m == "ping" ||
         m == "logging/setLevel" || m == "resources/subscribe" || m == "resources/unsubscribe";
}

std::string completeResult(std::string result, std::string_view method,
                           const std::map<std::string, std::string>& info) {
  result.pop_back();  // the closing brace of our own object
  if (result.size() > 1) result += ',';
  json::Writer w(result);
  w.key("resultType");
  w.string("complete");
  w.key("_meta");
  writeServerIdentity(w, info);
  if (const std::int64_t ttl = cacheTTL(method); ttl > 0) {
    w.key("ttlMs");
    w.integer(ttl);
    // What an agent may list and read depends on its tier.
    w.key("cacheScope");
    w.string("private");
  }
  result += '}';
  return result;
}

std::optional<std::string> headerName(std::string_view value) {
  value = core::trimSpace(value);
  constexpr std::string_view open = "=?base64?", close = "?=";
  if (value.size() < open.size() + close.size() || !value.starts_with(open) || !value.ends_with(close))
    return std::string(value);
  return base64Decode(value.substr(open.size(), value.size() - open.size() - close.size()));
}

bool statelessForm(const http::Request& req, const Request& msg) {
  if (metaOf(msg.Params).revisionPresent) return true;
  if (msg.Method == "initialize") return false;
  return req.headers.get("Mcp-Session-Id").empty() &&
         statelessRevision(core::trimSpace(req.headers.get("MCP-Protocol-Version")));
}

asio::awaitable<void> serveStateless(Server& s, CallPool& pool, const RequestContext& ctx,
                                     http::Request& req, http::ResponseWriter& w, const Request& msg) {
  // The era has no notification a client sends over HTTP, and a client
  // never answers the server here: acknowledged, nothing dispatched.
  if (msg.isNotification() || msg.Method.empty()) {
    w.setStatus(202);
    co_return;
  }
  const StatelessMeta meta = metaOf(msg.Params);
  if (!meta.revision)
    co_return refuseStateless(w, 400, msg, kInvalidParams,
                              "params._meta must carry io.modelcontextprotocol/protocolVersion");
  if (!meta.capabilities)
    co_return refuseStateless(w, 400, msg, kInvalidParams,
                              "params._meta must carry io.modelcontextprotocol/clientCapabilities");
  if (auto why = headerMismatch(req, msg, *meta.revision))
    co_return refuseStateless(w, 400, msg, kHeaderMismatch, *why);
  if (!statelessRevision(*meta.revision))
    co_return refuseStateless(w, 400, msg, kUnsupportedProtocolVersion, "Unsupported protocol version",
                              unsupportedData(*meta.revision));

  Response resp = co_await dispatchPlaced(s.dispatcher(), pool, ctx, *meta.revision, msg);
  // A method this era does not have is 404, so that a client tells it from
  // an endpoint that is not there by the JSON-RPC body.
  if (resp.Error && resp.Error->Code == kMethodNotFound) w.setStatus(404);
  w.header().set("MCP-Protocol-Version", *meta.revision);
  w.header().set("Content-Type", "application/json");
  w.write(writeRPC(resp));
}

}  // namespace zonewarden::mcp
