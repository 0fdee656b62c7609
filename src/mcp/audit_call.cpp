#include "mcp/audit_call.hpp"

#include <algorithm>
#include <unordered_map>

#include "audit/sink.hpp"
#include "core/format.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "mcp/envelope.hpp"
#include "mcp/server.hpp"
#include "metrics/metrics.hpp"

namespace zonewarden::mcp {

namespace bj = boost::json;
namespace json = core::json;

namespace {

constexpr std::string_view kSensitiveWords[] = {"password", "passwd",     "secret",      "token",  "credential",
                                                "passphrase", "privatekey", "private_key", "apikey", "api_key"};
// Sensitive only as whole words: as parts of a word they name other things
// ("author", "possession").
constexpr std::string_view kSensitiveWholeWords[] = {"authorization", "cookie", "bearer", "session"};

bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The key with the two non-ASCII letters that Unicode lower-cases to an
// ASCII letter written as that letter: the Kelvin sign (U+212A) as k, the
// dotted capital I (U+0130) as i. Either can complete a word. Other
// characters cannot form an ASCII word and are kept as they are.
std::string asciiLetters(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out += 'k';
      i += 2;
    } else if (key.substr(i, 2) == "\xC4\xB0") {
      out += 'i';
      i += 1;
    } else {
      out += key[i];
    }
  }
  return out;
}

// The lower-cased words of a member name.
std::vector<std::string> words(std::string_view key) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(std::move(cur));
    cur.clear();
  };
  for (std::size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (!isUpper(c) && !isLower(c) && !isDigit(c)) {
      flush();
      continue;
    }
    if (i > 0 && !cur.empty()) {
      const char p = key[i - 1];
      const bool next = i + 1 < key.size() && isLower(key[i + 1]);
      if ((isDigit(p) != isDigit(c)) || (isLower(p) && isUpper(c)) || (isUpper(p) && isUpper(c) && next)) flush();
    }
    cur += lower(c);
  }
  flush();
  return out;
}

bool listedIn(const std::vector<std::string>& listed, std::string_view tool) {
  return std::find(listed.begin(), listed.end(), tool) != listed.end();
}

// Decoded as a generic decoder would: every number a double.
void numbersAsDoubles(bj::value& v) {
  switch (v.kind()) {
    case bj::kind::int64: v = static_cast<double>(v.get_int64()); break;
    case bj::kind::uint64: v = static_cast<double>(v.get_uint64()); break;
    case bj::kind::array:
      for (auto& e : v.get_array()) numbersAsDoubles(e);
      break;
    case bj::kind::object:
      for (auto& m : v.get_object()) numbersAsDoubles(m.value());
      break;
    default: break;
  }
}

std::string foldKey(std::string_view key) {
  std::string out(key);
  for (char& c : out) c = lower(c);
  return out;
}

// The value as the tools read it: in every object, of members whose names
// are equal without regard to case, the later in source order (as the
// tools' decoders take them), recorded under the lower-case name (a
// field's name is lower case); a member alone keeps its name. So the entry
// shows what the tool used, never a member it overrode.
std::optional<bj::value> canonicalValue(std::string_view raw) {
  if (auto members = json::rawMembers(raw)) {
    std::unordered_map<std::string, std::size_t> seen;  // folded name -> members of that name
    for (const auto& m : *members) ++seen[foldKey(m.key)];
    bj::object o;
    for (const auto& m : *members) {
      auto v = canonicalValue(m.raw);
      if (!v) return std::nullopt;
      std::string folded = foldKey(m.key);
      const bool alone = seen[folded] == 1;
      o[alone ? m.key : folded] = std::move(*v);
    }
    return bj::value(std::move(o));
  }
  auto v = json::parse(raw);
  if (!v) return std::nullopt;
  return std::move(*v);
}

}  // namespace

audit::Actor actorOfCtx(const RequestContext& ctx, const Peer* peer, const Caller* caller) {
  audit::Actor a;
  if (!ctx.identity.empty()) {
    a.APIKeyID = ctx.identity;
    a.ServiceName = "agent";
  } else if (peer != nullptr) {
    a.APIKeyID = peer->Fingerprint;
    a.ServiceName = peer->CommonName;
  } else if (caller != nullptr && !caller->TokenID.empty()) {
    a.APIKeyID = caller->TokenID;
    a.ServiceName = "bearer-token";
  } else if (caller != nullptr && !caller->TokenFP.empty()) {
    a.APIKeyID = "fp:" + caller->TokenFP;
    a.ServiceName = "bearer-token";
  } else {
    a.ServiceName = "unidentified";
  }
  return a;
}

std::optional<bj::object> argSummary(const audit::Sink& sink, std::string_view tool, std::string_view arguments,
                                     const std::vector<std::string>& listed) {
  return argSummary(sink, tool, Arguments(arguments), listed);
}

std::optional<bj::object> argSummary(const audit::Sink& sink, std::string_view tool, const Arguments& args,
                                     const std::vector<std::string>& listed) {
  const std::string_view arguments = args.sent();
  if (arguments.empty()) return std::nullopt;
  bj::object after;
  after["argsDigest"] = sink.Digest(arguments);
  if (!listedIn(listed, tool)) {
    auto keys = args.keys();
    if (!keys) return after;
    // Names equal without regard to case are one member to the tool: named
    // once, in lower case.
    std::unordered_map<std::string, std::size_t> seen;
    for (const auto& k : *keys) ++seen[foldKey(k)];
    for (auto& k : *keys) {
      if (std::string folded = foldKey(k); seen[folded] > 1) k = std::move(folded);
    }
    std::sort(keys->begin(), keys->end());
    keys->erase(std::unique(keys->begin(), keys->end()), keys->end());
    if (keys->size() > kMaxArgumentKeys) {
      after["argumentKeysOmitted"] = static_cast<std::int64_t>(keys->size() - kMaxArgumentKeys);
      keys->resize(kMaxArgumentKeys);
    }
    bj::array names;
    names.reserve(keys->size());
    for (auto& k : *keys) {
      if (k.size() > kMaxArgumentKeyBytes) k = k.substr(0, kMaxArgumentKeyBytes) + "...";
      names.emplace_back(k);
    }
    after["argumentKeys"] = std::move(names);
    return after;
  }
  if (arguments.size() > kMaxAuditedArguments) {
    after["argumentsOmitted"] = fmt::format("{} bytes, over the {} limit", arguments.size(), kMaxAuditedArguments);
    return after;
  }
  auto value = canonicalValue(arguments);
  if (!value) return after;
  numbersAsDoubles(*value);
  after["arguments"] = redact(*value);
  return after;
}

bj::value redact(const bj::value& v) {
  if (const auto* o = v.if_object()) {
    bj::object out;
    out.reserve(o->size());
    for (const auto& m : *o) out[m.key()] = isSensitive(m.key()) ? bj::value("[redacted]") : redact(m.value());
    return out;
  }
  if (const auto* a = v.if_array()) {
    bj::array out;
    out.reserve(a->size());
    for (const auto& e : *a) out.push_back(redact(e));
    return out;
  }
  if (const auto* str = v.if_string(); str != nullptr && str->size() > kMaxArgumentValueBytes) {
    return bj::value(audit::capText(*str, kMaxArgumentValueBytes));
  }
  return v;
}

bool isSensitive(std::string_view key) {
  const std::string ascii = asciiLetters(key);
  std::string folded;
  folded.reserve(ascii.size());
  for (char c : ascii)
    if (c != '-') folded += lower(c);
  for (auto w : kSensitiveWords)
    if (folded.find(w) != std::string::npos) return true;
  for (const auto& w : words(ascii)) {
    for (auto whole : kSensitiveWholeWords)
      if (w == whole) return true;
  }
  return false;
}

bool writesRefused(const Server& s, std::string_view tool) {
  return s.AuditRefusesWrites && s.Audit && s.Audit->Failed() && s.Tools->Writes(tool);
}

namespace {

// The decoded "confirm" member a tool reads (exact name first, else any
// letter case; the later of repeated members), when it is a string.
std::string confirmOf(const Arguments& arguments) {
  if (!arguments.decodable()) return {};
  std::string out;
  (void)stringField(arguments.members(), "confirm", out);
  return out;
}

// One entry of a tools/call; the sink's status.
core::Status writeEntry(const Server& s, const RequestContext& ctx, const Peer* peer, std::string_view tool,
                        const Arguments& arguments, std::string_view outcome, std::string_view reason) {
  const std::string name = audit::capText(tool, kMaxToolNameBytes);
  audit::Entry e = audit::New(name, "tool", name, outcome);
  const Caller* caller = ctx.caller ? &*ctx.caller : nullptr;
  e.Actor = actorOfCtx(ctx, peer, caller);
  e.Actor.ServiceName = audit::capText(e.Actor.ServiceName, kMaxActorBytes);
  if (caller != nullptr && !caller->RemoteAddr.empty()) e.Actor.SourceIP = caller->RemoteAddr;
  e.Where = s.Addr;
  // Failure texts of tools not listed may carry what the arguments did;
  // they stay in the service log, found by the entry's id.
  if (!reason.empty()) {
    if (listedIn(s.AuditArgumentsFor, tool)) {
      e.Why = audit::capText(reason, kMaxReasonBytes);
    } else {
      e.Why = kWhyNotListed;
      core::logf("mcp: {} {} (audit entry {}): {}", name, outcome, e.ID, audit::capText(reason, kMaxReasonBytes));
    }
  }
  // Built before the sink's lock, which Write takes.
  if (auto after = argSummary(*s.Audit, tool, arguments, s.AuditArgumentsFor)) e.After = std::move(*after);
  if (!ctx.auditBefore.empty()) {
    if (auto before = json::parse(ctx.auditBefore); before && before->is_object()) {
      e.Before = redact(*before).as_object();
    }
  }
  if (outcome == kStarted) {
    // The digest of the confirmed plan: which dry run this write carries out.
    if (std::string digest = confirmOf(arguments); !digest.empty()) {
      e.After["digest"] = audit::capText(digest, kMaxArgumentValueBytes);
    }
  }
  auto st = s.Audit->Write(e);
  if (!st) core::logf("mcp: AUDIT WRITE FAILED for {}: {}", name, st.error());
  if (s.Metrics) st ? s.Metrics->audit().written() : s.Metrics->audit().failed();
  // A writing call's entry moves the head: logged at once, so that a trail
  // cut after it shows against the log.
  if (st && outcome != kStarted && s.Tools->Writes(tool)) s.Audit->LogHeadIfMoved();
  return st;
}

}  // namespace

void auditCall(const Server& s, const RequestContext& ctx, const Peer* peer, std::string_view tool,
               const Arguments& arguments, std::string_view outcome, std::string_view reason) {
  if (!s.Audit) return;  // nothing is computed without a trail
  (void)writeEntry(s, ctx, peer, tool, arguments, outcome, reason);
}

core::Status auditStarted(const Server& s, const RequestContext& ctx, const Peer* peer, std::string_view tool,
                          const Arguments& arguments) {
  if (!s.Audit) return {};
  return writeEntry(s, ctx, peer, tool, arguments, kStarted, {});
}

}  // namespace zonewarden::mcp
