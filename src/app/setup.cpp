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

constexpr mcp::Field<ApplyArgs> kApplyFields[] = {
    {"catalog", mcp::OwnDecoder{}},
    {"access", mcp::OwnDecoder{}},
    {"write", mcp::OwnDecoder{}},
    {"confirm", &ApplyArgs::Confirm, false, "Digest from dry-run. Empty means dry-run."},
};

// The sections through the runtime's field tables (whose errors name the
// member as "catalog.git_url"); a section is given when the last member
// that fills it is not null.
core::Result<ApplyArgs> decodeApplyArgs(const mcp::Arguments& args) {
  if (!args.decodable()) return fail(args.error());
  runtime::Catalog catalog;
  runtime::Access access;
  runtime::Write write;
  bool catalogGiven = false, accessGiven = false, writeGiven = false;
  ApplyArgs a;
  auto catalogDec = runtime::catalogFields(catalog);
  auto accessDec = runtime::accessFields(access);
  auto writeDec = runtime::writeFields(write);
  auto values = mcp::decoderOf<ApplyArgs>(kApplyFields, a);
  values.field("catalog", catalogDec, &catalogGiven)
      .field("access", accessDec, &accessGiven)
      .field("write", writeDec, &writeGiven);
  if (auto ok = values.decode(args.members()); !ok) return fail(ok.error());
  if (catalogGiven) a.Catalog = std::move(catalog);
  if (accessGiven) a.Access = std::move(access);
  if (writeGiven) a.Write = std::move(write);
  return a;
}

bool isAdmin(const mcp::RequestContext& ctx) { return identity::Permits(ctx.identity, identity::kAdmin); }

core::Status requireAdmin(const mcp::RequestContext& ctx) {
  if (!isAdmin(ctx)) return fail("not permitted: setup.apply is admin-only");
  return {};
}

core::Error malformed(core::Error cause) { return core::errorf("arguments: {}", std::move(cause)); }

}  // namespace

const mcp::Declaration<ApplyArgs> kSetupApply{
    .name = "setup.apply",
    .description = "Admin only. Dry-run or confirm a runtime overlay. Does not change listen or TLS.",
    .fields = kApplyFields,
    .effect = mcp::Effect::Writes,
    .gate = requireAdmin,
    .malformed = malformed,
    .decode = decodeApplyArgs};

mcp::ToolResult App::setupStatus(const mcp::RequestContext& ctx, mcp::NoArguments) const {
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

mcp::ToolResult App::setupApply(const mcp::RequestContext& ctx, ApplyArgs args) {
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
