// The writing tools' operations: each tool's plan (planning.hpp) run
// against one call's API, after the handler's own checks. Each returns the
// result object the agent reads, or an error that still needs publicErr.
#pragma once

#include <boost/json/value.hpp>

#include <string_view>

#include "core/error.hpp"
#include "dns/api.hpp"
#include "dns/plans.hpp"

namespace zonewarden::dns {

// dns.records.ensure on a canonical, checked request (planEnsure): the
// lookup, the unchanged answer, the fleet rules, the dry-run plan, the
// confirm check, then the probe when the proxy goes on and the guarded
// write (an update of the record found, else a creation).
core::Result<boost::json::value> runEnsure(const API& api, const EnsurePlan& req, std::string_view confirm);

// dns.records.ensure_dual; the request already canonical. The A record, and
// the AAAA record only when AAAA content is asked for, are looked up (the
// zone once); once confirmed, the probes, then the A record, then the AAAA
// record are written, the first error stopping it (what was written stays
// written; nothing is deleted).
core::Result<boost::json::value> runEnsureDual(const API& api, const DualRequest& req, std::string_view confirm);

// dns.records.set_proxied on the name's A record; the fleet refusal has
// been made before the API was opened.
core::Result<boost::json::value> runSetProxied(const API& api, std::string_view zone, std::string_view name,
                                               bool proxied, std::string_view confirm, std::string_view digest);

}  // namespace zonewarden::dns
