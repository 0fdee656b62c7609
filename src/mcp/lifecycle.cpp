// The server describing itself: the result of initialize (the session
// era) and of server/discover (the stateless era), with the capabilities
// the registry has and the instructions for the agent.
#include <map>

#include "core/json.hpp"
#include "mcp/answers.hpp"
#include "mcp/server.hpp"
#include "mcp/transport_checks.hpp"

namespace zonewarden::mcp {

namespace json = core::json;

namespace {

// The library's instructions for a server whose information has none; the
// application always gives its own.
constexpr std::string_view kDefaultInstructions =
    "Quorvane host agent. Call tools/list, then agent.ping. Use *.list tools to discover resource names/ids "
    "before get/start/stop/delete. Each tool description explains arguments, enums, and the recommended workflow.";

// A map: members in byte order, sub-capabilities never announced.
void writeCapabilities(json::Writer& w, const Registry& reg) {
  w.beginObject();
  for (auto [name, on] : {std::pair{"prompts", reg.HasPrompts()}, std::pair{"resources", reg.HasResources()},
                          std::pair{"tools", true}}) {
    if (!on) continue;
    w.key(name);
    w.beginObject();
    w.endObject();
  }
  w.endObject();
}

std::string_view instructionsOf(const std::map<std::string, std::string>& info) {
  auto it = info.find("instructions");
  return it != info.end() && !it->second.empty() ? std::string_view(it->second) : kDefaultInstructions;
}

}  // namespace

void answerDiscover(const Server& s, Response& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("supportedVersions");
  writeRevisionsServed(w);
  w.key("capabilities");
  writeCapabilities(w, *s.Tools);
  w.key("instructions");
  w.string(instructionsOf(s.ServerInfo));
  w.endObject();
  r.Result = std::move(out);
}

void answerInitialize(const Server& s, std::string_view protocolVersion, Response& r) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("protocolVersion");
  w.string(protocolVersion);
  w.key("capabilities");
  writeCapabilities(w, *s.Tools);
  w.key("serverInfo");
  w.beginObject();
  for (const auto& [k, v] : s.ServerInfo) {
    w.key(k);
    w.string(v);
  }
  w.endObject();
  w.key("instructions");
  w.string(instructionsOf(s.ServerInfo));
  w.endObject();
  r.Result = std::move(out);
}

}  // namespace zonewarden::mcp
