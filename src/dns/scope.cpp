#include "dns/scope.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/format.hpp"
#include "dns/names.hpp"

namespace zonewarden::dns {

core::Status judge(const mcp::RequestContext& ctx, const Tools& tools, const identity::Access& access) {
  if (!tools.scopes) return {};
  return tools.scopes->Current()->check(ctx.identity, access);
}

core::Status judgeChanges(const mcp::RequestContext& ctx, const Tools& tools, const ApplyRequest& req) {
  constexpr std::string_view kTool = "dns.records.apply";
  if (auto ok = judge(ctx, tools, {kTool, req.zone, {}, ""}); !ok) return ok;
  for (std::size_t i = 0; i < req.changes.size(); ++i) {
    const Change& c = req.changes[i];
    if (auto ok = judge(ctx, tools, {kTool, req.zone, {c.type}, c.name}); !ok) {
      return core::fail(core::Error(identity::kScopeDenied, fmt::format("change {}: {}", i + 1, ok.error().message())));
    }
  }
  return {};
}

void keepScopedZones(const mcp::RequestContext& ctx, const Tools& tools, boost::json::value& result) {
  if (!tools.scopes) return;
  auto* zones = result.is_object() ? result.as_object().if_contains("zones") : nullptr;
  if (zones == nullptr || !zones->is_array()) return;
  const auto scopes = tools.scopes->Current();
  boost::json::array kept;
  for (auto& z : zones->as_array()) {
    const auto* name = z.is_object() ? z.as_object().if_contains("name") : nullptr;
    const std::string zone = name != nullptr && name->is_string() ? canonHost(name->as_string()) : std::string();
    if (scopes->mayUseZone(ctx.identity, zone)) kept.push_back(std::move(z));
  }
  *zones = std::move(kept);
}

}  // namespace zonewarden::dns
