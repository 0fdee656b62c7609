// Bearer-token operations of request admission: extracting the token from an
// "Authorization" value, and the two public handles of a token that may be
// recorded about a caller (never the token itself).
#pragma once

#include <string>
#include <string_view>

namespace zonewarden::auth {

// The token of an "Authorization" value: the text after a scheme word
// "Bearer" in any letter case, or the whole trimmed value when it has no
// such scheme. The result points into `value`.
std::string_view BearerFromAuthorization(std::string_view value);

// Prefix and identifier of a prefixed token ("agt_abc.secret" -> "agt_abc");
// empty for any other token. Accepts a bare token or a whole header value
// starting with exactly "Bearer ".
std::string TokenID(std::string_view value);

// First 12 lower-case hexadecimal digits of the token's SHA-256 digest;
// empty for a blank token. Same input rules as TokenID.
std::string TokenFingerprint(std::string_view value);

}  // namespace zonewarden::auth
