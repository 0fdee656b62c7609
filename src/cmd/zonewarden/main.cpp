#include <curl/curl.h>

#include <csignal>
#include <string>
#include <vector>

#include "cmd/zonewarden/run.hpp"

int main(int argc, char** argv) {
  // A client that goes away mid-write must cost an error value, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Once, before any thread exists: the DNS tools' HTTP client runs on libcurl.
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return zonewarden::cmd::run(args);
}
