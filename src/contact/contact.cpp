#include "contact/contact.hpp"

#include <boost/json/object.hpp>

#include <string>

namespace zonewarden::contact {

namespace {

constexpr std::string_view kName = "AGENTS.md";
constexpr std::string_view kDescription = "Setup and connect for zone-warden.";
constexpr std::string_view kSetupPromptTail = "\n\nCall setup.status, then setup.apply (dry-run, then confirm).\n";

}  // namespace

core::Status installPlaybook(mcp::Server* server, std::string_view playbook) {
  // ServerInfo is a plain map; empty is how a server that never got its
  // information shows.
  if (server == nullptr || !server->Tools || server->ServerInfo.empty()) {
    return core::fail("contact: server is not initialized");
  }
  if (playbook.empty()) return core::fail("contact: product playbook is empty");

  // The registrations below cannot fail once the schema is known good, so
  // the tool goes first: an error there leaves everything as it was.
  auto& r = *server->Tools;
  std::string text(playbook);
  auto ok = r.RegisterCtx("get_playbook", "Return AGENTS.md when the client hides resources.",
                          R"({"type": "object", "properties": {}})",
                          [text](const mcp::RequestContext&, std::string_view) -> mcp::ToolResult {
                            return boost::json::object{{"text", text}, {"uri", kPlaybookURI}};
                          });
  // Like the base's, it answers from memory; registering anew cleared the mark.
  if (ok) ok = r.MarkNonBlocking("get_playbook");
  if (!ok) return ok;
  server->ServerInfo["instructions"] = std::string(kInstructions);
  for (auto uri : {kBaseURI, kPlaybookURI}) {
    r.RegisterResource(uri, kName, kDescription, "text/markdown", [text] { return core::Result<std::string>(text); });
  }
  r.RegisterPrompt("setup", "First-admin wizard. Use when setup.status.complete is false.", {},
                   [prompt = text + std::string(kSetupPromptTail)](const mcp::PromptArgs&) {
                     return core::Result<std::string>(prompt);
                   });
  return {};
}

core::Status Install(mcp::Server* server) { return installPlaybook(server, Playbook()); }

}  // namespace zonewarden::contact
