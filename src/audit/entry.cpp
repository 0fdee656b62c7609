#include "audit/entry.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/crypto.hpp"
#include "core/format.hpp"
#include "core/json.hpp"

namespace zonewarden::audit {

namespace bj = boost::json;
namespace json = core::json;

namespace {

core::Status writeSorted(json::Writer& w, const bj::value& v);

// A map: members in ascending byte order of key.
core::Status writeMap(json::Writer& w, const bj::object& o) {
  std::vector<const bj::key_value_pair*> members;
  members.reserve(o.size());
  for (const auto& kv : o) members.push_back(&kv);
  std::sort(members.begin(), members.end(),
            [](const bj::key_value_pair* a, const bj::key_value_pair* b) { return a->key() < b->key(); });
  w.beginObject();
  for (const auto* kv : members) {
    w.key(kv->key());
    if (auto st = writeSorted(w, kv->value()); !st) return st;
  }
  w.endObject();
  return {};
}

// Any value, with every object in it written as a map.
core::Status writeSorted(json::Writer& w, const bj::value& v) {
  switch (v.kind()) {
    case bj::kind::object: return writeMap(w, v.get_object());
    case bj::kind::array:
      w.beginArray();
      for (const auto& e : v.get_array())
        if (auto st = writeSorted(w, e); !st) return st;
      w.endArray();
      return {};
    case bj::kind::double_:
      if (double d = v.get_double(); !std::isfinite(d)) {
        return core::fail(
            fmt::format("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
      }
      [[fallthrough]];
    default: w.value(v); return {};
  }
}

core::Status optionalMap(json::Writer& w, std::string_view key, const bj::object& m) {
  if (m.empty()) return {};
  w.key(key);
  return writeMap(w, m);
}

void writeActor(json::Writer& w, const Actor& a) {
  w.beginObject();
  w.memberIfSet("userId", a.UserID);
  w.memberIfSet("apiKeyId", a.APIKeyID);
  w.memberIfSet("serviceName", a.ServiceName);
  w.memberIfSet("sourceIp", a.SourceIP);
  w.memberIfSet("userAgent", a.UserAgent);
  w.endObject();
}

// The JSON form of e appended to out. With hashAt, the "entryHash" member
// is left out and *hashAt is the offset in out where it belongs.
core::Status writeEntry(std::string& out, const Entry& e, std::size_t* hashAt) {
  json::Writer w(out);
  w.beginObject();
  w.member("id", e.ID);
  w.member("tsEpochMs", e.TS);
  w.member("recordedEpochMs", e.Recorded);
  w.key("actor");
  writeActor(w, e.Actor);
  w.member("action", e.Action);
  w.beginObject("target");
  w.member("kind", e.Target.Kind);
  w.member("id", e.Target.ID);
  w.endObject();
  w.member("result", e.Result);
  if (auto st = optionalMap(w, "before", e.Before); !st) return st;
  if (auto st = optionalMap(w, "after", e.After); !st) return st;
  w.memberIfSet("prevEntryHash", e.PrevEntryHash);
  if (hashAt != nullptr) {
    *hashAt = out.size();
  } else {
    w.memberIfSet("entryHash", e.EntryHash);
    w.memberIfSet("seal", e.Seal);
  }
  w.memberIfSet("signatureKey", e.SignatureKey);
  if (e.RetentionUntil != 0) w.member("retentionUntil", e.RetentionUntil);
  w.member("legalHold", e.LegalHold);
  w.memberIfSet("why", e.Why);
  w.memberIfSet("where", e.Where);
  w.endObject();
  return {};
}

}  // namespace

core::Result<std::string> encode(const Entry& e) {
  std::string out;
  out.reserve(512);
  if (auto st = writeEntry(out, e, nullptr); !st) return core::fail(st.error());
  return out;
}

std::string capText(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  std::size_t keep = max;
  // Back to the first byte of a character (continuation bytes are 10xxxxxx).
  while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
  std::string n = std::to_string(text.size() - keep);
  for (std::size_t at = n.size(); at > 3; at -= 3) n.insert(at - 3, 1, ',');
  std::string out(text.substr(0, keep));
  out.append("\xE2\x80\xA6[cut ").append(n).append(" bytes]");
  return out;
}

std::string sealKey(std::string_view trailKey) {
  static constexpr std::string_view kLabel = "zonewarden audit seal";
  const auto d = core::crypto::hmacSha256(trailKey, kLabel);
  return std::string(d.begin(), d.end());
}

std::string sealOf(std::string_view key, std::string_view entryHash) {
  return core::crypto::hex(core::crypto::hmacSha256(key, entryHash));
}

core::Result<std::string> Entry::Line(std::string_view prev, std::string_view key) {
  PrevEntryHash.assign(prev);
  EntryHash.clear();
  Seal.clear();
  // One encoding serves both: prev and the form without "entryHash" are
  // hashed, then the member goes in where encode would have written it
  // (a comma always comes before it: "result" is never left out).
  std::string hashed(prev);
  hashed.reserve(prev.size() + 512);
  std::size_t at = 0;
  if (auto st = writeEntry(hashed, *this, &at); !st) return core::fail(st.error());
  EntryHash = core::crypto::hex(core::crypto::sha256(hashed));
  if (!key.empty()) Seal = sealOf(key, EntryHash);
  const std::string_view body = std::string_view(hashed).substr(prev.size());
  at -= prev.size();
  std::string line;
  line.reserve(body.size() + kEntryHashMember.size() + kSealMember.size() + 2 * EntryHash.size() + 4);
  line.append(body.substr(0, at)).append(kEntryHashMember);
  line.append(1, '"').append(EntryHash).append(1, '"');
  if (!Seal.empty()) line.append(kSealMember).append(1, '"').append(Seal).append(1, '"');
  line.append(body.substr(at));
  return line;
}

core::Status Entry::ComputeHash(std::string_view prev) {
  if (auto line = Line(prev); !line) return core::fail(line.error());
  return {};
}

Entry New(std::string_view action, std::string_view kind, std::string_view id, std::string_view result) {
  Entry e;
  e.TS = e.Recorded = NowEpochMs();
  e.ID = NewULIDLike();
  e.Action.assign(action);
  e.Target = Ref{std::string(kind), std::string(id)};
  e.Result.assign(result);
  return e;
}

}  // namespace zonewarden::audit
