#include "contact/contact.hpp"

namespace zonewarden::contact {

namespace {

constexpr std::string_view kPlaybook = R"md(# AGENTS.md — zone-warden

Read this file first. The same text is served as `zonewarden://AGENTS.md` and by `get_playbook`. Never paste bearer tokens into chat.

## What this is

The MCP service for one Cloudflare account's DNS records, built on the base application. It serves the base admission tools `ping`, `get_playbook`, `setup.status` and `setup.apply`, and the DNS tools listed in the initialize instructions; every DNS write is a dry run first and is confirmed with the digest it returned. Private by default: visibility is an admin runtime setting, not a build flag.

## Connect

- Present a token from the matching tier (read, write, admin); the token file's name is your identity.
- Streamable HTTP: `POST /mcp` with `Authorization: Bearer <token>`. Older clients: the legacy SSE stream at `/mcp/sse`, same bearer.
- `/healthz` is unauthenticated liveness only.
- Off loopback TLS is required — internal CA for the in-house fleet, a public certificate for a public release. Loopback still requires a bearer token.
- Never put the secret on a command line, in JSON configuration or in this playbook. The Cloudflare API token is never a tool argument.

## Operator bootstrap (human on the host)

```sh
zonewarden bootstrap-admin -admin-dir DIR -name SLUG -out FILE
```

The out file must not exist; it is created with mode 0600. The command prints the path, not the secret. Token files are 0600 in 0700 directories. Then write `config.json`: listen, TLS paths, the read/write/admin token directories, `state_dir`. The service never writes it.

## First admin contact — wizard

If `setup.status` reports `complete: false`, the service is not configured. Read this playbook, then run the `setup` prompt or call `setup.apply` (dry run, then confirm with the digest…). Listen and TLS stay in `config.json`.

## Done means

- `/healthz` answers 200 without a token; `/mcp` answers 401 without one.
- `initialize` returns instructions.
- An admin can finish setup; read tokens cannot call `setup.apply`.
)md";

}  // namespace

std::string_view Playbook() noexcept { return kPlaybook; }

}  // namespace zonewarden::contact
