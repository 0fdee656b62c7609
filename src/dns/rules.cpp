#include "dns/rules.hpp"

#include <array>
#include <cctype>

#include "core/format.hpp"
#include "core/net.hpp"

namespace zonewarden::dns {

const core::ErrorKind kRefusedByRules{"refused by the API's rules"};

namespace {

core::Error rulesRefused(std::string message) { return core::Error(kRefusedByRules, std::move(message)); }

constexpr std::array<std::string_view, 13> kDataTypes = {"SRV",   "CAA",    "CERT",  "DNSKEY", "DS",
                                                          "HTTPS", "LOC",    "NAPTR", "SMIMEA", "SSHFP",
                                                          "SVCB",  "TLSA",   "URI"};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

core::Status checkTTL(std::int64_t ttl) {
  if (ttl == 1 || (ttl >= 30 && ttl <= 86400)) return {};
  return core::fail(rulesRefused(fmt::format("ttl {} is refused: use 1 (automatic) or 30 to 86400 seconds", ttl)));
}

core::Status checkContentType(std::string_view type) {
  for (std::string_view t : kDataTypes) {
    if (type == t) {
      return core::fail(
          rulesRefused(fmt::format("type {} is not supported: its value is a data object, not content", type)));
    }
  }
  if (type == "MX") return core::fail(rulesRefused("type MX is not supported: it needs a priority, which these tools cannot send"));
  return {};
}

core::Status checkProxied(std::string_view type, bool proxied, std::optional<std::int64_t> ttl) {
  if (!proxied) return {};
  if (type != "A" && type != "AAAA" && type != "CNAME") {
    return core::fail(rulesRefused(fmt::format("type {} cannot be proxied: only A, AAAA and CNAME records can", type)));
  }
  if (ttl && *ttl != 1) return core::fail(rulesRefused(std::string(kProxiedTTL)));
  return {};
}

core::Status checkAddress(std::string_view type, std::string_view content, std::string_view what) {
  const bool v4 = type == "A";
  if (!v4 && type != "AAAA") return {};
  auto ip = core::net::parseIp(content);
  if (ip && (v4 ? ip->is4() : ip->is6())) return {};
  return core::fail(
      rulesRefused(fmt::format("{} of an {} record must be an {} address", what, type, v4 ? "IPv4" : "IPv6")));
}

std::string txtData(std::string_view c) {
  std::string out;
  std::size_t i = 0;
  bool any = false;
  while (i < c.size()) {
    if (isSpace(c[i])) {
      ++i;
      continue;
    }
    if (c[i] != '"') return std::string(c);
    any = true;
    for (++i;; ++i) {
      if (i >= c.size()) return std::string(c);  // an unclosed string: not quoted data
      if (c[i] == '"') break;
      if (c[i] != '\\') {
        out += c[i];
        continue;
      }
      if (++i >= c.size()) return std::string(c);
      if (i + 2 < c.size() && std::isdigit(static_cast<unsigned char>(c[i])) &&
          std::isdigit(static_cast<unsigned char>(c[i + 1])) && std::isdigit(static_cast<unsigned char>(c[i + 2]))) {
        const int v = (c[i] - '0') * 100 + (c[i + 1] - '0') * 10 + (c[i + 2] - '0');
        if (v > 255) return std::string(c);
        out += static_cast<char>(v);
        i += 2;
      } else {
        out += c[i];
      }
    }
    ++i;  // the closing quote
    if (i < c.size() && !isSpace(c[i])) return std::string(c);
  }
  return any ? out : std::string(c);
}

bool sameContent(std::string_view type, std::string_view stored, std::string_view wanted) {
  if (stored == wanted) return true;
  if (type != "TXT") return false;
  return txtData(stored) == txtData(wanted);
}

}  // namespace zonewarden::dns
