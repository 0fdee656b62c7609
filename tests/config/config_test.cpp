/*
 * Exercises the config loader in the order it works: Load checks the file itself (empty path,
 * symlink, file type, group or world write bits), then decode turns the JSON text into a Config,
 * then Validate applies the required-field and cross-field rules. Errors from the file checks and
 * from decoding carry the path, but validation errors do not. decode is also tested on its own for
 * key case folding, duplicate keys, nulls and type errors. RuntimePath is tested for how it joins
 * state_dir.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include "support/tempdir.hpp"

namespace zonewarden::config {
namespace {

// Every section is filled in. The last section holds an integer list that no test reads, so it
// only has to decode without error.
constexpr const char* kValid = R"({
  "listen": {"mcp_http": "127.0.0.1:8787", "tls_cert": "/c.pem", "tls_key": "/k.pem", "client_ca": "/ca.pem"},
  "tokens": {"read_dir": "/t/read", "write_dir": "/t/write", "admin_dir": "/t/admin"},
  "state_dir": "/var/db/zonewarden",
  "bus": {"mcp_http": "127.0.0.1:9000", "token_file": "/t/bus", "tls_ca": "/ca.pem"},
  "cloudflare": {"api_token_file": "/cf", "zones": [1, 2]}
})";

// Required keys only, in one line, for building variants.
constexpr const char* kMinimal =
    R"({"listen":{"mcp_http":"a"},"tokens":{"read_dir":"r","write_dir":"w","admin_dir":"d"},"state_dir":"s")";

// Closes kMinimal after appending extra, which must start with a comma to add keys. With an empty
// extra it yields the smallest text that passes Validate.
std::string minimalWith(std::string_view extra) { return std::string(kMinimal) + std::string(extra) + "}"; }

// Checks every string field, plus RuntimePath, which joins state_dir with runtime.json.
TEST(Load, ReadsEveryField) {
  test::TempDir dir;
  auto c = Load(dir.writeFile("config.json", kValid, 0600));
  // ASSERT, so a failed load stops before c is dereferenced below.
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Listen.MCPHTTP, "127.0.0.1:8787");
  EXPECT_EQ(c->Listen.TLSCert, "/c.pem");
  EXPECT_EQ(c->Listen.TLSKey, "/k.pem");
  EXPECT_EQ(c->Listen.ClientCA, "/ca.pem");
  EXPECT_EQ(c->Tokens.ReadDir, "/t/read");
  EXPECT_EQ(c->Tokens.WriteDir, "/t/write");
  EXPECT_EQ(c->Tokens.AdminDir, "/t/admin");
  EXPECT_EQ(c->StateDir, "/var/db/zonewarden");
  EXPECT_EQ(c->Bus.MCPHTTP, "127.0.0.1:9000");
  EXPECT_EQ(c->Bus.TokenFile, "/t/bus");
  EXPECT_EQ(c->Bus.TLSCA, "/ca.pem");
  EXPECT_EQ(c->RuntimePath(), "/var/db/zonewarden/runtime.json");
}

// Modes with no group or world write bit load, read-only 0400 included. Any such bit is refused,
// and the permission bits appear in octal without the file-type bits: 0660 reads "mode 660". A
// symlink is refused even when its target would load, so the check looks at the link itself.
// Directories and FIFOs are refused as not regular files.
TEST(Load, FileChecks) {
  test::TempDir dir;
  const std::string file = dir.path("config.json");
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the path to load
    std::string want;                   // "" = loads
  };
  // Expected messages are built from dir.path so they match the full paths the loader reports.
  const Case cases[] = {
      {"0640 loads", [&] { return dir.writeFile(file, kValid, 0640); }, ""},
      {"0644 loads", [&] { return dir.writeFile(file, kValid, 0644); }, ""},
      {"0400 loads", [&] { return dir.writeFile(file, kValid, 0400); }, ""},
      {"0660", [&] { return dir.writeFile(file, kValid, 0660); },
       "config " + file + " is group- or world-writable (mode 660); refusing"},
      {"0602", [&] { return dir.writeFile(file, kValid, 0602); },
       "config " + file + " is group- or world-writable (mode 602); refusing"},
      {"0777", [&] { return dir.writeFile(file, kValid, 0777); },
       "config " + file + " is group- or world-writable (mode 777); refusing"},
      {"symlink to a good file",
       [&] {
         // The target alone has a loadable mode, so only the link itself can cause the refusal.
         dir.writeFile("target.json", kValid, 0600);
         return dir.symlink(dir.path("target.json"), "link.json");
       },
       "config " + dir.path("link.json") + " is a symlink; refusing"},
      {"directory", [&] { return dir.mkdir("adir", 0700); }, "config " + dir.path("adir") + " is not a regular file"},
      {"fifo",
       [&] {
         std::string p = dir.path("fifo");
         // EXPECT rather than ASSERT, since ASSERT's bare return does not compile in a lambda that
         // returns a string.
         EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
         return p;
       },
       "config " + dir.path("fifo") + " is not a regular file"},
      {"empty path", [] { return std::string(); }, "config path is empty"},
  };
  // make runs inside the loop, so each case sets up its file just before it is loaded.
  for (const auto& c : cases) {
    auto got = Load(c.make());
    if (c.want.empty()) {
      // got.error() is only evaluated when the expectation fails, because the streamed operands
      // run only on failure.
      EXPECT_TRUE(got) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    }
  }
}

// A missing file keeps errno ENOENT, and the system's own text follows the "config <path>: "
// prefix.
TEST(Load, MissingFileKeepsTheSystemError) {
  test::TempDir dir;
  const std::string file = dir.path("nope.json");
  auto got = Load(file);
  ASSERT_FALSE(got);
  // rfind(prefix, 0) == 0 is a starts-with test: it only looks for a match at position zero.
  EXPECT_EQ(got.error().message().rfind("config " + file + ": ", 0), 0u) << got.error().message();
  EXPECT_NE(got.error().message().find("no such file or directory"), std::string::npos);
  EXPECT_EQ(got.error().sysErrno(), ENOENT);
}

// Empty or blank text, data after a complete object, a wrong type for a field or a section, a
// non-object top level and a truncated object all fail in decoding. Each message is the path
// prefix followed by a non-empty reason.
TEST(Load, DecodingFailuresNameThePath) {
  test::TempDir dir;
  const std::string file = dir.path("config.json");
  const std::string prefix = "config " + file + ": ";
  for (std::string text : {
           std::string(""),
           std::string("   \n"),
           minimalWith("") + " {}",
           minimalWith("") + "x",
           std::string(R"({"state_dir": 5})"),
           std::string(R"({"listen": "127.0.0.1:8787"})"),
           std::string(R"({"tokens": ["a"]})"),
           std::string(R"({"bus": {"tls_ca": true}})"),
           std::string("[]"),
           std::string("\"config\""),
           std::string("{\"state_dir\":\"a\""),
       }) {
    // Mode 0600, so the file checks pass and only decoding can fail.
    dir.writeFile(file, text, 0600);
    auto got = Load(file);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message().rfind(prefix, 0), 0u) << text << " -> " << got.error().message();
    // Longer than the prefix: a reason must follow it.
    EXPECT_GT(got.error().message().size(), prefix.size()) << text;
  }
}

// Text that decodes but breaks a rule gives Validate's message with no path prefix. The first
// failed rule, listen.mcp_http, is the one reported.
TEST(Load, ValidationMessageHasNoPath) {
  test::TempDir dir;
  auto got = Load(dir.writeFile("c.json", R"({"tokens":{"admin_dir":"x"}})", 0600));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "listen.mcp_http is required");
}

// decode runs without any file checks. Keys match regardless of case. A later duplicate key
// overwrites an earlier one. A repeated section merges into the earlier one rather than replacing
// it. Null leaves whatever value is already there.
TEST(Decode, KeysAndValues) {
  struct Case {
    std::string name, text;
    std::function<void(const Config&)> check;
  };
  const Case cases[] = {
      {"keys without regard to case",
       R"({"LISTEN":{"MCP_Http":"a"},"Tokens":{"Admin_Dir":"d"},"State_Dir":"s"})",
       [](const Config& c) {
         EXPECT_EQ(c.Listen.MCPHTTP, "a");
         EXPECT_EQ(c.Tokens.AdminDir, "d");
         EXPECT_EQ(c.StateDir, "s");
       }},
      {"later duplicate wins, exact or folded",
       R"({"state_dir":"one","STATE_DIR":"two","tokens":{"read_dir":"r1","read_dir":"r2"}})",
       [](const Config& c) {
         EXPECT_EQ(c.StateDir, "two");
         EXPECT_EQ(c.Tokens.ReadDir, "r2");
       }},
      {"a repeated section updates the members it names",
       R"({"listen":{"mcp_http":"a","tls_cert":"c"},"listen":{"mcp_http":"b"}})",
       [](const Config& c) {
         // mcp_http comes from the second listen section, while tls_cert survives from the first.
         EXPECT_EQ(c.Listen.MCPHTTP, "b");
         EXPECT_EQ(c.Listen.TLSCert, "c");
       }},
      {"null leaves fields and sections empty",
       R"({"state_dir":null,"listen":null,"tokens":{"read_dir":null},"bus":{"mcp_http":null}})",
       [](const Config& c) {
         // Null for a whole section, or for one field, leaves the defaults: empty strings.
         EXPECT_EQ(c.StateDir, "");
         EXPECT_EQ(c.Listen.MCPHTTP, "");
         EXPECT_EQ(c.Tokens.ReadDir, "");
       }},
      {"null after a value leaves the value",
       R"({"state_dir":"s","state_dir":null})", [](const Config& c) { EXPECT_EQ(c.StateDir, "s"); }},
      {"unknown keys at every level are ignored",
       R"({"cloudflare":{"x":1},"extra":[null],"listen":{"port":8787,"mcp_http":"a"}})",
       [](const Config& c) { EXPECT_EQ(c.Listen.MCPHTTP, "a"); }},
      {"values are not trimmed", R"({"state_dir":" \t"})", [](const Config& c) { EXPECT_EQ(c.StateDir, " \t"); }},
      {"a top-level null decodes nothing", "null", [](const Config& c) { EXPECT_EQ(c.StateDir, ""); }},
      {"the audit section, keys without regard to case",
       R"({"Audit":{"TRAIL":"/t","Key_File":"/k","arguments_for":["a"],"Arguments_For":["b",null,"c"]}})",
       [](const Config& c) {
         EXPECT_EQ(c.Audit.Trail, "/t");
         EXPECT_EQ(c.Audit.KeyFile, "/k");
         // Only the later, case-folded key's list survives, and its null element becomes an empty
         // string.
         EXPECT_EQ(c.Audit.ArgumentsFor, (std::vector<std::string>{"b", "", "c"}));
       }},
      {"no audit section", R"({"state_dir":"s"})",
       [](const Config& c) {
         EXPECT_EQ(c.Audit.Trail, "");
         EXPECT_TRUE(c.Audit.ArgumentsFor.empty());
       }},
      {"null keeps the list", R"({"audit":{"arguments_for":["a"]},"audit":{"arguments_for":null}})",
       [](const Config& c) { EXPECT_EQ(c.Audit.ArgumentsFor, std::vector<std::string>{"a"}); }},
  };
  for (const auto& c : cases) {
    auto got = decode(c.text);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // SCOPED_TRACE comes after the ASSERT so that failures inside check name their case.
    SCOPED_TRACE(c.name);
    c.check(*got);
  }
}

// Type errors name the dotted field path and the expected type. A list is reported as []string,
// and one of its elements as string.
TEST(Decode, AuditSectionTypes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"audit":"on"})", "json: cannot unmarshal string into field audit of type object"},
      {R"({"audit":{"trail":1}})", "json: cannot unmarshal number into field audit.trail of type string"},
      {R"({"audit":{"arguments_for":"dns.zones"}})",
       "json: cannot unmarshal string into field audit.arguments_for of type []string"},
      {R"({"audit":{"arguments_for":["a",{}]}})",
       "json: cannot unmarshal object into field audit.arguments_for of type string"},
  };
  for (const auto& [text, want] : cases) {
    auto got = decode(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), want) << text;
  }
}

// The four limits decode as numbers, and a document without the section leaves them at 0.
TEST(Decode, LimitsSection) {
  auto cfg = decode(
      R"({"limits":{"calls_per_agent":8,"body_bytes_per_agent":1024,"body_bytes_total":4096,)"
      R"("unsent_bytes_per_connection":65536}})");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->Limits.CallsPerAgent, 8);
  EXPECT_EQ(cfg->Limits.BodyBytesPerAgent, 1024);
  EXPECT_EQ(cfg->Limits.BodyBytesTotal, 4096);
  EXPECT_EQ(cfg->Limits.UnsentBytesPerConnection, 65536);
  // The result is dereferenced without a check, so this line relies on "{}" decoding.
  EXPECT_EQ(decode("{}")->Limits.CallsPerAgent, 0);  // absent: the default
}

// Each case decodes cleanly, then Validate reports the first rule it breaks. The order is
// listen.mcp_http, tokens.admin_dir, tokens.read_dir, tokens.write_dir, state_dir, then the bus,
// listen TLS, audit and limits rules. For example, mcp_http with state_dir but no tokens fails on
// admin_dir. Empty strings count as absent, but blank ones pass. bus.token_file alone passes. A
// limit of 0 is allowed but a negative one is not. on_failure matches its key regardless of case.
TEST(Validate, RulesInOrder) {
  struct Case {
    std::string text, want;
  };
  const Case cases[] = {
      {"{}", "listen.mcp_http is required"},
      {R"({"tokens":{"admin_dir":"d","read_dir":"r","write_dir":"w"},"state_dir":"s"})",
       "listen.mcp_http is required"},
      {R"({"listen":{"mcp_http":"a"},"state_dir":"s"})", "tokens.admin_dir is required"},
      {R"({"listen":{"mcp_http":"a"},"tokens":{"admin_dir":"d"}})", "tokens.read_dir is required"},
      {R"({"listen":{"mcp_http":"a"},"tokens":{"admin_dir":"d","read_dir":"r"}})", "tokens.write_dir is required"},
      {R"({"listen":{"mcp_http":"a"},"tokens":{"admin_dir":"d","read_dir":"r","write_dir":"w"}})",
       "state_dir is required"},
      {minimalWith(R"(,"bus":{"mcp_http":"127.0.0.1:9000"})"), "bus.mcp_http requires bus.token_file"},
      {minimalWith(R"(,"bus":{"mcp_http":"x","tls_ca":"ca"})"), "bus.mcp_http requires bus.token_file"},
      {minimalWith(R"(,"bus":{"token_file":"/t"})"), ""},
      {minimalWith(R"(,"bus":{"mcp_http":"x","token_file":"/t"})"), ""},
      {minimalWith(""), ""},
      // A later "listen" section adds to the minimal one.
      {minimalWith(R"(,"listen":{"client_ca":"/ca.pem"})"),
       "listen.client_ca requires listen.tls_cert and listen.tls_key"},
      {minimalWith(R"(,"listen":{"client_ca":"/ca.pem","tls_cert":"/c.pem"})"),
       "listen.client_ca requires listen.tls_cert and listen.tls_key"},
      {minimalWith(R"(,"listen":{"client_ca":"/ca.pem","tls_key":"/k.pem"})"),
       "listen.client_ca requires listen.tls_cert and listen.tls_key"},
      {minimalWith(R"(,"listen":{"client_ca":"/ca.pem","tls_cert":"/c.pem","tls_key":"/k.pem"})"), ""},
      {minimalWith(R"(,"audit":{"trail":"/var/db/zw/audit.log"})"), "audit.trail requires audit.key_file"},
      {minimalWith(R"(,"audit":{"trail":"","key_file":""})"), ""},
      {minimalWith(R"(,"audit":{"trail":"/t","key_file":"/k"})"), ""},
      {minimalWith(R"(,"audit":{"on_failure":"continue"})"), ""},
      {minimalWith(R"(,"audit":{"On_Failure":"refuse_writes"})"), ""},
      {minimalWith(R"(,"audit":{"on_failure":"refuse"})"),
       R"(audit.on_failure must be "continue" or "refuse_writes", not "refuse")"},
      {minimalWith(R"(,"limits":{"calls_per_agent":0,"body_bytes_total":67108864})"), ""},
      {minimalWith(R"(,"limits":{"body_bytes_per_agent":-1})"),
       "limits.body_bytes_per_agent must not be negative (0 keeps the default)"},
      {R"({"listen":{"mcp_http":" "},"tokens":{"read_dir":" ","write_dir":" ","admin_dir":" "},"state_dir":" "})",
       ""},
  };
  for (const auto& c : cases) {
    auto cfg = decode(c.text);
    ASSERT_TRUE(cfg) << c.text << ": " << cfg.error().message();
    // Validate is called as a member of the decoded Config.
    auto got = cfg->Validate();
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().message(), c.want) << c.text;
    }
  }
  // The free Validate takes a pointer and refuses null with its own message.
  auto nil = Validate(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().message(), "config is nil");
}

// A trailing slash on state_dir is not doubled, and a relative state_dir stays relative.
TEST(Config, RuntimePathJoins) {
  Config c;
  c.StateDir = "/var/db/zw/";
  EXPECT_EQ(c.RuntimePath(), "/var/db/zw/runtime.json");
  c.StateDir = "state";
  EXPECT_EQ(c.RuntimePath(), "state/runtime.json");
}

}  // namespace
}  // namespace zonewarden::config
