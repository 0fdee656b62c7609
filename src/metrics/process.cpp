// The process's own figures. POSIX gives CPU time (getrusage) and the
// descriptor limit (getrlimit), and counting open descriptors with one
// poll() over the descriptor table; current resident memory and the thread
// count have no POSIX interface and are read from /proc where Linux offers
// them, and left out elsewhere.
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "metrics/metrics.hpp"

namespace zonewarden::metrics {

namespace {

// Descriptors looked at above which none is counted: the HTTP server keeps
// its connections well below this (at most 4096).
constexpr rlim_t kMaxScannedFds = 65536;

// Open descriptors below the limit: poll() marks each closed one POLLNVAL
// and waits for nothing with a zero time-out.
long openDescriptors(rlim_t limit) {
  const std::size_t n = static_cast<std::size_t>(std::min(limit, kMaxScannedFds));
  std::vector<pollfd> fds(n);
  for (std::size_t i = 0; i < n; ++i) fds[i] = pollfd{static_cast<int>(i), 0, 0};
  if (::poll(fds.data(), static_cast<nfds_t>(n), 0) < 0) return -1;
  long open = 0;
  for (const auto& p : fds) {
    if ((p.revents & POLLNVAL) == 0) ++open;
  }
  return open;
}

#ifdef __linux__
// Resident pages and threads from /proc/self/stat (fields 20 and 24).
bool linuxStat(double& residentBytes, double& threads) {
  std::FILE* f = std::fopen("/proc/self/stat", "re");
  if (f == nullptr) return false;
  char buf[1024];
  std::size_t len = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[len] = '\0';
  // The command name, field 2, may hold spaces and parentheses: the fields
  // after it begin after its last ")".
  const char* p = nullptr;
  for (const char* q = buf; *q != '\0'; ++q) {
    if (*q == ')') p = q;
  }
  if (p == nullptr) return false;
  long th = 0;
  long rss = 0;
  // Field 3 (state) onwards; 20 is num_threads, 24 is rss.
  int got = std::sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %ld %*d %*u %*u %ld",
                        &th, &rss);
  if (got != 2) return false;
  threads = static_cast<double>(th);
  residentBytes = static_cast<double>(rss) * static_cast<double>(::sysconf(_SC_PAGESIZE));
  return true;
}
#endif

}  // namespace

void processSamples(Samples& out) {
  rusage ru{};
  if (::getrusage(RUSAGE_SELF, &ru) == 0) {
    double cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    out.counter("zonewarden_process_cpu_seconds_total", "User and system CPU time spent by the process.", cpu);
    // Kilobytes on Linux and the BSDs alike.
    out.gauge("zonewarden_process_max_resident_memory_bytes", "Largest resident set size the process has had.",
              static_cast<double>(ru.ru_maxrss) * 1024.0);
  }
#ifdef __linux__
  double resident = 0;
  double threads = 0;
  if (linuxStat(resident, threads)) {
    out.gauge("zonewarden_process_resident_memory_bytes", "Resident set size of the process.", resident);
    out.gauge("zonewarden_process_threads", "Threads of the process.", threads);
  }
#endif
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    if (lim.rlim_cur != RLIM_INFINITY) {
      out.gauge("zonewarden_process_max_fds", "The process's limit of open descriptors.",
                static_cast<double>(lim.rlim_cur));
    }
    if (long open = openDescriptors(lim.rlim_cur); open >= 0) {
      out.gauge("zonewarden_process_open_fds", "Descriptors the process holds open.", static_cast<double>(open));
    }
  }
}

}  // namespace zonewarden::metrics
