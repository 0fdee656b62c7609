#pragma once

#include <string>

#include "cmd/zonewarden/run.hpp"

namespace zonewarden::cmd {

// Where the configuration is looked for when -config is not given, after
// $XDG_CONFIG_HOME/zonewarden/config.json.
inline constexpr const char* kSystemConfigPath = "/usr/local/etc/quorvane/zonewarden/config.json";

// The -config value when given (unchecked: Load judges the file), else the
// first candidate whose status can be taken, following links, else "".
std::string findConfig(const std::string& flagValue, const EnvLookup& getenv);

}  // namespace zonewarden::cmd
