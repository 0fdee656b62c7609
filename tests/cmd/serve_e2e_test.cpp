// The executable end to end: bootstrap-admin issues the first token, the
// service starts on loopback, admits and refuses, and no token text ever
// reaches its standard error.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/http_client.hpp"
#include "support/tempdir.hpp"

namespace zonewarden {
namespace {

using namespace std::chrono_literals;

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the executable with stdout and stderr to files; returns the pid.
pid_t spawn(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
  pid_t pid = fork();
  if (pid == 0) {
    freopen(out.c_str(), "w", stdout);
    freopen(err.c_str(), "w", stderr);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

int waitExit(pid_t pid) {
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

TEST(ServeEndToEnd, AdmitsRefusesAndKeepsTokensOutOfTheLog) {
  const char* bin = std::getenv("ZW_BINARY");
  ASSERT_NE(bin, nullptr);
  test::TempDir dir;
  dir.mkdir("tokens", 0700);
  for (auto d : {"tokens/write", "tokens/read", "state"}) dir.mkdir(d, 0700);
  const std::string writeToken = "write-secret-0123456789abcdef";
  const std::string readToken = "read-secret-0123456789abcdef";
  dir.writeFile("tokens/write/bob.token", writeToken + "\n", 0600);
  dir.writeFile("tokens/read/carol.token", readToken + "\n", 0400);

  // bootstrap-admin prints the out path, never the secret.
  const std::string outFile = dir.path("alice.secret");
  pid_t b = spawn({bin, "bootstrap-admin", "-admin-dir", dir.path("tokens/admin"), "-name", "alice", "-out", outFile},
                  dir.path("b.out"), dir.path("b.err"));
  ASSERT_EQ(waitExit(b), 0) << slurp(dir.path("b.err"));
  std::string adminToken = slurp(outFile);
  while (!adminToken.empty() && adminToken.back() == '\n') adminToken.pop_back();
  ASSERT_EQ(adminToken.size(), 43u);
  EXPECT_EQ(slurp(dir.path("b.out")), outFile + "\n");

  std::string cfg = R"({"listen":{"mcp_http":"127.0.0.1:0"},"tokens":{"admin_dir":")" + dir.path("tokens/admin") +
                    R"(","write_dir":")" + dir.path("tokens/write") + R"(","read_dir":")" +
                    dir.path("tokens/read") + R"("},"state_dir":")" + dir.path("state") + R"("})";
  const std::string config = dir.writeFile("config.json", cfg, 0600);
  const std::string errLog = dir.path("serve.err");
  pid_t pid = spawn({bin, "-config", config}, dir.path("serve.out"), errLog);

  // The listening line names the real port.
  std::string addr;
  for (int i = 0; i < 500 && addr.empty(); ++i) {
    std::string log = slurp(errLog);
    auto at = log.find("listening on ");
    if (at != std::string::npos) {
      auto end = log.find(' ', at + 13);
      addr = log.substr(at + 13, end - at - 13);
    } else {
      std::this_thread::sleep_for(20ms);
    }
  }
  ASSERT_FALSE(addr.empty()) << slurp(errLog);

  auto post = [&](std::string_view token, std::string_view body, const std::string& sid = "") {
    auto c = test::HttpClient::connect(addr);
    EXPECT_TRUE(c);
    std::vector<std::pair<std::string, std::string>> h{{"Authorization", "Bearer " + std::string(token)}};
    if (!sid.empty()) h.emplace_back("Mcp-Session-Id", sid);
    EXPECT_TRUE((*c)->send("POST", "/mcp", h, body));
    auto r = (*c)->readResponse();
    EXPECT_TRUE(r);
    return *r;
  };
  const std::string init = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
  auto a = post(adminToken, init);
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find("zone-warden"), std::string::npos) << a.body;
  auto sid = a.header("Mcp-Session-Id");
  auto status = post(adminToken, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"setup.status"}})",
                     sid);
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body.find("\"isError\":true"), std::string::npos) << status.body;
  EXPECT_EQ(post(writeToken, init).status, 200);
  EXPECT_EQ(post(readToken, init).status, 200);
  EXPECT_EQ(post("wrong-" + adminToken, init).status, 401);
  EXPECT_EQ(post("", init).status, 401);

  kill(pid, SIGTERM);
  waitExit(pid);
  const std::string log = slurp(errLog);
  for (const auto& secret : {adminToken, writeToken, readToken}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "token text in the log";
  }
  EXPECT_EQ(slurp(dir.path("b.err")).find(adminToken), std::string::npos);
}

}  // namespace
}  // namespace zonewarden
