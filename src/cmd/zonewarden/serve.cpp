#include <ostream>

#include "cmd/zonewarden/commands.hpp"
#include "cmd/zonewarden/find_config.hpp"
#include "config/config.hpp"
#include "core/flags.hpp"

namespace zonewarden::cmd {

namespace {

struct ServeOptions {
  std::string configPath;
  bool checkConfig = false;
};

// The start-up sequence. Each step either succeeds or ends the command
// with its message and status 1; nothing is retried.
int serve(const ServeOptions& opt, const IO& io) {
  // Find the configuration.
  std::string path = findConfig(opt.configPath, io.getenv);
  if (path.empty()) return failed(io, "no config.json found; pass -config");

  // Load and validate it.
  auto cfg = config::Load(path);
  if (!cfg) return failed(io, cfg.error());

  // -check-config looks at nothing else: not the runtime state, not the
  // token directories.
  if (opt.checkConfig) {
    io.out << "config ok\n" << std::flush;
    return 0;
  }

  // Still to come, in this order:
  //   runtime state from cfg->RuntimePath();
  //   loadGates(*cfg): admin, write, read, refusing without an admin token;
  //   the base application, then the server information ("zone-warden" and
  //   the version);
  //   the product playbook;
  //   the DNS tools, given `path` exactly as found;
  //   listen and serve.
  return failed(io, "serve: not yet available (configuration loaded)");
}

}  // namespace

int failed(const IO& io, std::string_view message) {
  io.err << message << '\n' << std::flush;
  return 1;
}

int runServe(const std::vector<std::string>& args, const IO& io) {
  ServeOptions opt;
  core::flags::FlagSet flags("zonewarden");
  flags.setOutput(io.err);
  flags.stringVar(opt.configPath, "config", "", "operator config.json");
  flags.boolVar(opt.checkConfig, "check-config", false, "validate config.json and exit");
  // The parser has already written its message and usage.
  if (!flags.parse(args)) return 2;
  // Words after the flags are ignored.
  return serve(opt, io);
}

}  // namespace zonewarden::cmd
