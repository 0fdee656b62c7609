// The first-admin setup wizard: setup.status shows the runtime overlay,
// setup.apply changes it through a dry run that returns a digest of the
// resulting state and a confirm that presents that digest.
//
// Results are maps, so their members are inserted in byte order of key.

#include <boost/json/object.hpp>

#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/format.hpp"
#include "identity/tiers.hpp"
#include "runtime/file.hpp"

namespace zonewarden::app {

namespace bj = boost::json;
namespace json = core::json;
using core::fail;

namespace {

// A section that is absent or null is not given; one that is present but
// empty replaces the whole section with empty members.
struct applyArgs {
  std::optional<runtime::Catalog> Catalog;
  std::optional<runtime::Access> Access;
  std::optional<runtime::Write> Write;
  std::string Confirm;
};

bool given(std::string_view raw) { return !raw.empty() && raw != "null"; }

core::Result<applyArgs> decodeApplyArgs(std::string_view text) {
  runtime::Catalog catalog;
  runtime::Access access;
  runtime::Write write;
  applyArgs a;
  auto catalogDec = runtime::catalogFields(catalog);
  auto accessDec = runtime::accessFields(access);
  auto writeDec = runtime::writeFields(write);
  json::ObjectDecoder values;
  values.field("catalog", catalogDec).field("access", accessDec).field("write", writeDec).field("confirm", &a.Confirm);
  if (auto ok = values.decode(text); !ok) return fail(core::errorf("arguments: %w", ok.error()));

  // Whether a section was given is decided by its last member, as a
  // pointer field is: a later null takes the section away again.
  std::string rawCatalog, rawAccess, rawWrite;
  json::ObjectDecoder presence;
  presence.fieldRaw("catalog", &rawCatalog).fieldRaw("access", &rawAccess).fieldRaw("write", &rawWrite);
  if (auto ok = presence.decode(text); !ok) return fail(core::errorf("arguments: %w", ok.error()));
  if (given(rawCatalog)) a.Catalog = std::move(catalog);
  if (given(rawAccess)) a.Access = std::move(access);
  if (given(rawWrite)) a.Write = std::move(write);
  return a;
}

bool isAdmin(const mcp::RequestContext& ctx) { return identity::Permits(ctx.identity, identity::kAdmin); }

}  // namespace

mcp::ToolResult App::setupStatus(const mcp::RequestContext& ctx, std::string_view) const {
  auto cur = Runtime();  // never empty: set at construction, replaced whole
  const bool complete = cur->Setup.Complete;
  const bool admin = isAdmin(ctx);
  bj::object out;
  out["complete"] = complete;
  if (admin) out["git_url_set"] = !cur->Catalog.GitURL.empty();
  out["next"] = complete ? "catalog ready; use product search/get tools" : "admin: read AGENTS.md and call setup.apply";
  if (admin) out["visibility"] = cur->Access.Visibility;
  return out;
}

mcp::ToolResult App::setupApply(const mcp::RequestContext& ctx, std::string_view arguments) {
  if (!isAdmin(ctx)) return fail("not permitted: setup.apply is admin-only");
  applyArgs args;
  if (!arguments.empty()) {
    auto decoded = decodeApplyArgs(arguments);
    if (!decoded) return fail(decoded.error());
    args = std::move(*decoded);
  }

  // A dry run only reads; a confirm holds applyMu_ until its state is current.
  std::unique_lock applying(applyMu_, std::defer_lock);
  if (!args.Confirm.empty()) applying.lock();

  runtime::State proposed = *Runtime();
  if (args.Catalog) proposed.Catalog = std::move(*args.Catalog);
  if (args.Access) proposed.Access = std::move(*args.Access);
  if (args.Write) proposed.Write = std::move(*args.Write);
  if (!proposed.Catalog.GitURL.empty()) proposed.Setup.Complete = true;
  if (auto ok = proposed.Validate(); !ok) return fail(ok.error());
  auto digest = proposed.ConfirmDigest();
  if (!digest) return fail(digest.error());

  if (args.Confirm.empty()) {
    auto state = json::parse(runtime::encode(proposed));
    if (!state) return fail(state.error());
    auto who = identity::Split(ctx.identity);
    bj::object out;
    out["actor"] = who ? who->Slug : std::string();
    out["confirm"] = *digest;
    out["dry_run"] = true;
    out["state"] = std::move(*state);
    return out;
  }
  if (args.Confirm != *digest) return fail("confirm token does not match this plan");
  if (auto ok = runtime::Save(Cfg.RuntimePath(), proposed); !ok) return fail(ok.error());
  bool complete = proposed.Setup.Complete;
  setRuntime(std::make_shared<const runtime::State>(std::move(proposed)));
  return bj::object{{"applied", true}, {"complete", complete}};
}

}  // namespace zonewarden::app
