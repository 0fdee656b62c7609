// Every probe in this file goes through a seam that points its connection
// at a loopback server; none dials anything else.
#include "dns/probe.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "support/tempdir.hpp"
#include "support/test_ca.hpp"
#include "support/tls_server.hpp"

namespace zonewarden::dns {
namespace {

using core::net::parseIp;
using namespace std::chrono_literals;

constexpr std::string_view kFailed = "origin TLS probe failed";

TEST(Probe, AddressRules) {
  struct Case {
    std::string_view ip;
    bool probe;
    bool nat64 = false;
  };
  const Case cases[] = {
      {"203.0.113.9", true},
      {"198.51.100.7", true},
      {"100.64.0.1", true},  // shared address space may be probed
      {"8.8.8.8", true},
      {"2001:db8::1", true},
      {"2606:4700::1", true},
      {"::ffff:203.0.113.9", true},  // mapped: the IPv4 address decides
      {"10.1.2.3", false},
      {"192.168.0.10", false},
      {"172.31.255.1", false},
      {"172.32.0.1", true},  // just past 172.16.0.0/12
      {"127.0.0.1", false},
      {"127.255.255.254", false},
      {"169.254.0.1", false},
      {"0.1.2.3", false},
      {"0.0.0.0", false},
      {"224.0.0.1", false},
      {"239.255.255.255", false},
      {"255.255.255.255", false},
      {"::1", false},
      {"::", false},
      {"fe80::1", false},
      {"fd00::1", false},
      {"fc00::1", false},
      {"ff02::1", false},
      {"ff0e::1", false},
      {"::ffff:10.1.2.3", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:0.1.2.3", false},
      {"64:ff9b::c000:20a", false, true},
      {"64:ff9b::203.0.113.9", false, true},
      {"64:ff9b:1::1", false, true},
      {"64:ff9b:1:ffff::1", false, true},
      {"64:ff9b:2::1", true},        // outside both prefixes
      {"64:ff9b:0:0:1::1", true},    // outside the /96, and not the /48
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(publicProbeIP(*ip), c.probe) << c.ip;
    EXPECT_EQ(nat64(*ip), c.nat64) << c.ip;
  }
}

class ProbeServer : public ::testing::Test {
 protected:
  test::TempDir dir;
  test::TestCa ca{dir.path()};
  std::vector<std::string> dialled;

  // A seam to the loopback server on port, trusting the test authority.
  ProbeSeam seam(std::uint16_t port) {
    ProbeSeam s;
    s.dialHost = "127.0.0.1";
    s.dialPort = port;
    s.caFile = ca.caFile();
    s.onDial = [this](std::string_view t) { dialled.emplace_back(t); };
    return s;
  }

  static const core::Error& cause(const core::Status& r) {
    static const core::Error none("no cause");
    return r.error().cause() != nullptr ? *r.error().cause() : none;
  }
};

TEST_F(ProbeServer, RefusedWithoutConnecting) {
  test::TlsServer origin(ca.server());  // would take the connection, were there one
  auto s = seam(origin.port());
  const std::pair<std::string_view, const core::ErrorKind*> cases[] = {
      {"10.1.2.3", &kProbeNotPublic},       {"192.168.0.10", &kProbeNotPublic},
      {"172.31.255.1", &kProbeNotPublic},   {"127.0.0.1", &kProbeNotPublic},
      {"169.254.0.1", &kProbeNotPublic},    {"0.1.2.3", &kProbeNotPublic},
      {"224.0.0.1", &kProbeNotPublic},      {"255.255.255.255", &kProbeNotPublic},
      {"::1", &kProbeNotPublic},            {"fe80::1", &kProbeNotPublic},
      {"fd00::1", &kProbeNotPublic},        {"::", &kProbeNotPublic},
      {"64:ff9b::c000:20a", &kProbeNotPublic}, {"64:ff9b:1::1", &kProbeNotPublic},
      {"::ffff:127.0.0.1", &kProbeNotPublic},
      {"origin.example.com", &kProbeNotAddress}, {"", &kProbeNotAddress},
      {"203.0.113.9:443", &kProbeNotAddress},    {"[2001:db8::1]", &kProbeNotAddress},
      {"fe80::1%eth0", &kProbeNotAddress},       {"203.0.113.9/32", &kProbeNotAddress},
  };
  for (const auto& [content, kind] : cases) {
    auto r = probeOriginTLS({}, content, &s);
    ASSERT_FALSE(r) << content;
    EXPECT_EQ(r.error().message(), kFailed) << content;
    EXPECT_TRUE(cause(r).is(*kind)) << content << ": " << cause(r).message();
  }
  EXPECT_TRUE(dialled.empty());  // refused before a target was even chosen
  EXPECT_EQ(origin.accepted(), 0);
}

TEST_F(ProbeServer, HandshakeWithACertificateForTheAddress) {
  test::TlsServer origin(ca.issueServer("origin", {"IP:203.0.113.9", "IP:2001:db8::1"}));
  auto s = seam(origin.port());
  const std::pair<std::string_view, std::string_view> cases[] = {
      {" 203.0.113.9\t", "203.0.113.9:443"},
      {"::ffff:203.0.113.9", "203.0.113.9:443"},  // dialled, and checked, as IPv4
      {"2001:DB8::1", "[2001:db8::1]:443"},
  };
  for (const auto& [content, target] : cases) {
    dialled.clear();
    auto r = probeOriginTLS({}, content, &s);
    EXPECT_TRUE(r) << content << ": " << cause(r).message();
    EXPECT_EQ(dialled, std::vector<std::string>{std::string(target)}) << content;
  }
  EXPECT_TRUE(origin.waitAccepted(3));
  EXPECT_EQ(origin.serverNames(), 0);  // an address is never sent as a server name
}

TEST_F(ProbeServer, CertificateMustVerifyForTheAddress) {
  test::TestCa stranger(dir.path(), "stranger");
  struct Case {
    const char* what;
    test::CertFiles cert;
    std::string caFile;  // "" in the seam: the system's roots
  };
  const Case cases[] = {
      {"another address", ca.issueServer("other-ip", {"IP:203.0.113.10"}), ca.caFile()},
      {"the address as a DNS name", ca.issueServer("dns-name", {"DNS:203.0.113.9"}), ca.caFile()},
      {"loopback, not the probed address", ca.server(), ca.caFile()},
      {"an authority not trusted", stranger.issueServer("stranger-origin", {"IP:203.0.113.9"}), ca.caFile()},
      {"the system's roots only", ca.issueServer("sys", {"IP:203.0.113.9"}), ""},
  };
  for (const auto& c : cases) {
    test::TlsServer origin(c.cert);
    auto s = seam(origin.port());
    s.caFile = c.caFile;
    auto r = probeOriginTLS({}, "203.0.113.9", &s);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), kFailed);
    EXPECT_TRUE(cause(r).is(kProbeHandshake)) << c.what << ": " << cause(r).message();
  }
}

TEST_F(ProbeServer, ConnectionRefused) {
  // A port bound but not listening: held by this test, and refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  auto s = seam(ntohs(a.sin_port));
  auto r = probeOriginTLS({}, "203.0.113.9", &s);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cause(r).is(kProbeConnect)) << cause(r).message();
}

TEST_F(ProbeServer, SilentOriginRunsIntoTheLimit) {
  test::TlsServer origin(ca.issueServer("silent", {"IP:203.0.113.9"}), test::TlsServer::Mode::Silent);
  auto s = seam(origin.port());
  s.limit = 50ms;
  auto r = probeOriginTLS({}, "203.0.113.9", &s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kFailed);
  EXPECT_TRUE(cause(r).is(kProbeTimeout)) << cause(r).message();
}

TEST_F(ProbeServer, CancelAbortsAProbeInFlight) {
  test::TlsServer origin(ca.issueServer("silent", {"IP:203.0.113.9"}), test::TlsServer::Mode::Silent);
  auto s = seam(origin.port());
  s.limit = std::chrono::minutes(10);  // only the cancel can end it
  core::CancelSource src;
  std::thread canceller([&] {
    origin.waitAccepted(1);
    src.cancel();
  });
  auto r = probeOriginTLS(src.token(), "203.0.113.9", &s);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(cause(r).is(kProbeCancelled)) << cause(r).message();

  // Cancelled before it starts: no connection is attempted.
  auto again = probeOriginTLS(src.token(), "203.0.113.9", &s);
  ASSERT_FALSE(again);
  EXPECT_TRUE(cause(again).is(kProbeCancelled));
}

TEST_F(ProbeServer, SeamDialsLoopbackOnly) {
  auto s = seam(443);
  s.dialHost = "192.0.2.1";
  auto r = probeOriginTLS({}, "203.0.113.9", &s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(cause(r).is(kProbeSetup)) << cause(r).message();
}

}  // namespace
}  // namespace zonewarden::dns
