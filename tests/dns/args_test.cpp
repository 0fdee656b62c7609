#include "dns/args.hpp"

#include <gtest/gtest.h>

namespace zonewarden::dns {
namespace {

constexpr std::string_view kMalformed = "arguments: malformed";
constexpr std::string_view kEnsureRequired = "zone, type, name, content, proxied, and ttl are required";

TEST(Args, EnsureDecodesAndTrims) {
  auto in = parseEnsure(R"({"zone":" example.com ","type":"a","name":"app\u00a0","content":" 198.51.100.7 ",
                            "proxied":false,"ttl":1,"confirm":" abc ","extra":[1,2]})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Zone, "example.com");
  EXPECT_EQ(in->Type, "a");  // upper-casing is the operation's
  EXPECT_EQ(in->Name, "app");
  EXPECT_EQ(in->Content, "198.51.100.7");
  EXPECT_EQ(in->Proxied, std::optional<bool>(false));
  EXPECT_EQ(in->TTL, std::optional<std::int64_t>(1));
  EXPECT_EQ(in->Confirm, "abc");

  // Names match without regard to case; the later of repeated members wins.
  in = parseEnsure(R"({"ZONE":"z","Type":"A","name":"n","content":"c","proxied":true,"ttl":5,"TTL":300})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Zone, "z");
  EXPECT_EQ(in->TTL, std::optional<std::int64_t>(300));
}

TEST(Args, EnsureFailures) {
  const std::string base = R"("zone":"example.com","type":"A","name":"app","content":"198.51.100.7")";
  const std::pair<std::string, std::string_view> cases[] = {
      {"{" + base + R"(,"proxied":true,"ttl":"300"})", kMalformed},    // quoted number
      {"{" + base + R"(,"proxied":true,"ttl":1.5})", kMalformed},      // fraction
      {"{" + base + R"(,"proxied":true,"ttl":1.0})", kMalformed},
      {"{" + base + R"(,"proxied":true,"ttl":1e2})", kMalformed},
      {"{" + base + R"(,"proxied":true,"ttl":9223372036854775808})", kMalformed},
      {"{" + base + R"(,"proxied":"true","ttl":1})", kMalformed},       // quoted boolean
      {"{" + base + R"(,"proxied":true,"ttl":1,"zone":7})", kMalformed},
      {"{" + base + R"(,"proxied":true,"ttl":1} x)", kMalformed},
      {"[1]", kMalformed},
      {"{" + base + R"(,"ttl":1})", kEnsureRequired},                   // proxied missing
      {"{" + base + R"(,"proxied":null,"ttl":1})", kEnsureRequired},    // null is missing
      {"{" + base + R"(,"proxied":true,"ttl":1,"proxied":null})", kEnsureRequired},  // a later null takes it away
      {"{" + base + R"(,"proxied":true})", kEnsureRequired},            // ttl missing
      {"{" + base + R"(,"proxied":true,"ttl":1,"content":"  "})", kEnsureRequired},
      {R"({"zone":"example.com","type":"A","name":"app","proxied":true,"ttl":1})", kEnsureRequired},
      {"{}", kEnsureRequired},
      {"null", kEnsureRequired},
      {"{" + base + R"(,"proxied":true,"ttl":0})", "ttl must be at least 1"},
      {"{" + base + R"(,"proxied":true,"ttl":-0})", "ttl must be at least 1"},
      {"{" + base + R"(,"proxied":true,"ttl":-9223372036854775808})", "ttl must be at least 1"},
  };
  for (const auto& [args, want] : cases) {
    auto in = parseEnsure(args);
    ASSERT_FALSE(in) << args;
    EXPECT_EQ(in.error().message(), want) << args;
    EXPECT_TRUE(in.error().is(kBadArguments)) << args;
  }
  // The decoder's reason stays attached to the malformed error.
  auto in = parseEnsure("{" + base + R"(,"proxied":true,"ttl":"300"})");
  ASSERT_FALSE(in);
  ASSERT_NE(in.error().cause(), nullptr);
  EXPECT_NE(in.error().cause()->message().find("ttl"), std::string::npos);
}

TEST(Args, Dual) {
  auto in = parseDual(R"({"zone":"example.com","name":"app","a":" 198.51.100.7 ","aaaa_gap_reason":" no v6 "})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->A, "198.51.100.7");
  EXPECT_EQ(in->AAAA, "");
  EXPECT_EQ(in->Gap, "no v6");
  EXPECT_FALSE(in->Proxied);
  EXPECT_FALSE(in->TTL);

  in = parseDual(R"({"zone":"z","name":"n","a":"1","aaaa":"2001:db8::1","proxied":true,"ttl":60})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Proxied, std::optional<bool>(true));
  EXPECT_EQ(in->TTL, std::optional<std::int64_t>(60));

  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"zone":"z","name":"n","a":"1","ttl":"60"})", kMalformed},
      {R"({"zone":"z","name":"n","a":"1","proxied":1})", kMalformed},
      {R"({"zone":"z","name":"n","a":" "})", "zone, name, and a are required"},
      {R"({"zone":"z","a":"1"})", "zone, name, and a are required"},
      {R"({"zone":"z","name":"n","a":"1","ttl":0})", "ttl must be at least 1"},
  };
  for (const auto& [args, want] : cases) {
    auto r = parseDual(args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), want) << args;
  }
  // Neither aaaa nor a gap reason is the tool's check, made after parsing.
  EXPECT_TRUE(parseDual(R"({"zone":"z","name":"n","a":"1"})"));
}

TEST(Args, Proxied) {
  auto in = parseProxied(R"({"zone":"Example.COM.","name":"APP","proxied":false,"confirm":" d "})");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->Zone, "example.com");
  EXPECT_EQ(in->Name, "app.example.com");
  EXPECT_EQ(in->Proxied, std::optional<bool>(false));
  EXPECT_EQ(in->Confirm, "d");

  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"zone":"z","name":"n","proxied":"true"})", kMalformed},
      {R"({"zone":"z","name":"n"})", "zone, name, and proxied are required"},
      {R"({"zone":" . ","name":"n","proxied":true})", "zone, name, and proxied are required"},
      {R"({"zone":"z","name":" ","proxied":true})", "zone, name, and proxied are required"},
      {R"({"zone":"z","name":"n","proxied":null})", "zone, name, and proxied are required"},
  };
  for (const auto& [args, want] : cases) {
    auto r = parseProxied(args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().message(), want) << args;
  }
  // set_proxied has no "ttl": a ttl of any type is ignored.
  EXPECT_TRUE(parseProxied(R"({"zone":"z","name":"n","proxied":true,"ttl":"x"})"));
}

}  // namespace
}  // namespace zonewarden::dns
