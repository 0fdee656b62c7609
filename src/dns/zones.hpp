// dns.zones: the zones the Cloudflare token can see, one request, the API's
// first page at its default size.
#pragma once

#include <boost/json/value.hpp>

#include <memory>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "dns/budget.hpp"
#include "dns/client.hpp"
#include "dns/settings.hpp"
#include "mcp/context.hpp"

namespace zonewarden::dns {

// {"zones": [{"id", "name"}, ...]} in the API's order; "zones" is null when
// the answer had no "result" array. Errors: "cloudflare api_base and
// token_file are required", the token file's and the base URL's own, and
// "cloudflare zones: %w" (transport, body, decoding), "cloudflare zones:
// HTTP %d" and "cloudflare zones: unsuccessful" with the API's reasons, all
// cleaned of the token and logged. The token lives only for the call.
core::Result<boost::json::value> listZones(const mcp::RequestContext& ctx, std::shared_ptr<Client> client,
                                           const Settings& settings, Budget* budget = nullptr);

}  // namespace zonewarden::dns
