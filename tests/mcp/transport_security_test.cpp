#include "mcp/transport_security.hpp"

#include <gtest/gtest.h>

#include "mcp/server.hpp"
#include "support/tempdir.hpp"
#include "support/test_ca.hpp"

namespace zonewarden::mcp {
namespace {

constexpr std::string_view kLong =
    "mcp: refusing to listen on %s without TLS.\n"
    "  This address is reachable from the network, and authentication is a bearer\n"
    "  token sent in a header -- without TLS every request puts that credential on\n"
    "  the wire in cleartext, and these agents can act on the host.\n"
    "  Either bind a loopback address (127.0.0.1:PORT), or set the certificate and\n"
    "  key so the listener is HTTPS. There is deliberately no option to do neither.";

std::string refusal(std::string_view addr) {
  std::string out(kLong);
  out.replace(out.find("%s"), 2, addr);
  return out;
}

std::string check(std::string_view addr, std::string_view cert = "", std::string_view key = "") {
  auto s = NewServer(std::string(addr), "", nullptr, nullptr);
  s->TLSCertFile = cert;
  s->TLSKeyFile = key;
  auto st = requireTLSOffLoopback(*s);
  return st ? "" : st.error().message();
}

TEST(RequireTLSOffLoopback, PlainHttpOnlyOnLoopback) {
  for (const char* addr : {"127.0.0.1:8080", "127.0.0.2:1", "[::1]:8080", "localhost:1", "LOCALHOST:1",
                           "localhost.localdomain:1", "api.localhost:1", "[::ffff:127.0.0.1]:1"}) {
    EXPECT_EQ(check(addr), "") << addr;
  }
  for (const char* addr : {"0.0.0.0:8080", "[::]:8080", ":8080", "192.168.1.5:8080", "example.com:443",
                           "localhost.example:1", "[::2]:1"}) {
    EXPECT_EQ(check(addr), refusal(addr)) << addr;
  }
}

TEST(RequireTLSOffLoopback, CertificateAndKeyRules) {
  const std::string both = "mcp: listening on 10.0.0.1:443 needs BOTH a certificate and a key; only one was given";
  struct Case {
    const char* addr;
    const char* cert;
    const char* key;
    std::string want;
  } cases[] = {
      {"10.0.0.1:443", "c.pem", "k.pem", ""},
      {"not an address", "c.pem", "k.pem", ""},  // both set: the address is not looked at
      {"10.0.0.1:443", "c.pem", "", both},
      {"10.0.0.1:443", "", "k.pem", both},
      {"127.0.0.1:443", "c.pem", "", ""},
      {"127.0.0.1:443", "", "k.pem", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.addr) + c.cert + c.key);
    EXPECT_EQ(check(c.addr, c.cert, c.key), c.want);
  }
  auto s = NewServer("8080", "", nullptr, nullptr);
  auto st = requireTLSOffLoopback(*s);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mcp: cannot parse listen address \"8080\": address 8080: missing port in address");
  EXPECT_NE(st.error().cause(), nullptr);
}

TEST(IsLoopbackAddr, Edges) {
  EXPECT_TRUE(isLoopbackAddr(" [127.0.0.1] "));
  EXPECT_TRUE(isLoopbackAddr("::1"));
  EXPECT_FALSE(isLoopbackAddr(""));
  EXPECT_FALSE(isLoopbackAddr("[]"));
  EXPECT_FALSE(isLoopbackAddr("0.0.0.0"));
  EXPECT_FALSE(isLoopbackAddr("127.0.0.1.example"));
  EXPECT_FALSE(isLoopbackAddr("fe80::1%lo"));
}

TEST(ClientCAPool, ReadsCertificatesOnly) {
  test::TempDir dir;
  test::TestCa ca(dir.path());
  const std::string missing = dir.path("missing.pem");
  auto none = clientCAPool(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "mcp: client CA " + missing + ": open " + missing + ": no such file or directory");
  EXPECT_NE(none.error().cause(), nullptr);

  auto empty = dir.writeFile("empty.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
  auto noCerts = clientCAPool(empty);
  ASSERT_FALSE(noCerts);
  EXPECT_EQ(noCerts.error().message(), "mcp: client CA " + empty + " contains no PEM certificates");

  // Other blocks around a certificate are skipped.
  auto mixed = dir.writeFile("mixed.pem", dir.read(ca.server().key) + dir.read(ca.caFile()));
  auto pool = clientCAPool(mixed);
  ASSERT_TRUE(pool) << pool.error().message();
  EXPECT_EQ(pool->size(), 1u);
}

// Whoever may write the authority file decides who may connect: it is
// judged as the file a link leads to, as the one actually read.
TEST(ClientCAPool, RefusesALooseOrOddFile) {
  test::TempDir dir;
  test::TestCa ca(dir.path());
  const std::string pem = dir.read(ca.caFile());
  auto loose = dir.writeFile("loose.pem", pem, 0664);
  auto throughLink = dir.symlink(loose, "link.pem");
  auto worldWritable = dir.writeFile("world.pem", pem, 0646);
  auto aDir = dir.mkdir("adir.pem", 0755);
  struct Case {
    std::string file, want;
  };
  const Case cases[] = {
      {loose, "mcp: client CA " + loose + " is group- or world-writable (mode 664); refusing"},
      {throughLink, "mcp: client CA " + throughLink + " is group- or world-writable (mode 664); refusing"},
      {worldWritable, "mcp: client CA " + worldWritable + " is group- or world-writable (mode 646); refusing"},
      {aDir, "mcp: client CA " + aDir + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto got = clientCAPool(c.file);
    ASSERT_FALSE(got) << c.file;
    EXPECT_EQ(got.error().message(), c.want);
  }
  dir.chmod("loose.pem", 0444);
  auto ok = clientCAPool(throughLink);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->size(), 1u);
}

TEST(TlsConfig, OnlyWithAClientCAFile) {
  test::TempDir dir;
  test::TestCa ca(dir.path());
  auto s = NewServer("127.0.0.1:0", "", nullptr, nullptr);
  auto off = tlsConfig(*s);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->has_value());

  s->ClientCAFile = ca.caFile();
  s->TLSCertFile = ca.server().cert;
  auto noKey = tlsConfig(*s);
  ASSERT_FALSE(noKey);
  EXPECT_EQ(noKey.error().message(),
            "mcp: clientCAFile is set but tlsCert/tlsKey are not.\n"
            "  Client certificates are presented during a TLS handshake, so requiring\n"
            "  them without serving TLS would silently verify nothing.");

  s->TLSKeyFile = ca.server().key;
  auto on = tlsConfig(*s);
  ASSERT_TRUE(on) << on.error().message();
  ASSERT_TRUE(on->has_value());
  EXPECT_EQ((*on)->clientCAs.size(), 1u);

  // Blanks are a file name here, not "no file".
  s->ClientCAFile = "  ";
  auto blank = tlsConfig(*s);
  ASSERT_FALSE(blank);
  EXPECT_TRUE(blank.error().message().starts_with("mcp: client CA   : open   : ")) << blank.error().message();
}

}  // namespace
}  // namespace zonewarden::mcp
