#include "cmd/zonewarden/commands.hpp"

namespace zonewarden::cmd {

int runBootstrap(const std::vector<std::string>& /*args*/, const IO& io) {
  return failed(io, "bootstrap-admin: not yet available");
}

}  // namespace zonewarden::cmd
