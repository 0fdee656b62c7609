#include "app/app.hpp"

namespace zonewarden::app {

namespace {

constexpr std::string_view kBasePlaybook = R"md(# AGENTS.md — keystone

Read this first. The same text is served as the resource `lorekeep://AGENTS.md` and by the `get_playbook` tool. Never paste bearer tokens into chat.

## What this is

A streamable HTTP MCP skeleton: TLS off loopback, a bearer token on every `/mcp` call, per-agent tokens in three directories (read, write, admin), a doctor and this playbook. Domain tools belong in a product built on it. Private by default: visibility is an admin runtime setting, not a build flag.

## Connect

- Present a token from the tier you need; the token file's name is your identity.
- `POST /mcp` with `Authorization: Bearer <token>`.
- `/healthz` is unauthenticated liveness only.
- Off loopback, TLS is required: a certificate from the internal CA for the in-house fleet, a public certificate for a public release. Loopback still needs a bearer.
- Never put the secret on a command line, in JSON configuration or in this playbook.

## Operator bootstrap

```sh
zonewarden bootstrap-admin -admin-dir DIR -name SLUG -out FILE
```

The out file must not exist; it is created with mode 0600. The command prints the path, never the secret. Then the operator writes `config.json` (listen address, TLS paths, the three token directories, `state_dir`). The service never writes that file.

## First admin contact — wizard

- If `setup.status` reports `complete: false`, read this playbook, then run the `setup` prompt or call `setup.apply`.
- Do not present a private clone as the catalog.
- Git deploy keys are collected by a separate local command that prompts and writes a 0600 file. No tool takes a private key.
- After setup, `setup.apply` can still change the catalog remote, visibility and write flags, always dry-run first and then confirmed with the returned digest. Listen and TLS stay in `config.json`.

## Readers

Call `get_playbook` when the client hides resources. Then use the product's search and get tools, and follow the covering skills rather than memory.

## Deposit and transfer

These verbs live in a product. The base only fixes their tiers: write for deposit, admin for attaching a git remote.

## Done means

- `/healthz` answers 200 without a token.
- `/mcp` answers 401 without a token.
- `initialize` returns instructions.
- An admin can finish setup.
- Read tokens cannot call `setup.apply`.
)md";

}  // namespace

std::string_view basePlaybook() noexcept { return kBasePlaybook; }

}  // namespace zonewarden::app
