// The "cloudflare" section of the operator configuration, read once when the
// DNS tools are installed.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "dns/reads.hpp"
#include "dns/request_budget.hpp"

namespace zonewarden::dns {

struct Settings {
  std::string APIBase;    // "api_base", trimmed; checked on every request, not here
  std::string TokenFile;  // "token_file", trimmed
  BudgetSettings Budget;  // "budget": {"requests", "seconds", "agent_share"}
  bool BudgetGiven = false;  // the section names a budget (else the defaults)
  // "zone_cache_seconds" (600) and "read_cache_seconds" (0), checkReads'd.
  ReadSettings Reads;
};

// The largest configuration file read here.
inline constexpr std::size_t kMaxConfigBytes = 1048576;

// Reads the "cloudflare" member of the configuration file at path. An absent
// or null section gives empty settings; the tools then refuse to run. Errors:
// "dns: config path is empty", "dns: config: %w" (also for a budget that
// checkBudget or checkReads refuses, whose message names the key).
core::Result<Settings> readSettings(const std::string& path);

}  // namespace zonewarden::dns
