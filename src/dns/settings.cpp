#include "dns/settings.hpp"

#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace zonewarden::dns {

using core::fail;

namespace {

// The whole content of a regular file of at most max bytes (exactly max is
// accepted), opened without following a link in the last component.
// Errors: the system's, "not a regular file", "file is too large".
core::Result<std::string> readRegular(const std::string& path, std::size_t max) {
  auto fd = core::fs::openNoFollow(path);
  if (!fd) return fail(fd.error());
  auto st = core::fs::fstat(fd->get());
  if (!st) return fail(st.error());
  if (!core::fs::isRegular(*st)) return fail("not a regular file");
  if (st->st_size < 0 || static_cast<std::uint64_t>(st->st_size) > max) return fail("file is too large");
  // The file may grow after the status query; never read past max.
  auto text = core::fs::readAll(fd->get(), max);
  if (!text) return fail(text.error());
  if (text->size() > max) return fail("file is too large");
  return text;
}

}  // namespace

core::Result<Settings> readSettings(const std::string& path) {
  if (path.empty()) return fail("dns: config path is empty");
  auto text = readRegular(path, kMaxConfigBytes);
  if (!text) return fail(core::errorf("dns: config: {}", text.error()));
  Settings s;
  core::json::ObjectDecoder budget, section, top;
  budget.field("requests", &s.Budget.requests).field("seconds", &s.Budget.seconds);
  budget.field("agent_share", [&](const boost::json::value& v) -> core::Status {
    if (v.is_null()) return {};
    if (!v.is_number()) return fail("cloudflare.budget.agent_share must be a number");
    s.Budget.agentShare = v.to_number<double>();
    return {};
  });
  section.field("api_base", &s.APIBase).field("token_file", &s.TokenFile);
  section.field("zone_cache_seconds", &s.Reads.zoneCacheSeconds).field("read_cache_seconds", &s.Reads.readCacheSeconds);
  section.field("budget", [&](const boost::json::value& v) -> core::Status {
    if (v.is_null()) return {};
    s.BudgetGiven = true;
    return budget.decode(v);
  });
  top.field("cloudflare", section);
  if (auto ok = top.decode(*text); !ok) return fail(core::errorf("dns: config: {}", ok.error()));
  for (auto ok : {checkBudget(s.Budget), checkReads(s.Reads)}) {
    if (!ok) return fail(core::errorf("dns: config: {}", ok.error()));
  }
  s.APIBase = std::string(core::trimSpace(s.APIBase));
  s.TokenFile = std::string(core::trimSpace(s.TokenFile));
  return s;
}

}  // namespace zonewarden::dns
