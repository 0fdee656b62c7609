// dns.zones: the zones the Cloudflare token can see, every page of 50 (the
// API's largest) until a short page, "total_pages" or "total_count" says
// the end, at most 1,000 zones.
// Calls at the same time share each page's request; with a read cache
// the answer may be that old, and then says how old in "age_s".
#pragma once

#include <boost/json/value.hpp>
#include <memory>

#include "core/cancel.hpp"
#include "core/error.hpp"
#include "dns/client.hpp"
#include "dns/reads.hpp"
#include "dns/request_budget.hpp"
#include "dns/settings.hpp"
#include "mcp/context.hpp"

namespace zonewarden::dns {

// {"zones": [{"id", "name"}, ...]} in the API's order, with "truncated":
// true when the account holds more than 1,000; "zones" is null when the
// first answer had no "result" array. Each page after the first takes one
// more request of the budget. Errors: "cloudflare api_base and
// token_file are required", the token file's and the base URL's own, and
// "cloudflare zones: %w" (transport, body, decoding), "cloudflare zones:
// HTTP %d" and "cloudflare zones: unsuccessful" with the API's reasons, all
// cleaned of the token and logged. The token lives only for the call.
core::Result<boost::json::value> listZones(const mcp::RequestContext& ctx, std::shared_ptr<Client> client,
                                           const Settings& settings, RequestBudget* budget = nullptr,
                                           Reads* reads = nullptr);

}  // namespace zonewarden::dns
