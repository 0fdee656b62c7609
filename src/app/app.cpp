#include "app/app.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace zonewarden::app {

namespace bj = boost::json;
using core::fail;

namespace {

constexpr std::string_view kNoArgs = R"({"type": "object", "properties": {}})";
constexpr std::string_view kApplySchema =
    R"({"type": "object", "properties": {"catalog": {"type": "object"}, "access": {"type": "object"}, )"
    R"("write": {"type": "object"}, "confirm": {"type": "string", )"
    R"("description": "Digest from dry-run. Empty means dry-run."}}})";
constexpr std::string_view kSetupPromptTail = "\n\nCall setup.status, then setup.apply (dry-run, then confirm).\n";

}  // namespace

App::App(config::Config cfg, runtime::State state, std::shared_ptr<const identity::Gates> gates)
    : Cfg(std::move(cfg)), Gates(std::move(gates)), runtime_(std::make_shared<const runtime::State>(std::move(state))) {}

App::~App() { Server.reset(); }

std::shared_ptr<const runtime::State> App::Runtime() const {
  std::lock_guard lock(mu_);
  return runtime_;
}

void App::setRuntime(std::shared_ptr<const runtime::State> s) {
  std::lock_guard lock(mu_);
  runtime_ = std::move(s);
}

mcp::ToolResult App::ping(const mcp::RequestContext&, std::string_view) const { return bj::object{{"ok", true}}; }

mcp::ToolResult App::getPlaybook(const mcp::RequestContext&, std::string_view) const {
  return bj::object{{"text", basePlaybook()}, {"uri", kPlaybookURI}};
}

core::Status App::registerBase(mcp::Registry& r) {
  struct Entry {
    std::string_view name, description, schema;
    mcp::ToolHandlerCtx handler;
    bool nonBlocking;  // answers from memory: runs on the connection's thread
    mcp::Effect effect = mcp::Effect::Reads;
  };
  using namespace std::placeholders;
  const Entry tools[] = {
      {"ping", "Liveness. Any admitted caller.", kNoArgs, std::bind(&App::ping, this, _1, _2), true},
      {"get_playbook", "Return AGENTS.md when the client hides resources.", kNoArgs,
       std::bind(&App::getPlaybook, this, _1, _2), true},
      {"setup.status", "Wizard status. Admin sees full detail; others see complete and next step.", kNoArgs,
       std::bind(&App::setupStatus, this, _1, _2), true},
      {"setup.apply", "Admin only. Dry-run or confirm a runtime overlay. Does not change listen or TLS.",
       kApplySchema, std::bind(&App::setupApply, this, _1, _2), false, mcp::Effect::Writes},
  };
  for (const auto& t : tools) {
    if (auto ok = r.RegisterCtx(t.name, t.description, t.schema, t.handler, t.effect); !ok) return ok;
    if (t.nonBlocking) {
      if (auto ok = r.MarkNonBlocking(t.name); !ok) return ok;
    }
  }
  r.RegisterResource(kPlaybookURI, "AGENTS.md", "Setup, connect, wizard, deposit/transfer contract.", "text/markdown",
                     [] { return core::Result<std::string>(std::string(basePlaybook())); });
  r.RegisterPrompt("setup", "First-admin wizard. Use when setup.status.complete is false.", {},
                   [](const mcp::PromptArgs&) {
                     return core::Result<std::string>(std::string(basePlaybook()) + std::string(kSetupPromptTail));
                   });
  return {};
}

core::Result<std::unique_ptr<App>> New(const config::Config* cfg, const runtime::State* state,
                                       std::shared_ptr<const identity::Gates> gates) {
  if (cfg == nullptr || state == nullptr) return fail("config and runtime are required");
  if (auto ok = cfg->Validate(); !ok) return fail(ok.error());
  // Validation may fill in the visibility; the caller's record stays as given.
  runtime::State st = *state;
  if (auto ok = st.Validate(); !ok) return fail(ok.error());

  auto registry = std::make_shared<mcp::Registry>();
  std::unique_ptr<App> a(new App(*cfg, std::move(st), std::move(gates)));
  if (auto ok = a->registerBase(*registry); !ok) return fail(ok.error());

  auto srv = mcp::NewServer(a->Cfg.Listen.MCPHTTP, "/mcp/sse", nullptr, registry);
  srv->StreamPath = "/mcp";
  srv->TLSCertFile = a->Cfg.Listen.TLSCert;
  srv->TLSKeyFile = a->Cfg.Listen.TLSKey;
  srv->ClientCAFile = a->Cfg.Listen.ClientCA;
  srv->MaxCallsPerAgent = a->Cfg.Limits.CallsPerAgent;
  srv->MaxBodyBytesPerAgent = a->Cfg.Limits.BodyBytesPerAgent;
  srv->MaxBodyBytesTotal = a->Cfg.Limits.BodyBytesTotal;
  srv->MaxUnsentBytesPerConnection = a->Cfg.Limits.UnsentBytesPerConnection;
  srv->ServerInfo = {{"name", std::string(kServerName)},
                     {"version", std::string(kServerVersion)},
                     {"instructions", std::string(kInstructions)}};
  if (a->Gates) {
    srv->IdentifyAgent = [g = a->Gates](std::string_view token) { return g->Identify(token); };
    srv->AcceptSharedToken = false;
  }
  a->Server = std::move(srv);
  return a;
}

}  // namespace zonewarden::app
