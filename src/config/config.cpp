#include "config/config.hpp"

#include <cerrno>

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/net.hpp"

namespace zonewarden::config {

namespace fs = core::fs;
namespace json = core::json;
using core::errorf;
using core::fail;
using core::Result;
using core::Status;

namespace {

// The checks made on the status of the path and again on the opened file,
// so a file swapped in between is judged by what is actually read.
Status checkFile(const std::string& path, const struct stat& st) {
  if (fs::isSymlink(st)) return fail(fmt::format("config {} is a symlink; refusing", path));
  if (!fs::isRegular(st)) return fail(fmt::format("config {} is not a regular file", path));
  if (fs::groupOrWorldWritable(st)) {
    return fail(fmt::format("config {} is group- or world-writable (mode {:o}); refusing", path, fs::permBits(st)));
  }
  return {};
}

Result<std::string> readChecked(const std::string& path) {
  auto text = fs::readVerified(path, [&](const struct stat& st) { return checkFile(path, st); });
  if (!text && text.error().sysErrno() != 0) return fail(errorf("config {}: {}", path, text.error()));
  return text;
}

// A list of strings (null members count as empty strings).
Status decodeStringList(const boost::json::value& v, std::string_view field, std::vector<std::string>& out) {
  auto kind = [](const boost::json::value& x) -> std::string_view {
    if (x.is_object()) return "object";
    if (x.is_array()) return "array";
    if (x.is_string()) return "string";
    if (x.is_bool()) return "bool";
    return "number";
  };
  const auto* a = v.if_array();
  if (a == nullptr)
    return fail(fmt::format("json: cannot unmarshal {} into field {} of type []string", kind(v), field));
  std::vector<std::string> list;
  list.reserve(a->size());
  for (const auto& e : *a) {
    if (!e.is_string() && !e.is_null()) {
      return fail(fmt::format("json: cannot unmarshal {} into field {} of type string", kind(e), field));
    }
    list.emplace_back(e.is_string() ? std::string_view(e.get_string()) : std::string_view());
  }
  out = std::move(list);
  return {};
}

// The metrics listener answers without a token, so it may only be reached
// from this host: an IP address literal, no name that a resolver could
// turn into another address.
Status checkMetricsAddr(const std::string& addr) {
  if (addr.empty()) return {};
  auto hp = core::net::splitHostPort(addr);
  auto ip = hp ? core::net::parseIp(hp->host) : std::nullopt;
  if (!ip || !ip->isLoopback()) {
    return fail(fmt::format("listen.metrics {} must be a loopback address, such as 127.0.0.1:9464 or [::1]:9464",
                            core::quoted(addr)));
  }
  return {};
}

}  // namespace

Result<Config> decode(std::string_view text) {
  Config c;
  json::ObjectDecoder listen, tokens, bus, audit, limits, top;
  limits.field("calls_per_agent", &c.Limits.CallsPerAgent)
      .field("queued_calls_per_agent", &c.Limits.QueuedCallsPerAgent)
      .field("queue_wait_seconds", &c.Limits.QueueWaitSeconds)
      .field("busy_connections_per_agent", &c.Limits.BusyConnectionsPerAgent)
      .field("body_bytes_per_agent", &c.Limits.BodyBytesPerAgent)
      .field("body_bytes_total", &c.Limits.BodyBytesTotal)
      .field("unsent_bytes_per_connection", &c.Limits.UnsentBytesPerConnection);
  listen.field("mcp_http", &c.Listen.MCPHTTP)
      .field("tls_cert", &c.Listen.TLSCert)
      .field("tls_key", &c.Listen.TLSKey)
      .field("client_ca", &c.Listen.ClientCA);
  listen.field("metrics", &c.Listen.Metrics);
  tokens.field("read_dir", &c.Tokens.ReadDir)
      .field("write_dir", &c.Tokens.WriteDir)
      .field("admin_dir", &c.Tokens.AdminDir);
  bus.field("mcp_http", &c.Bus.MCPHTTP).field("token_file", &c.Bus.TokenFile).field("tls_ca", &c.Bus.TLSCA);
  audit.field("trail", &c.Audit.Trail)
      .field("key_file", &c.Audit.KeyFile)
      .field("on_failure", &c.Audit.OnFailure)
      .field("arguments_for", [&c](const boost::json::value& v) {
        return decodeStringList(v, "audit.arguments_for", c.Audit.ArgumentsFor);
      });
  // Sections decode into the record in place, so a repeated section key
  // updates only the members it names, as Go's decoder does. Decoding the
  // text (not a parsed value) keeps every repeated key in source order.
  top.field("listen", listen)
      .field("tokens", tokens)
      .field("state_dir", &c.StateDir)
      .field("bus", bus)
      .field("audit", audit)
      .field("limits", limits)
      .fieldRaw("scopes", &c.Scopes);
  if (auto ok = top.decode(text); !ok) return fail(ok.error());
  return c;
}

Status Validate(const Config* c) {
  if (c == nullptr) return fail("config is nil");
  if (c->Listen.MCPHTTP.empty()) return fail("listen.mcp_http is required");
  if (c->Tokens.AdminDir.empty()) return fail("tokens.admin_dir is required");
  if (c->Tokens.ReadDir.empty()) return fail("tokens.read_dir is required");
  if (c->Tokens.WriteDir.empty()) return fail("tokens.write_dir is required");
  if (c->StateDir.empty()) return fail("state_dir is required");
  // Client certificates travel in the TLS handshake: without TLS nothing
  // would be verified.
  if (!c->Listen.ClientCA.empty() && (c->Listen.TLSCert.empty() || c->Listen.TLSKey.empty())) {
    return fail("listen.client_ca requires listen.tls_cert and listen.tls_key");
  }
  if (auto st = checkMetricsAddr(c->Listen.Metrics); !st) return st;
  if (!c->Bus.MCPHTTP.empty() && c->Bus.TokenFile.empty()) return fail("bus.mcp_http requires bus.token_file");
  if (!c->Audit.Trail.empty() && c->Audit.KeyFile.empty()) return fail("audit.trail requires audit.key_file");
  if (const auto& f = c->Audit.OnFailure; !f.empty() && f != kOnFailureContinue && f != kOnFailureRefuseWrites) {
    return fail(fmt::format("audit.on_failure must be {} or {}, not {}", core::quoted(kOnFailureContinue),
                            core::quoted(kOnFailureRefuseWrites), core::quoted(f)));
  }
  const std::pair<std::string_view, std::int64_t> limits[] = {
      {"calls_per_agent", c->Limits.CallsPerAgent},
      {"queued_calls_per_agent", c->Limits.QueuedCallsPerAgent},
      {"queue_wait_seconds", c->Limits.QueueWaitSeconds},
      {"busy_connections_per_agent", c->Limits.BusyConnectionsPerAgent},
      {"body_bytes_per_agent", c->Limits.BodyBytesPerAgent},
      {"body_bytes_total", c->Limits.BodyBytesTotal},
      {"unsent_bytes_per_connection", c->Limits.UnsentBytesPerConnection},
  };
  for (const auto& [name, value] : limits) {
    if (value < 0) return fail(fmt::format("limits.{} must not be negative (0 keeps the default)", name));
  }
  if (c->Limits.QueueWaitSeconds > kMaxQueueWaitSeconds) {
    return fail(fmt::format("limits.queue_wait_seconds must be at most {}", kMaxQueueWaitSeconds));
  }
  return {};
}

Status Config::Validate() const { return config::Validate(this); }

std::string Config::RuntimePath() const { return fs::join(StateDir, "runtime.json"); }

Result<Config> Load(const std::string& path) {
  if (path.empty()) return fail("config path is empty");
  auto st = fs::lstat(path);
  if (!st) return fail(errorf("config {}: {}", path, st.error()));
  if (auto ok = checkFile(path, *st); !ok) return fail(ok.error());
  auto text = readChecked(path);
  if (!text) return fail(text.error());
  auto c = decode(*text);
  if (!c) return fail(errorf("config {}: {}", path, c.error()));
  if (auto ok = c->Validate(); !ok) return fail(ok.error());
  return c;
}

}  // namespace zonewarden::config
