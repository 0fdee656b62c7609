#include "cmd/zonewarden/find_config.hpp"

#include <vector>

#include "core/fs.hpp"

namespace zonewarden::cmd {

std::string findConfig(const std::string& flagValue, const EnvLookup& getenv) {
  if (!flagValue.empty()) return flagValue;
  std::vector<std::string> candidates;
  if (std::string xdg = getenv("XDG_CONFIG_HOME"); !xdg.empty()) {
    candidates.push_back(core::fs::join(core::fs::join(xdg, "zonewarden"), "config.json"));
  }
  candidates.emplace_back(kSystemConfigPath);
  // Following links here is deliberate: a link is found, then refused by
  // Load with a message that says why.
  for (const auto& c : candidates) {
    if (core::fs::stat(c)) return c;
  }
  return "";
}

}  // namespace zonewarden::cmd
