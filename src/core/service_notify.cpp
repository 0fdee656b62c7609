#include "core/service_notify.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>

#include "core/format.hpp"

namespace zonewarden::core {

namespace {

// A STATUS= value is one line.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::string_view socketPath) {
  sockaddr_un sa{};
  // A path, or "@name" for the abstract namespace, and room for its end.
  if (socketPath.size() < 2 || socketPath.size() >= sizeof(sa.sun_path)) return;
  if (socketPath.front() != '/' && socketPath.front() != '@') return;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, socketPath.data(), socketPath.size());
  std::size_t len = offsetof(sockaddr_un, sun_path) + socketPath.size();
  if (socketPath.front() == '@') {
    sa.sun_path[0] = '\0';  // abstract: the name's length counts, no final NUL
  } else {
    len += 1;
  }
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  if (fd < 0) return;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  addr_.assign(reinterpret_cast<const char*>(&sa), len);
  addrLen_ = static_cast<unsigned>(len);
}

ServiceNotifier::~ServiceNotifier() {
  if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::send(std::string_view message) const {
  if (fd_ < 0) return;
  ssize_t n;
  do {
    n = ::sendto(fd_, message.data(), message.size(), 0, reinterpret_cast<const sockaddr*>(addr_.data()),
                 static_cast<socklen_t>(addrLen_));
  } while (n < 0 && errno == EINTR);
}

void ServiceNotifier::ready(std::string_view status) const { send("READY=1\nSTATUS=" + oneLine(status)); }

void ServiceNotifier::reloading(std::string_view status) const {
  // The manager matches the reload it asked for by this clock's reading.
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const long long usec = static_cast<long long>(ts.tv_sec) * 1000000LL + ts.tv_nsec / 1000;
  send(fmt::format("RELOADING=1\nMONOTONIC_USEC={}\nSTATUS={}", usec, oneLine(status)));
}

void ServiceNotifier::stopping(std::string_view status) const { send("STOPPING=1\nSTATUS=" + oneLine(status)); }

void ServiceNotifier::status(std::string_view status) const { send("STATUS=" + oneLine(status)); }

}  // namespace zonewarden::core
