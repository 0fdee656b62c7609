// The operator's config.json: where the service listens, where the token
// directories and the state directory are, and an optional bus endpoint.
// The service only reads this file; other sections (such as "cloudflare")
// are left to the parts that own them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/limits.hpp"

namespace zonewarden::config {

struct Listen {
  std::string MCPHTTP;  // "mcp_http": host:port of the MCP HTTP server
  std::string TLSCert;  // "tls_cert"
  std::string TLSKey;   // "tls_key"
  // "client_ca": PEM bundle of the authorities every client certificate
  // must chain to; set, it makes client certificates required (TLS only)
  std::string ClientCA;
  // "metrics": host:port of the Prometheus listener; empty: none. A
  // loopback IP address only (127.0.0.0/8 or ::1): it has no token.
  std::string Metrics;
};

struct Tokens {
  std::string ReadDir;   // "read_dir"
  std::string WriteDir;  // "write_dir"
  std::string AdminDir;  // "admin_dir"
};

// A second MCP endpoint; read and validated, used by nothing else yet.
struct Bus {
  std::string MCPHTTP;    // "mcp_http"
  std::string TokenFile;  // "token_file"
  std::string TLSCA;      // "tls_ca"
};

// The optional audit trail. No section, or an empty trail, means none.
struct Audit {
  std::string Trail;    // "trail": the trail file, appended to
  std::string KeyFile;  // "key_file": the argument-digest key; required with a trail
  // "arguments_for": tools whose audit entries keep redacted argument
  // values and failure reasons
  std::vector<std::string> ArgumentsFor;
  // "on_failure": what happens to writing tools once the trail has failed:
  // "continue" (the default, also when empty) lets every tool go on
  // unrecorded; "refuse_writes" refuses them while read tools go on.
  std::string OnFailure;
};

inline constexpr std::string_view kOnFailureContinue = "continue";
inline constexpr std::string_view kOnFailureRefuseWrites = "refuse_writes";

// Bounds on what one agent, or all, can make the service hold. 0 (or an
// absent key) keeps the built-in default of core/limits.hpp, which tells
// each one; negative values are refused.
struct Limits {
  std::int64_t CallsPerAgent = 0;             // "calls_per_agent": 128
  std::int64_t QueuedCallsPerAgent = 0;       // "queued_calls_per_agent": 256
  std::int64_t QueueWaitSeconds = 0;          // "queue_wait_seconds": 10
  std::int64_t BusyConnectionsPerAgent = 0;   // "busy_connections_per_agent": 256
  std::int64_t BodyBytesPerAgent = 0;         // "body_bytes_per_agent": 8 MiB
  std::int64_t BodyBytesTotal = 0;            // "body_bytes_total": 64 MiB
  std::int64_t UnsentBytesPerConnection = 0;  // "unsent_bytes_per_connection": 4 MiB
};

// A call waits for its agent's share at most this long, whatever is set.
inline constexpr std::int64_t kMaxQueueWaitSeconds = core::limits::kMaxQueueWaitSeconds;

// Every value is kept exactly as written (not trimmed); "required" means
// not the empty string.
struct Config {
  config::Listen Listen;
  config::Tokens Tokens;
  std::string StateDir;  // "state_dir"
  config::Bus Bus;
  config::Audit Audit;
  config::Limits Limits;
  // "scopes": the agents' scopes as the raw JSON of the section (empty when
  // absent), judged by identity::Scopes::parse.
  std::string Scopes;

  // The first failed rule, or success. Same as config::Validate(this).
  core::Status Validate() const;
  // StateDir joined with "runtime.json".
  std::string RuntimePath() const;
};

// Checks the rules in their fixed order; a null record is "config is nil".
core::Status Validate(const Config* c);

// Examines the file at path (no symlinks, regular file, not group- or
// world-writable), reads it, decodes and validates it.
core::Result<Config> Load(const std::string& path);

// The decoding step of Load on text already read: one JSON object, unknown
// keys ignored, keys matched exactly or without regard to case, a later
// duplicate wins, null leaves a field empty. Does not validate. Errors carry
// the decoder's message without a path.
core::Result<Config> decode(std::string_view text);

}  // namespace zonewarden::config
