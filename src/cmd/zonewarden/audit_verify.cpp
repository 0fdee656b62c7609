// `zonewarden audit-verify -trail PATH`: checks a whole trail, line by line
// in bounded memory, without the service running.
#include <fcntl.h>

#include <cerrno>
#include <ostream>

#include "audit/verify.hpp"
#include "cmd/zonewarden/commands.hpp"
#include "core/flags.hpp"
#include "core/format.hpp"
#include "core/fs.hpp"

namespace zonewarden::cmd {

int runAuditVerify(const std::vector<std::string>& args, const IO& io) {
  std::string trail;
  core::flags::FlagSet flags("audit-verify");
  flags.setOutput(io.err);
  flags.stringVar(trail, "trail", "", "audit trail to check");
  if (!flags.parse(args)) return 2;
  if (trail.empty()) {
    io.err << "audit-verify requires -trail\n" << std::flush;
    return 2;
  }
  // Read only, so a copy or a rotated file may be checked wherever it is.
  core::fs::Fd fd(::open(trail.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failed(io, core::fs::sysError("open", trail, errno));
  auto r = audit::Verify(fd.get());
  if (!r) return failed(io, core::errorf("%s: %w", trail, r.error()));
  if (!r->ok()) {
    return failed(io, core::format("%s: line %d (byte %d) breaks the chain: %s; the %d entries before it are intact",
                                   trail, r->badLine, r->badOffset, r->why, r->entries));
  }
  if (r->entries == 0) {
    io.out << trail << ": no entries\n" << std::flush;
  } else {
    io.out << core::format("%s: %d entries, chain intact, last entryHash %s\n", trail, r->entries, r->lastHash)
           << std::flush;
  }
  return 0;
}

}  // namespace zonewarden::cmd
