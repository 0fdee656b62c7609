#include "dns/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/net.hpp"

namespace zonewarden::dns {

namespace urls = boost::urls;

namespace {

constexpr std::string_view kNotURL = "cloudflare api_base must be an http or https URL";
constexpr std::string_view kOffLoopback = "cloudflare api_base must be https off loopback";

// What Go's url.PathEscape leaves alone: the unreserved characters and the
// sub-delimiters that carry no meaning inside one segment.
constexpr urls::grammar::lut_chars kSegmentChars = urls::unreserved_chars + "$&+:=@";

std::string escapeSegment(std::string_view s) {
  if (!s.empty() && s.find_first_not_of('.') == std::string_view::npos) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) out += "%2E";
    return out;
  }
  return urls::encode(s, kSegmentChars);
}

}  // namespace

std::string encodeQuery(const Query& query) {
  urls::encoding_opts form;
  form.space_as_plus = true;
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += urls::encode(k, urls::unreserved_chars, form);
    out += '=';
    out += urls::encode(v, urls::unreserved_chars, form);
  }
  return out;
}

core::Result<std::string> endpoint(std::string_view apiBase, std::string_view path, const Query& query) {
  // Boost.URL judges the syntax of the whole text; the authority comes from
  // urlAuthority, because Boost 1.81 ends a host at a leading IPv4 literal
  // ("http://127.0.0.1.evil.example" would be 127.0.0.1 with a path).
  if (!urls::parse_uri(apiBase)) return core::fail(std::string(kNotURL));
  auto auth = core::net::urlAuthority(apiBase);
  if (!auth) return core::fail(std::string(kNotURL));
  const bool https = auth->scheme == "https";
  if (!https && auth->scheme != "http") return core::fail(std::string(kNotURL));
  if (!https && auth->host != "127.0.0.1" && auth->host != "localhost" && auth->host != "::1") {
    return core::fail(std::string(kOffLoopback));
  }

  // After "scheme://", the authority runs to the first "/", "?" or "#"
  // (urlAuthority has checked it); the path runs from there to "?" or "#".
  std::string_view rest = apiBase.substr(apiBase.find("://") + 3);
  const std::size_t authEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authEnd);
  std::string_view basePath = rest.substr(authEnd);
  basePath = basePath.substr(0, basePath.find_first_of("?#"));
  while (!basePath.empty() && basePath.back() == '/') basePath.remove_suffix(1);

  std::string url = auth->scheme;
  url += "://";
  url += authority;
  url += basePath;
  if (path.empty() || path.front() != '/') url += '/';
  url += path;
  if (!query.empty()) {
    url += '?';
    url += encodeQuery(query);
  }
  return url;
}

std::string dnsRecordsPath(std::string_view zoneID, std::string_view recordID) {
  std::string p = "/zones/";
  p += escapeSegment(zoneID);
  p += "/dns_records";
  if (!recordID.empty()) {
    p += '/';
    p += escapeSegment(recordID);
  }
  return p;
}

}  // namespace zonewarden::dns
