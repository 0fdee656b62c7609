#include "cmd/zonewarden/commands.hpp"

namespace zonewarden::cmd {

int runDoctor(const std::vector<std::string>& /*args*/, const IO& io) {
  return failed(io, "doctor: not yet available");
}

}  // namespace zonewarden::cmd
