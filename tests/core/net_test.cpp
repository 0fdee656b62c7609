/*
 * Checks the address helpers against tables of inputs and expected outputs. parseIp accepts only
 * strict dotted-quad IPv4 and IPv6 text, and toString prints the canonical form, showing
 * IPv4-mapped addresses as IPv4. The classification predicates, inPrefix, splitHostPort and
 * joinHostPort are checked case by case, and each split failure must carry kAddrError.
 * urlAuthority takes scheme, host and port from a URL, refuses user info, bracket misuse, bad
 * ports and stray characters, and treats an address literal followed by more characters as a name.
 */
#include "core/net.hpp"

#include <gtest/gtest.h>

namespace zonewarden::core::net {
namespace {

TEST(Net, ParseIp) {
  struct Case {
    std::string_view in;
    std::string_view canon;  // empty: not an address
    bool is4;
  };
  // Only plain four-part decimal IPv4 is accepted: leading zeros, hex, a single integer, a prefix
  // length, surrounding spaces, brackets and zone suffixes are all refused, and parsing covers the
  // whole view, not text up to a NUL. In IPv6 output the longest run of zero groups becomes '::',
  // and a single zero group is never replaced.
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"255.255.255.255", "255.255.255.255", true},
      {"0.0.0.0", "0.0.0.0", true},
      {"::1", "::1", false},
      {"::", "::", false},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", false},  // first of two equal runs
      {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1", false},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", false},  // a single zero group stays
      {"::ffff:192.0.2.1", "192.0.2.1", false},                   // mapped: printed as IPv4
      {"::FFFF:c000:0201", "192.0.2.1", false},
      {"64:ff9b::192.0.2.1", "64:ff9b::c000:201", false},
      {"", "", false},
      {"1.2.3", "", false},
      {"1.2.3.4.5", "", false},
      {"256.1.1.1", "", false},
      {"01.2.3.4", "", false},
      {"1.2.3.04", "", false},
      {"1..2.3", "", false},
      {" 1.2.3.4", "", false},
      {"1.2.3.4 ", "", false},
      {"0x7f.0.0.1", "", false},
      {"2130706433", "", false},
      {"1.2.3.4/8", "", false},
      {"[::1]", "", false},
      {"fe80::1%eth0", "", false},
      {"fe80::1%1", "", false},
      {std::string_view("::1\0.2", 6), "", false},  // not read up to the NUL
      {"1:2:3:4:5:6:7:8:9", "", false},
      {":::1", "", false},
      {"12345::1", "", false},
      {"localhost", "", false},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.in);
    if (c.canon.empty()) {
      EXPECT_FALSE(ip) << c.in;
      continue;
    }
    ASSERT_TRUE(ip) << c.in;
    EXPECT_EQ(ip->toString(), c.canon) << c.in;
    EXPECT_EQ(ip->is4(), c.is4) << c.in;
  }
  // A mapped address reports is4In6 and unmaps to the plain IPv4 value, while is4() on it stays
  // false, as in the table.
  auto mapped = parseIp("::ffff:10.1.2.3");
  ASSERT_TRUE(mapped);
  EXPECT_TRUE(mapped->is4In6());
  EXPECT_EQ(mapped->unmap(), IpAddr::v4(10, 1, 2, 3));
}

TEST(Net, Classify) {
  // U unspecified, L loopback, P private, K link-local unicast,
  // C link-local multicast, M multicast, G global unicast.
  struct Case {
    std::string_view ip, flags;
  };
  // Mapped addresses are classified as their IPv4 form, the all-ones broadcast address gets no
  // flag at all, and private addresses also count as global unicast while multicast and link-local
  // ones do not.
  const Case cases[] = {
      {"0.0.0.0", "U"},
      {"::", "U"},
      {"127.0.0.1", "L"},
      {"127.255.255.254", "L"},
      {"::1", "L"},
      {"::ffff:127.0.0.2", "L"},
      {"::2", "G"},
      {"10.0.0.1", "PG"},
      {"172.16.0.1", "PG"},
      {"172.31.255.255", "PG"},
      {"172.32.0.1", "G"},
      {"172.15.255.255", "G"},
      {"192.168.1.5", "PG"},
      {"::ffff:192.168.1.5", "PG"},
      {"fc00::1", "PG"},
      {"fdff::1", "PG"},
      {"fe00::1", "G"},
      {"169.254.1.1", "K"},
      {"fe80::1", "K"},
      {"febf::1", "K"},
      {"fec0::1", "G"},
      {"224.0.0.1", "CM"},
      {"239.1.1.1", "M"},
      {"ff02::1", "CM"},
      {"ff05::1", "M"},
      {"255.255.255.255", ""},
      {"8.8.8.8", "G"},
      {"100.64.0.1", "G"},
      {"0.1.2.3", "G"},
      {"2001:db8::1", "G"},
  };
  for (const auto& c : cases) {
    auto ip = parseIp(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    std::string got;
    if (ip->isUnspecified()) got += 'U';
    if (ip->isLoopback()) got += 'L';
    if (ip->isPrivate()) got += 'P';
    if (ip->isLinkLocalUnicast()) got += 'K';
    if (ip->isLinkLocalMulticast()) got += 'C';
    if (ip->isMulticast()) got += 'M';
    if (ip->isGlobalUnicast()) got += 'G';
    EXPECT_EQ(got, c.flags) << c.ip;
  }
}

TEST(Net, InPrefix) {
  auto ip = [](std::string_view s) { return *parseIp(s); };
  EXPECT_TRUE(ip("64:ff9b::c000:201").inPrefix(ip("64:ff9b::"), 96));
  EXPECT_FALSE(ip("64:ff9b:0:0:0:1::").inPrefix(ip("64:ff9b::"), 96));
  EXPECT_TRUE(ip("64:ff9b:1:abcd::1").inPrefix(ip("64:ff9b:1::"), 48));
  EXPECT_TRUE(ip("100.127.255.255").inPrefix(ip("100.64.0.0"), 10));
  EXPECT_FALSE(ip("100.128.0.0").inPrefix(ip("100.64.0.0"), 10));
  EXPECT_TRUE(ip("::ffff:10.9.8.7").inPrefix(ip("10.0.0.0"), 8));
  // A mapped address matches an IPv4 prefix, but a plain IPv4 address never matches an IPv6 one;
  // length 0 matches any address of the family, and a length past 32 for IPv4 matches nothing.
  EXPECT_FALSE(ip("10.0.0.1").inPrefix(ip("::a00:0"), 104));  // families differ
  EXPECT_TRUE(ip("1.2.3.4").inPrefix(ip("9.9.9.9"), 0));
  EXPECT_FALSE(ip("1.2.3.4").inPrefix(ip("1.2.3.4"), 33));
}

TEST(Net, SplitHostPort) {
  struct Case {
    std::string_view in, host, port, err;
  };
  // Brackets are needed for a host with colons, may hold a zone, and must close right before the
  // port colon; an empty host or port is allowed, and every error message except the one for empty
  // input starts with the input itself.
  const Case cases[] = {
      {"127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:80", "fe80::1%eth0", "80", ""},
      {":8080", "", "8080", ""},
      {"localhost:", "localhost", "", ""},
      {"[]:1", "", "1", ""},
      {"host:http", "host", "http", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"", "", "", "missing port in address"},
      {"::1:443", "", "", "address ::1:443: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1]x:1", "", "", "address [::1]x:1: missing port in address"},
      {"[::1]:1:2", "", "", "address [::1]:1:2: too many colons in address"},
      {"[::1:443", "", "", "address [::1:443: missing ']' in address"},
      {"a[b:1", "", "", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "", "", "address a]b:1: unexpected ']' in address"},
      {"[a[b]:1", "", "", "address [a[b]:1: unexpected '[' in address"},
      {"[ab]:]1", "", "", "address [ab]:]1: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(r.error().is(kAddrError));
      continue;
    }
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(r->host, c.host) << c.in;
    EXPECT_EQ(r->port, c.port) << c.in;
  }
}

TEST(Net, JoinHostPortRoundTrips) {
  EXPECT_EQ(joinHostPort("127.0.0.1", "443"), "127.0.0.1:443");
  EXPECT_EQ(joinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
  EXPECT_EQ(joinHostPort("", "80"), ":80");
  // joinHostPort brackets any host with a colon, so each host here, the zoned one and the empty
  // one included, splits back unchanged.
  for (std::string_view host : {"example.com", "::1", "fe80::1%lo0", ""}) {
    auto back = splitHostPort(joinHostPort(host, "8443"));
    ASSERT_TRUE(back) << host;
    EXPECT_EQ(back->host, host);
    EXPECT_EQ(back->port, "8443");
  }
}

// The host is everything of the authority up to ':', '/', '?', '#' or the
// end: an address literal followed by more name is a name, never that address.
TEST(Net, UrlAuthority) {
  struct Case {
    std::string_view url;
    std::string_view scheme, host, port;  // host empty: refused
  };
  // The scheme is lower-cased but the host keeps its case and percent escapes are not decoded; an
  // empty port means none, even after a bare colon. Refused: any '@', a port that is not all
  // digits or is above 65535, a second colon, backslash, space, a bad percent escape, bracketed
  // IPv4, text after a closing bracket, an empty host, and input with no scheme or one starting
  // with a digit.
  const Case cases[] = {
      {"http://127.0.0.1:8080/x", "http", "127.0.0.1", "8080"},
      {"HTTPS://Api.Example/client/v4", "https", "Api.Example", ""},
      {"http://[::1]:9/", "http", "::1", "9"},
      {"http://[::1]", "http", "::1", ""},
      {"http://localhost?q#f", "http", "localhost", ""},
      {"http://localhost#f", "http", "localhost", ""},
      {"http://host:", "http", "host", ""},
      {"chrome-extension://abc", "chrome-extension", "abc", ""},
      {"http://127.0.0.1.evil.example", "http", "127.0.0.1.evil.example", ""},
      {"http://127.0.0.1evil.example/v4", "http", "127.0.0.1evil.example", ""},
      {"http://127.0.0.1%2eevil", "http", "127.0.0.1%2eevil", ""},
      // refused
      {"http://[::1].evil.example", "", "", ""},
      {"http://[::1]evil", "", "", ""},
      {"http://[127.0.0.1]", "", "", ""},
      {"http://[::1", "", "", ""},
      {"http://127.0.0.1@evil.example", "", "", ""},
      {"http://user:pw@127.0.0.1/", "", "", ""},
      {"http://127.0.0.1:80x", "", "", ""},
      {"http://127.0.0.1:65536", "", "", ""},
      {"http://127.0.0.1:1:2", "", "", ""},
      {"http://127.0.0.1\\.evil.example", "", "", ""},
      {"http://a b", "", "", ""},
      {"http://%zz", "", "", ""},
      {"http://", "", "", ""},
      {"http:///path", "", "", ""},
      {"127.0.0.1:80", "", "", ""},
      {"//127.0.0.1", "", "", ""},
      {"null", "", "", ""},
      {"1http://x", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto got = urlAuthority(c.url);
    if (c.host.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().is(kAddrError));
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->scheme, c.scheme);
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
  }
}

}  // namespace
}  // namespace zonewarden::core::net
