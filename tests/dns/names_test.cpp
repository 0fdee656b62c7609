#include "dns/names.hpp"

#include <gtest/gtest.h>

namespace zonewarden::dns {
namespace {

TEST(Names, CanonHost) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Example.COM.", "example.com"},
      {"a..", "a."},  // only one dot goes
      {" \t app.example.com\n", "app.example.com"},
      {"\u00a0Example.com\u2003", "example.com"},  // Unicode white space is trimmed
      {".", ""},
      {"", ""},
      {"\u00c9xample.com", "\u00c9xample.com"},  // only ASCII letters are lowered
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(canonHost(in), want) << in;
}

TEST(Names, CanonRecordName) {
  struct Case {
    std::string_view zone, name, want;
  };
  const Case cases[] = {
      {"example.com", "app", "app.example.com"},
      {"example.com", "APP", "app.example.com"},
      {"example.com", "app.example.com", "app.example.com"},
      {"example.com", " app.Example.COM. ", "app.example.com"},
      {"Example.COM.", "app", "app.example.com"},
      {"example.com", "example.com", "example.com"},  // the apex
      {"example.com", "Example.com.", "example.com"},
      {"example.com", "a.b", "a.b"},  // dotted and outside the zone: left alone
      {"example.com", "badexample.com", "badexample.com"},  // a suffix is not a subdomain
      {"example.com", "@", "@.example.com"},
      {"example.com", "deep.app.example.com", "deep.app.example.com"},
      {"", "App.", "app"},
      {"example.com", "", ""},
      {"example.com", "app.", "app.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(canonRecordName(c.zone, c.name), c.want) << c.zone << " / " << c.name;
}

}  // namespace
}  // namespace zonewarden::dns
