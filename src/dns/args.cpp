#include "dns/args.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "dns/names.hpp"

namespace zonewarden::dns {

const core::ErrorKind kBadArguments{"bad arguments"};

core::Error malformed(core::Error cause) {
  return core::Error::wrap("arguments: malformed", std::move(cause)).withKind(kBadArguments);
}

namespace {

core::Error bad(std::string message) { return core::Error(kBadArguments, std::move(message)); }

void trim(std::string& s) { s = std::string(core::trimSpace(s)); }

// Control characters (U+0000 to U+001F, U+007F) would let two requests
// share a digest, whose parts are separated by a zero byte; they are
// refused in every text that names the record, before anything else.
core::Status noControls(std::initializer_list<std::pair<std::string_view, const std::string*>> args) {
  for (const auto& [name, value] : args) {
    for (char c : *value) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return core::fail(bad(std::string(name) + " must not contain control characters"));
      }
    }
  }
  return {};
}

// Decodes the arguments through a tool's table, then checks them.
template <typename In>
core::Result<In> parse(std::span<const mcp::Field<In>> fields, core::Status (*check)(In&), std::string_view text) {
  In in;
  if (auto ok = mcp::decodeFields(fields, mcp::Arguments(text), in); !ok) {
    return core::fail(malformed(std::move(ok.error())));
  }
  if (auto ok = check(in); !ok) return core::fail(std::move(ok.error()));
  return in;
}

}  // namespace

core::Status checkEnsure(ensureIn& in) {
  if (auto ok = noControls({{"zone", &in.Zone}, {"type", &in.Type}, {"name", &in.Name}, {"content", &in.Content}});
      !ok) {
    return ok;
  }
  for (std::string* s : {&in.Zone, &in.Type, &in.Name, &in.Content, &in.Confirm}) trim(*s);
  if (in.Zone.empty() || in.Type.empty() || in.Name.empty() || in.Content.empty() || !in.Proxied || !in.TTL) {
    return core::fail(bad("zone, type, name, content, proxied, and ttl are required"));
  }
  if (*in.TTL < 1) return core::fail(bad("ttl must be at least 1"));
  return {};
}

core::Result<ensureIn> parseEnsure(std::string_view arguments) {
  return parse<ensureIn>(kEnsureFields, checkEnsure, arguments);
}

core::Status checkDual(dualIn& in) {
  if (auto ok = noControls({{"zone", &in.Zone}, {"name", &in.Name}, {"a", &in.A}, {"aaaa", &in.AAAA},
                            {"aaaa_gap_reason", &in.Gap}});
      !ok) {
    return ok;
  }
  for (std::string* s : {&in.Zone, &in.Name, &in.A, &in.AAAA, &in.Gap, &in.Confirm}) trim(*s);
  if (in.Zone.empty() || in.Name.empty() || in.A.empty()) return core::fail(bad("zone, name, and a are required"));
  if (in.TTL && *in.TTL < 1) return core::fail(bad("ttl must be at least 1"));
  return {};
}

core::Result<dualIn> parseDual(std::string_view arguments) { return parse<dualIn>(kDualFields, checkDual, arguments); }

core::Status checkSetProxied(proxiedIn& in) {
  if (auto ok = noControls({{"zone", &in.Zone}, {"name", &in.Name}}); !ok) return ok;
  if (auto ok = canonZoneAndName(std::string(in.Zone), std::string(in.Name), in.Zone, in.Name); !ok) {
    return core::fail(bad(ok.error().message()));
  }
  trim(in.Confirm);
  if (in.Zone.empty() || in.Name.empty() || !in.Proxied) {
    return core::fail(bad("zone, name, and proxied are required"));
  }
  return {};
}

core::Result<proxiedIn> parseProxied(std::string_view arguments) {
  return parse<proxiedIn>(kProxiedFields, checkSetProxied, arguments);
}

core::Result<applyIn> decodeApply(const mcp::Arguments& args) {
  if (!args.decodable()) return core::fail(args.error());
  applyIn in;
  std::string raw;  // the last member that names "changes"
  auto d = mcp::decoderOf<applyIn>(kApplyFields, in);
  d.fieldRaw("changes", &raw);
  if (auto ok = d.decode(args.members()); !ok) return core::fail(std::move(ok.error()));
  if (raw.empty() || raw == "null") return in;
  auto v = core::json::parse(raw);
  if (!v || !v->is_array()) return core::fail("json: cannot unmarshal into field changes of type array");
  in.changesGiven = true;
  for (const auto& e : v->as_array()) {
    if (!e.is_object()) return core::fail("json: cannot unmarshal into field changes of type object");
    changeIn c;
    if (auto ok = mcp::decoderOf<changeIn>(kChangeFields, c).decode(e); !ok) return core::fail(std::move(ok.error()));
    in.Changes.push_back(std::move(c));
  }
  return in;
}

core::Status checkApply(applyIn& in) {
  if (auto ok = noControls({{"zone", &in.Zone}}); !ok) return ok;
  for (std::size_t i = 0; i < in.Changes.size(); ++i) {
    changeIn& c = in.Changes[i];
    if (auto ok = noControls({{"op", &c.Op}, {"type", &c.Type}, {"name", &c.Name}, {"content", &c.Content}}); !ok) {
      return core::fail(bad("change " + std::to_string(i + 1) + ": " + ok.error().message()));
    }
    for (std::string* s : {&c.Op, &c.Type, &c.Name, &c.Content}) trim(*s);
  }
  trim(in.Zone);
  trim(in.Confirm);
  if (in.Zone.empty() || !in.changesGiven) return core::fail(bad("zone and changes are required"));
  if (in.Changes.empty() || in.Changes.size() > 50) return core::fail(bad("changes must hold 1 to 50 entries"));
  return {};
}

core::Status checkList(listIn& in) {
  if (auto ok = noControls({{"zone", &in.Zone}, {"name", &in.Name}, {"type", &in.Type}}); !ok) return ok;
  for (std::string* s : {&in.Zone, &in.Name, &in.Type}) trim(*s);
  if (in.Zone.empty()) return core::fail(bad("zone is required"));
  return {};
}

core::Status checkDelete(deleteIn& in) {
  if (auto ok = noControls({{"zone", &in.Zone}, {"type", &in.Type}, {"name", &in.Name}, {"content", &in.Content}});
      !ok) {
    return ok;
  }
  for (std::string* s : {&in.Zone, &in.Type, &in.Name, &in.Content, &in.Confirm}) trim(*s);
  if (in.Zone.empty() || in.Type.empty() || in.Name.empty()) {
    return core::fail(bad("zone, type, and name are required"));
  }
  return {};
}

}  // namespace zonewarden::dns
