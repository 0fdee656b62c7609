// The service executable with one tool more, for the tests that stop the
// service while a call is running. "test.hold" announces itself in the log,
// then waits until the named pipe given as "fifo" has been written and
// closed, and answers with what was written. Built with the tests only and
// never installed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "cmd/zonewarden/run.hpp"
#include "core/log.hpp"
#include "mcp/server.hpp"
#include "support/raw_tool.hpp"

namespace {

using namespace zonewarden;

mcp::ToolResult hold(std::string_view arguments) {
  boost::system::error_code ec;
  auto args = boost::json::parse(arguments, ec);
  const auto* fifo = ec || !args.is_object() ? nullptr : args.as_object().if_contains("fifo");
  if (fifo == nullptr || !fifo->is_string()) return core::fail("test.hold needs a \"fifo\"");
  const std::string path(fifo->as_string());
  core::logf("test.hold: waiting on {}", path);
  // Until the test opens it to write. A signal the test sends the service
  // may land on this thread: it must not end the wait.
  int fd;
  do fd = ::open(path.c_str(), O_RDONLY);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) return core::fail(fmt::format("test.hold: open {} failed", path));
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return boost::json::value{{"released", text}};
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return cmd::run(args, cmd::processIO(),
                  [](mcp::Server& s) { return test::addRawTool(*s.Tools, "test.hold", "", hold); });
}
