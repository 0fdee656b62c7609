#include "bootstrap/bootstrap.hpp"
#include "cmd/zonewarden/commands.hpp"

namespace zonewarden::cmd {

int runBootstrap(const std::vector<std::string>& args, const IO& io) {
  return bootstrap::runBootstrap(args, io.out, io.err);
}

}  // namespace zonewarden::cmd
