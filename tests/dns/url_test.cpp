#include <gtest/gtest.h>

#include "dns/url.hpp"

namespace zonewarden::dns {
namespace {

constexpr std::string_view kNotURL = "cloudflare api_base must be an http or https URL";
constexpr std::string_view kOffLoopback = "cloudflare api_base must be https off loopback";

TEST(Endpoint, BaseChecksAndURLForm) {
  struct Case {
    std::string_view base;
    std::string_view want;  // the URL, or the error text
    std::string_view path = "/zones";
    Query query = {};
  };
  const Case cases[] = {
      {"http://localhost:8080/client/v4", "http://localhost:8080/client/v4/zones"},
      {"http://127.0.0.1/v4", "http://127.0.0.1/v4/zones"},
      {"http://[::1]:9000/v4", "http://[::1]:9000/v4/zones"},
      {"http://127.0.0.2/client/v4", kOffLoopback},
      {"http://LOCALHOST/client/v4", kOffLoopback},
      {"http://[::2]/v4", kOffLoopback},
      // An address literal must not end the host early.
      {"http://127.0.0.1.evil.example/client/v4", kOffLoopback},
      {"http://localhost.evil.example/v4", kOffLoopback},
      {"https://127.0.0.1.evil.example/v4", "https://127.0.0.1.evil.example/v4/zones"},
      {"https://user:pw@host.example/v4", kNotURL},
      {"https://user@host.example/v4", kNotURL},
      {"http://user@127.0.0.1/v4", kNotURL},
      {"ftp://host.example/v4", kNotURL},
      {"https:///v4", kNotURL},
      {"host.example/v4", kNotURL},
      {"", kNotURL},
      {"https://host example/v4", kNotURL},
      {"http://127.0.0.1:80x/v4", kNotURL},
      // Scheme letter case does not matter; the URL carries it in lower case.
      {"HTTPS://Host.Example/client/v4", "https://Host.Example/client/v4/zones"},
      {"HTTP://localhost/v4", "http://localhost/v4/zones"},
      // Trailing slashes, the base's query and fragment go.
      {"https://host.example/client/v4///?x=1#frag", "https://host.example/client/v4/zones"},
      {"https://host.example", "https://host.example/zones", "zones"},
      {"https://host.example/v4/", "https://host.example/v4/", ""},
      {"https://host.example:8443/v4?x=1", "https://host.example:8443/v4/zones?page=2&per_page=50", "/zones",
       {{"per_page", "50"}, {"page", "2"}}},
      {"https://h.example/v4", "https://h.example/v4/zones/z/dns_records?name=app.example.com&per_page=100&type=A",
       "/zones/z/dns_records", {{"type", "A"}, {"name", "app.example.com"}, {"per_page", "100"}}},
      {"https://h.example/v4", "https://h.example/v4/x?name=a+b%26c%3Dd%2F%C3%A9", "/x", {{"name", "a b&c=d/é"}}},
  };
  for (const auto& c : cases) {
    auto got = endpoint(c.base, c.path, c.query);
    EXPECT_EQ(got ? *got : got.error().message(), c.want) << c.base;
  }
}

TEST(Endpoint, RecordPathsEscapeEachIdentifierOnce) {
  EXPECT_EQ(dnsRecordsPath("023e105f4ecef8ad9ca31a8372d0c353"), "/zones/023e105f4ecef8ad9ca31a8372d0c353/dns_records");
  EXPECT_EQ(dnsRecordsPath("z", "r1"), "/zones/z/dns_records/r1");
  EXPECT_EQ(dnsRecordsPath("a/b c", "%41?#"), "/zones/a%2Fb%20c/dns_records/%2541%3F%23");
  EXPECT_EQ(dnsRecordsPath("a:b@c=d", "x;y,z"), "/zones/a:b@c=d/dns_records/x%3By%2Cz");
  // An identifier can never climb out of its place in the path.
  EXPECT_EQ(dnsRecordsPath("..", "."), "/zones/%2E%2E/dns_records/%2E");
  EXPECT_EQ(dnsRecordsPath("a..b"), "/zones/a..b/dns_records");
}

}  // namespace
}  // namespace zonewarden::dns
