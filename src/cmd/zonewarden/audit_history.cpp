// `zonewarden audit-history -trail PATH [-key_file PATH] [-zone Z] [-name N]
// [-agent A] [-since DATE] [-json]`: the calls of the trail that wrote DNS
// records, oldest first, one line each: who, when, which tool, how it ended
// and the record before and after where the entry holds them. Answers "who
// changed www.example.com, when, and what was it before?".
//
// Which entries: those of a DNS tool that writes (an action "dns.*" other
// than "dns.zones" and the reading tools "*.list" and "*.get"), except dry
// runs (no "confirm" among the arguments, or an empty one) that hold no
// "before". A "started" entry is the announcement of a write; it is left
// out once the same call's end follows (the same tool, agent and argument
// digest, or an entry naming the started entry's id), and listed "in doubt"
// when the trail holds no end for it.
//
// Lines are read in bounded memory; only a line whose action is a writing
// DNS tool is decoded. With the key every line's hash, link and seal are
// checked as it is read, and reading stops at the first bad line: the
// entries before it are listed, and the status is 1.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <ostream>

#include <boost/json/value.hpp>

#include "audit/entry.hpp"
#include "audit/sink.hpp"
#include "audit/trail.hpp"
#include "audit/verify.hpp"
#include "cmd/zonewarden/commands.hpp"
#include "core/crypto.hpp"
#include "core/flags.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "dns/names.hpp"

namespace zonewarden::cmd {

namespace bj = boost::json;
namespace json = core::json;

namespace {

struct Filter {
  std::string zone, name, agent;  // canonical zone and name; agent as given
  std::int64_t since = INT64_MIN;
};

// One listed call.
struct Row {
  std::string id;
  std::int64_t ts = 0;
  std::string agent, tool, outcome, why, zone;
  std::vector<std::string> names;  // fully qualified, canonical
  bj::object before, after, arguments;
  bool argumentsRecorded = false;
  bool open = false;     // a "started" entry still waiting for its end
  bool dropped = false;  // a "started" entry whose end came
  std::string callKey;   // tool, agent and argument digest
};

// The members of "after" that summarise the arguments (mcp/audit_call);
// anything else in it is the state the call left.
bool isArgumentSummary(std::string_view key) {
  return key == "argsDigest" || key == "argumentKeys" || key == "argumentKeysOmitted" || key == "arguments" ||
         key == "argumentsOmitted";
}

bool isWritingDnsTool(std::string_view action) {
  if (!action.starts_with("dns.") || action == "dns.zones") return false;
  return !action.ends_with(".list") && !action.ends_with(".get");
}

// The action of a trail line without decoding it: the first "action"
// member as the trail writes it (a key inside a string value is escaped,
// so it cannot match). Empty when absent or escaped: decode to be sure.
std::string_view quickAction(std::string_view line) {
  constexpr std::string_view kKey = "\"action\":\"";
  const auto at = line.find(kKey);
  if (at == std::string_view::npos) return {};
  const auto from = at + kKey.size();
  const auto end = line.find_first_of("\"\\", from);
  if (end == std::string_view::npos || line[end] != '"') return {};
  return line.substr(from, end - from);
}

std::string str(const bj::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Every string under "name" and the first under "zone", at any depth (a
// change set lists its records), in `v`.
void collectNames(const bj::value& v, std::vector<std::string>& names, std::string& zone, int depth = 0) {
  if (depth > 6) return;
  if (const auto* o = v.if_object()) {
    for (const auto& m : *o) {
      if (m.value().is_string() && m.key() == "name") names.emplace_back(m.value().get_string());
      if (m.value().is_string() && m.key() == "zone" && zone.empty()) zone = dns::canonHost(m.value().get_string());
      collectNames(m.value(), names, zone, depth + 1);
    }
  } else if (const auto* a = v.if_array()) {
    for (const auto& e : *a) collectNames(e, names, zone, depth + 1);
  }
}

// Relative names ("www", "@") are taken within the zone.
std::vector<std::string> qualify(const std::vector<std::string>& raw, const std::string& zone) {
  std::vector<std::string> out;
  for (const auto& n : raw) {
    std::string c = dns::canonHost(n);
    if (!zone.empty()) {
      if (c == "@" || c.empty()) {
        c = zone;
      } else if (c != zone && !c.ends_with("." + zone)) {
        c += "." + zone;
      }
    }
    if (!c.empty() && std::find(out.begin(), out.end(), c) == out.end()) out.push_back(std::move(c));
  }
  return out;
}

bool dryRun(const Row& r, const bj::object& after) {
  if (!r.before.empty()) return false;
  if (r.argumentsRecorded) {
    const auto* c = r.arguments.if_contains("confirm");
    return c == nullptr || (c->is_string() && c->get_string().empty());
  }
  if (const auto* keys = after.if_contains("argumentKeys"); keys != nullptr && keys->is_array()) {
    for (const auto& k : keys->get_array())
      if (k.is_string() && k.get_string() == "confirm") return false;
    return after.if_contains("argumentKeysOmitted") == nullptr;
  }
  return false;  // nothing recorded says so
}

// Whether the line may hold `word` (ASCII letters compared without case):
// a cheap test before decoding a line a filter would drop. Names reach the
// trail unescaped (only quotes, backslashes, control characters, <, >, &
// and U+2028/U+2029 are escaped, none of which a host name holds).
bool mayHold(std::string_view line, std::string_view word) {
  if (word.empty()) return true;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  const char first = lower(word[0]);
  for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
    if (lower(line[i]) != first) continue;
    std::size_t k = 1;
    while (k < word.size() && lower(line[i + k]) == word[k]) ++k;
    if (k == word.size()) return true;
  }
  return false;
}

// The first label of a canonical name: what every form of it in a trail
// line (relative, qualified) holds, unless it is the zone's apex ("@").
std::string_view firstLabel(std::string_view name) { return name.substr(0, name.find('.')); }

bool mayMatch(std::string_view line, const Filter& f) {
  if (!f.agent.empty() && line.find(f.agent) == std::string_view::npos) return false;
  if (!f.name.empty() && !mayHold(line, firstLabel(f.name)) && line.find("\"@\"") == std::string_view::npos) {
    return false;
  }
  return f.zone.empty() || mayHold(line, firstLabel(f.zone));
}

bool matches(const Row& r, const Filter& f) {
  if (r.ts < f.since) return false;
  if (!f.agent.empty() && r.agent != f.agent && r.agent.substr(r.agent.find(':') + 1) != f.agent) return false;
  if (!f.name.empty() && std::find(r.names.begin(), r.names.end(), f.name) == r.names.end()) return false;
  if (!f.zone.empty() && r.zone != f.zone) {
    bool inZone = false;
    for (const auto& n : r.names) inZone = inZone || n == f.zone || n.ends_with("." + f.zone);
    if (!inZone) return false;
  }
  return true;
}

// 2026-12-18T02:41:07.123Z
std::string utcTime(std::int64_t ms) {
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return buf;
}

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// YYYY-MM-DD, optionally followed by THH:MM or THH:MM:SS, then Z or
// +HH:MM / -HH:MM; no zone means UTC. Milliseconds since the epoch.
std::optional<std::int64_t> parseSince(std::string_view t) {
  auto num = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (t.size() < at + n) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2);
  if (!y || !mo || !d || t[4] != '-' || t[7] != '-' || *mo < 1 || *mo > 12 || *d < 1 || *d > 31) return std::nullopt;
  std::int64_t secs = daysFromCivil(*y, static_cast<unsigned>(*mo), static_cast<unsigned>(*d)) * 86400;
  std::size_t at = 10;
  if (at < t.size() && (t[at] == 'T' || t[at] == ' ')) {
    auto h = num(at + 1, 2), mi = num(at + 4, 2);
    if (!h || !mi || t[at + 3] != ':' || *h > 23 || *mi > 59) return std::nullopt;
    secs += *h * 3600 + *mi * 60;
    at += 6;
    if (at < t.size() && t[at] == ':') {
      auto s = num(at + 1, 2);
      if (!s || *s > 60) return std::nullopt;
      secs += *s;
      at += 3;
    }
  }
  if (at < t.size() && t[at] == 'Z') {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    auto h = num(at + 1, 2), mi = num(at + 4, 2);
    if (!h || !mi || t[at + 3] != ':') return std::nullopt;
    const int off = *h * 3600 + *mi * 60;
    secs += t[at] == '+' ? -off : off;
    at += 6;
  }
  if (at != t.size()) return std::nullopt;
  return secs * 1000;
}

class History {
 public:
  History(const Filter& f, bool asJson, std::ostream& out) : filter_(f), json_(asJson), out_(out) {}

  // One entry of a writing DNS tool.
  void add(const bj::object& e) {
    Row r;
    r.id = str(e, "id");
    if (const auto* ts = e.if_contains("tsEpochMs"); ts != nullptr && ts->is_int64()) r.ts = ts->get_int64();
    r.tool = str(e, "action");
    r.outcome = str(e, "result");
    r.why = str(e, "why");
    if (const auto* a = e.if_contains("actor"); a != nullptr && a->is_object()) r.agent = str(a->get_object(), "apiKeyId");
    bj::object after;
    if (const auto* v = e.if_contains("after"); v != nullptr && v->is_object()) after = v->get_object();
    if (const auto* v = e.if_contains("before"); v != nullptr && v->is_object()) r.before = v->get_object();
    if (const auto* v = after.if_contains("arguments"); v != nullptr && v->is_object()) {
      r.arguments = v->get_object();
      r.argumentsRecorded = true;
    }
    if (dryRun(r, after)) return;
    r.callKey = r.tool + '\n' + r.agent + '\n' + str(after, "argsDigest");
    // The end of a started call: by the started entry's id, or by the call.
    std::optional<std::uint64_t> ends;
    for (const auto& m : after) {
      if (!m.value().is_string()) continue;
      if (auto it = openById_.find(std::string(m.value().get_string())); it != openById_.end()) ends = it->second;
    }
    if (r.outcome != "started" && !ends) {
      // The oldest open start of the same call.
      if (auto it = openByCall_.find(r.callKey); it != openByCall_.end() && !it->second.empty()) {
        ends = it->second.front();
      }
    }
    if (ends) close(*ends);

    for (const auto& m : after)
      if (!isArgumentSummary(m.key())) r.after.emplace(m.key(), m.value());
    std::vector<std::string> raw;
    collectNames(r.before, raw, r.zone);
    collectNames(r.after, raw, r.zone);
    collectNames(r.arguments, raw, r.zone);
    r.names = qualify(raw, r.zone);
    if (!matches(r, filter_)) return;
    if (r.outcome == "started") {
      r.open = true;
      const std::uint64_t seq = base_ + pending_.size();
      openById_[r.id] = seq;
      openByCall_[r.callKey].push_back(seq);
    }
    pending_.push_back(std::move(r));
    flush(false);
  }

  // Writes what is settled; at the end, the started calls left open are in
  // doubt.
  void flush(bool end) {
    while (!pending_.empty() && (end || !pending_.front().open)) {
      Row& r = pending_.front();
      if (r.open) r.outcome = "in doubt";
      if (!r.dropped) write(r);
      forget(r, base_);
      pending_.pop_front();
      ++base_;
    }
    if (end) out_.flush();
  }

  std::uint64_t listed() const { return listed_; }

 private:
  void close(std::uint64_t seq) {
    Row& s = pending_[seq - base_];
    s.open = false;
    s.dropped = true;
    forget(s, seq);
  }
  // Takes the started row at `seq` out of the lookups of open calls.
  void forget(const Row& r, std::uint64_t seq) {
    if (r.outcome != "started" && r.outcome != "in doubt") return;
    openById_.erase(r.id);
    if (auto it = openByCall_.find(r.callKey); it != openByCall_.end()) {
      std::erase(it->second, seq);
      if (it->second.empty()) openByCall_.erase(it);
    }
  }

  void write(const Row& r) {
    ++listed_;
    if (json_) {
      bj::object o;
      o["time"] = utcTime(r.ts);
      o["tsEpochMs"] = r.ts;
      o["id"] = r.id;
      o["agent"] = r.agent;
      o["tool"] = r.tool;
      o["outcome"] = r.outcome;
      bj::array names;
      for (const auto& n : r.names) names.emplace_back(n);
      o["names"] = std::move(names);
      o["zone"] = r.zone;
      o["before"] = r.before;
      o["after"] = r.after;
      if (r.argumentsRecorded) {
        o["arguments"] = r.arguments;
      } else {
        o["arguments"] = nullptr;
      }
      o["why"] = r.why;
      out_ << json::write(o) << '\n';
      return;
    }
    std::string line = utcTime(r.ts) + ' ' + (r.agent.empty() ? "-" : r.agent) + ' ' + r.tool + ' ' + r.outcome;
    if (r.names.empty()) {
      line += " (arguments not recorded)";
    } else {
      line += ' ';
      for (std::size_t i = 0; i < r.names.size(); ++i) line += (i ? "," : "") + r.names[i];
    }
    if (!r.before.empty()) line += " before=" + json::write(r.before);
    if (!r.after.empty()) line += " after=" + json::write(r.after);
    if (r.argumentsRecorded) line += " arguments=" + json::write(r.arguments);
    if (!r.why.empty()) line += " why=" + fmt::format("{}", core::quoted(r.why));
    out_ << line << '\n';
  }

  const Filter filter_;
  const bool json_;
  std::ostream& out_;
  std::deque<Row> pending_;
  std::uint64_t base_ = 0;  // sequence number of pending_.front()
  std::map<std::string, std::uint64_t> openById_;
  std::map<std::string, std::vector<std::uint64_t>> openByCall_;
  std::uint64_t listed_ = 0;
};

}  // namespace

int runAuditHistory(const std::vector<std::string>& args, const IO& io) {
  std::string trail, keyFile, zone, name, agent, since;
  bool asJson = false;
  core::flags::FlagSet flags("audit-history");
  flags.setOutput(io.err);
  flags.stringVar(trail, "trail", "", "audit trail to read");
  flags.stringVar(keyFile, "key_file", "", "the trail's key: check every line's hash, link and seal as it is read");
  flags.stringVar(zone, "zone", "", "only records in this zone");
  flags.stringVar(name, "name", "", "only this record name (www.example.com)");
  flags.stringVar(agent, "agent", "", "only this agent (alice, or write:alice)");
  flags.stringVar(since, "since", "", "only calls from this time on (2026-12-01, 2026-12-01T08:00:00Z)");
  flags.boolVar(asJson, "json", false, "one JSON object per line");
  if (!flags.parse(args)) return 2;
  if (trail.empty()) {
    io.err << "audit-history requires -trail\n" << std::flush;
    return 2;
  }
  Filter f{dns::canonHost(zone), dns::canonHost(name), agent};
  if (!since.empty()) {
    auto t = parseSince(since);
    if (!t) {
      io.err << "audit-history: -since takes a date, 2026-12-01, or a time, 2026-12-01T08:00:00Z\n" << std::flush;
      return 2;
    }
    f.since = *t;
  }
  std::string sealKey;
  if (!keyFile.empty()) {
    auto key = audit::LoadKey(keyFile);
    if (!key) return failed(io, key.error());
    sealKey = audit::sealKey(*key);
    core::crypto::wipe(*key);
  }
  core::fs::Fd fd(::open(trail.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(io, core::fs::sysError("open", trail, errno));

  History history(f, asJson, io.out);
  std::string lastHash;
  std::uint64_t lineNo = 0, offset = 0;
  // Ends the listing at a line that cannot be trusted or read.
  auto broken = [&](std::string_view why) {
    history.flush(true);
    core::crypto::wipe(sealKey);
    return failed(
        io, fmt::format("{}: line {} (byte {}): {}; the entries before it are listed", trail, lineNo, offset, why));
  };
  const std::size_t cap = 2 * audit::kMaxLine;
  auto buf = std::make_unique<char[]>(cap);
  std::size_t beg = 0, end = 0;
  for (;;) {
    const char* nl = static_cast<const char*>(std::memchr(buf.get() + beg, '\n', end - beg));
    if (nl == nullptr) {
      if (end - beg >= audit::kMaxLine) {
        ++lineNo;
        return broken(fmt::format("the line is over the {}-byte limit", audit::kMaxLine));
      }
      if (beg > 0) {
        std::memmove(buf.get(), buf.get() + beg, end - beg);
        end -= beg;
        beg = 0;
      }
      ssize_t n = ::read(fd.get(), buf.get() + end, cap - end);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        history.flush(true);
        return failed(io, core::fs::sysError("read", trail, errno));
      }
      if (n == 0) {
        if (end > beg) {
          ++lineNo;
          return broken("the last line has no final newline (a write was cut short)");
        }
        break;
      }
      end += static_cast<std::size_t>(n);
      continue;
    }
    const std::string_view line(buf.get() + beg, static_cast<std::size_t>(nl - (buf.get() + beg)));
    ++lineNo;
    if (!sealKey.empty()) {
      auto h = audit::checkLine(line);
      if (!h) return broken(h.error().message());
      if (h->prev != lastHash) return broken("\"prevEntryHash\" is not the \"entryHash\" of the line before");
      if (h->seal.empty()) return broken("the line has no \"seal\" (it was written without the key, or rewritten)");
      if (h->seal != audit::sealOf(sealKey, h->entryHash)) {
        return broken("\"seal\" does not match the key (the line was rewritten, or this is another key)");
      }
      lastHash = std::move(h->entryHash);
    }
    const std::string_view action = quickAction(line);
    if ((action.empty() || isWritingDnsTool(action)) && mayMatch(line, f)) {
      auto v = json::parse(line);
      if (!v || !v->is_object()) return broken("not a JSON object");
      if (isWritingDnsTool(str(v->get_object(), "action"))) history.add(v->get_object());
    }
    offset += line.size() + 1;
    beg += line.size() + 1;
  }
  history.flush(true);
  core::crypto::wipe(sealKey);
  return 0;
}

}  // namespace zonewarden::cmd
