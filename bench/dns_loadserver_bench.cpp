// A load-test target for the DNS tools: an MCP server on 127.0.0.1:PORT with
// admission (one agent, admin:bench) and the DNS tools installed from a
// configuration file, served until SIGINT or SIGTERM. Driven by
// bench/dns_load.sh against the Cloudflare API stand-in.
//
// Usage: dns_loadserver_bench PORT TOKEN CONFIG [CA_FILE]
// CA_FILE is the stand-in's test authority, for an HTTPS stand-in (the
// service itself only trusts the system's roots).
#include <cstdio>
#include <string>

#include <curl/curl.h>

#include "dns/install.hpp"
#include "loadserver.hpp"
#include "mcp/server.hpp"

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s PORT TOKEN CONFIG [CA_FILE]\n", argv[0]);
    return 2;
  }
  using namespace zonewarden;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  auto srv = mcp::NewServer(std::string("127.0.0.1:") + argv[1], "", nullptr, nullptr);
  bench::admitOneAgent(*srv, argv[2]);
  dns::ClientOptions options;
  if (argc == 5) options.caFile = argv[4];
  if (auto st = dns::installWith(srv.get(), argv[3], options); !st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  bench::stopOnSignal([&srv] { (void)srv->Shutdown(); });
  auto st = srv->ListenAndServe();
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
