#include "dns/args.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "dns/names.hpp"

namespace zonewarden::dns {

const core::ErrorKind kBadArguments{"bad arguments"};

namespace {

namespace json = core::json;

core::Error bad(std::string message) { return core::Error(kBadArguments, std::move(message)); }

// The optional "proxied" and "ttl" of a tool. Values and their types come
// from the field table (an int64 field refuses quoted numbers, fractions
// and exponents); presence from the raw bytes of the last occurrence, so
// that a later null takes a value away again.
struct Optionals {
  bool proxied = false;
  std::int64_t ttl = 0;
  std::string rawProxied;
  std::string rawTTL;
  bool withTTL = true;

  void addTo(json::ObjectDecoder& d) {
    d.field("proxied", &proxied);
    if (withTTL) d.field("ttl", &ttl);
  }
  core::Status readPresence(std::string_view arguments) {
    json::ObjectDecoder presence;
    presence.fieldRaw("proxied", &rawProxied);
    if (withTTL) presence.fieldRaw("ttl", &rawTTL);
    return presence.decode(arguments);
  }
  static bool given(const std::string& raw) { return !raw.empty() && raw != "null"; }
  std::optional<bool> Proxied() const { return given(rawProxied) ? std::optional<bool>(proxied) : std::nullopt; }
  std::optional<std::int64_t> TTL() const {
    return given(rawTTL) ? std::optional<std::int64_t>(ttl) : std::nullopt;
  }
};

// Decodes arguments through d and the optionals; every failure is
// "arguments: malformed" with the decoder's message attached as its cause.
core::Status decode(std::string_view arguments, json::ObjectDecoder& d, Optionals& opt) {
  opt.addTo(d);
  auto ok = d.decode(arguments);
  if (ok) ok = opt.readPresence(arguments);
  if (!ok) return core::fail(core::Error::wrap("arguments: malformed", std::move(ok.error())).withKind(kBadArguments));
  return {};
}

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

}  // namespace

core::Result<ensureIn> parseEnsure(std::string_view arguments) {
  ensureIn in;
  json::ObjectDecoder d;
  d.field("zone", &in.Zone).field("type", &in.Type).field("name", &in.Name).field("content", &in.Content);
  d.field("confirm", &in.Confirm);
  Optionals opt;
  if (auto ok = decode(arguments, d, opt); !ok) return core::fail(std::move(ok.error()));
  if (auto ok = noControls({{"zone", &in.Zone}, {"type", &in.Type}, {"name", &in.Name}, {"content", &in.Content}});
      !ok) {
    return core::fail(std::move(ok.error()));
  }
  in.Proxied = opt.Proxied();
  in.TTL = opt.TTL();
  for (std::string* s : {&in.Zone, &in.Type, &in.Name, &in.Content, &in.Confirm}) trim(*s);
  if (in.Zone.empty() || in.Type.empty() || in.Name.empty() || in.Content.empty() || !in.Proxied || !in.TTL) {
    return core::fail(bad("zone, type, name, content, proxied, and ttl are required"));
  }
  if (*in.TTL < 1) return core::fail(bad("ttl must be at least 1"));
  return in;
}

core::Result<dualIn> parseDual(std::string_view arguments) {
  dualIn in;
  json::ObjectDecoder d;
  d.field("zone", &in.Zone).field("name", &in.Name).field("a", &in.A).field("aaaa", &in.AAAA);
  d.field("aaaa_gap_reason", &in.Gap).field("confirm", &in.Confirm);
  Optionals opt;
  if (auto ok = decode(arguments, d, opt); !ok) return core::fail(std::move(ok.error()));
  if (auto ok = noControls({{"zone", &in.Zone}, {"name", &in.Name}, {"a", &in.A}, {"aaaa", &in.AAAA},
                            {"aaaa_gap_reason", &in.Gap}});
      !ok) {
    return core::fail(std::move(ok.error()));
  }
  in.Proxied = opt.Proxied();
  in.TTL = opt.TTL();
  for (std::string* s : {&in.Zone, &in.Name, &in.A, &in.AAAA, &in.Gap, &in.Confirm}) trim(*s);
  if (in.Zone.empty() || in.Name.empty() || in.A.empty()) return core::fail(bad("zone, name, and a are required"));
  if (in.TTL && *in.TTL < 1) return core::fail(bad("ttl must be at least 1"));
  return in;
}

core::Result<proxiedIn> parseProxied(std::string_view arguments) {
  proxiedIn in;
  json::ObjectDecoder d;
  d.field("zone", &in.Zone).field("name", &in.Name).field("confirm", &in.Confirm);
  Optionals opt;
  opt.withTTL = false;
  if (auto ok = decode(arguments, d, opt); !ok) return core::fail(std::move(ok.error()));
  if (auto ok = noControls({{"zone", &in.Zone}, {"name", &in.Name}}); !ok) return core::fail(std::move(ok.error()));
  in.Proxied = opt.Proxied();
  if (auto ok = canonZoneAndName(std::string(in.Zone), std::string(in.Name), in.Zone, in.Name); !ok) {
    return core::fail(bad(ok.error().message()));
  }
  trim(in.Confirm);
  if (in.Zone.empty() || in.Name.empty() || !in.Proxied) {
    return core::fail(bad("zone, name, and proxied are required"));
  }
  return in;
}

}  // namespace zonewarden::dns
