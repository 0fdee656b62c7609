// Request URLs under the configured API base. The base is checked on every
// request (not at start-up): https anywhere, plain http only on a loopback
// name, no user information.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zonewarden::dns {

// Named query values; a std::map, so they are encoded in ascending key order.
using Query = std::map<std::string, std::string, std::less<>>;

// The absolute URL of an API request: the base's scheme (lower case) and
// authority as written, its path without trailing "/", then `path` (given
// already escaped; a "/" is put in front when missing), then `query` in form
// encoding. The base's own query and fragment are dropped. Errors:
// "cloudflare api_base must be an http or https URL" (unparsable, no host,
// another scheme, user information) and "cloudflare api_base must be https
// off loopback" (http on a host other than 127.0.0.1, localhost or ::1,
// compared as written).
core::Result<std::string> endpoint(std::string_view apiBase, std::string_view path, const Query& query = {});

// "/zones/{zone}/dns_records", then "/{record}" when recordID is not empty;
// each identifier escaped exactly once as one path segment (a segment of
// only dots is escaped too, so an identifier can never climb the path).
std::string dnsRecordsPath(std::string_view zoneID, std::string_view recordID = {});

// Form encoding of the query (Go's url.Values.Encode): keys ascending,
// "k=v" joined by "&", space as "+", all but unreserved bytes as %XX.
std::string encodeQuery(const Query& query);

}  // namespace zonewarden::dns
