/*
 * Tests FlagSet, a command-line parser that binds flags to variables. ServeSet wires two flags to
 * fields and captures the output, so each case can check the bound values, the arguments left in
 * args() and what was printed. Errors are both returned and printed, message then usage. A help
 * flag prints the usage alone and returns kHelpRequested.
 */
#include "core/flags.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace zonewarden::core::flags {
namespace {

using Args = std::vector<std::string>;

// Defining a flag writes its default into the bound variable at once, replacing "unset" and true,
// as the next test checks.
struct ServeSet {
  std::string config = "unset";
  bool check = true;
  std::ostringstream out;
  // The set's name appears in the usage header.
  FlagSet set{"zonewarden"};
  ServeSet() {
    set.setOutput(out);
    set.stringVar(config, "config", "", "operator config.json");
    set.boolVar(check, "check-config", false, "validate config.json and exit");
  }
};

// Flags are listed sorted by name. A string flag shows its type after the name, and each
// description sits on its own tab-indented line.
constexpr const char* kUsage =
    "Usage of zonewarden:\n"
    "  -check-config\n"
    "    \tvalidate config.json and exit\n"
    "  -config string\n"
    "    \toperator config.json\n";

TEST(FlagSet, DefinitionSetsDefaults) {
  ServeSet s;
  EXPECT_EQ(s.config, "");
  EXPECT_FALSE(s.check);
}

// A flag takes one or two dashes, with its value after = or in the next argument, and the last
// occurrence wins. Parsing stops at the first non-flag or a lone "-". A "--" also stops it and is
// consumed. What follows stays in args().
TEST(FlagSet, AcceptedForms) {
  struct Case {
    Args args;
    std::string config;
    bool check;
    Args rest;
  };
  const Case cases[] = {
      {{}, "", false, {}},
      {{"-config", "a.json"}, "a.json", false, {}},
      {{"--config", "a.json"}, "a.json", false, {}},
      {{"-config=a.json"}, "a.json", false, {}},
      {{"--config=a=b"}, "a=b", false, {}},
      {{"-config="}, "", false, {}},
      // The value is the next argument whatever it looks like.
      {{"-config", "-check-config"}, "-check-config", false, {}},
      {{"-check-config"}, "", true, {}},
      {{"--check-config=false", "-config", "x"}, "x", false, {}},
      // A bool flag never takes the next argument: "false" stops the parse.
      {{"-check-config", "false", "-config", "x"}, "", true, {"false", "-config", "x"}},
      {{"serve", "-config", "x"}, "", false, {"serve", "-config", "x"}},
      {{"-config", "x", "--", "-check-config"}, "x", false, {"-check-config"}},
      {{"-", "-check-config"}, "", false, {"-", "-check-config"}},
      {{"-config", "a", "-config", "b"}, "b", false, {}},
  };
  for (const auto& c : cases) {
    ServeSet s;
    auto r = s.set.parse(c.args);
    ASSERT_TRUE(r) << ::testing::PrintToString(c.args) << ": " << r.error().message();
    EXPECT_EQ(s.config, c.config) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.check, c.check) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.set.args(), c.rest) << ::testing::PrintToString(c.args);
    // Successful parses print nothing.
    EXPECT_EQ(s.out.str(), "");
  }
}

// These are the only spellings tested. Others, such as "yes" or an empty value, are errors.
TEST(FlagSet, BoolValues) {
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    ServeSet s;
    ASSERT_TRUE(s.set.parse({"-check-config=" + v})) << v;
    EXPECT_TRUE(s.check) << v;
  }
  for (std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    ServeSet s;
    ASSERT_TRUE(s.set.parse({"-check-config=" + v})) << v;
    EXPECT_FALSE(s.check) << v;
  }
}

// Each message is printed followed by the full usage. Three dashes and an empty flag name are
// syntax errors, and a string flag at the end lacks its argument.
TEST(FlagSet, ErrorsAreReturnedWithDiagnosticAndUsage) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"-config", "x", "-version"}, "flag provided but not defined: -version"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"--config"}, "flag needs an argument: -config"},
      {{"-check-config=yes"}, "invalid boolean value \"yes\" for -check-config: parse error"},
      {{"-check-config="}, "invalid boolean value \"\" for -check-config: parse error"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    ServeSet s;
    auto r = s.set.parse(c.args);
    ASSERT_FALSE(r) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(r.error().is(kHelpRequested));
    EXPECT_EQ(s.out.str(), c.message + "\n" + kUsage);
  }
}

// One or two dashes both request help. The parse stops there, so the later unknown flag is never
// reported, and only the usage is printed.
TEST(FlagSet, HelpIsADistinctError) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    ServeSet s;
    auto r = s.set.parse({"-config", "x", h, "-bogus"});
    ASSERT_FALSE(r) << h;
    EXPECT_TRUE(r.error().is(kHelpRequested)) << h;
    EXPECT_EQ(s.out.str(), kUsage) << h;
  }
  // A set that defines -h itself gets the flag, not a help request.
  bool h = false;
  std::ostringstream out;
  FlagSet set("x");
  set.setOutput(out);
  set.boolVar(h, "h", false, "own");
  ASSERT_TRUE(set.parse({"-h"}));
  EXPECT_TRUE(h);
}

// A one-character bool flag keeps its description on the same line after a tab. A description
// containing a newline continues on further tab-indented lines. A non-zero default is appended,
// quoted for strings, while a false default shows nothing.
TEST(FlagSet, UsageShowsDefaultsAndShortBoolsInline) {
  std::string name;
  bool v = false, force = false;
  std::ostringstream out;
  FlagSet set("bootstrap-admin");
  set.setOutput(out);
  set.stringVar(name, "name", "alice", "agent\nname");
  set.boolVar(v, "v", false, "verbose");
  set.boolVar(force, "force", true, "overwrite");
  set.usage();
  EXPECT_EQ(out.str(),
            "Usage of bootstrap-admin:\n"
            "  -force\n"
            "    \toverwrite (default true)\n"
            "  -name string\n"
            "    \tagent\n"
            "    \tname (default \"alice\")\n"
            "  -v\tverbose\n");
}

// isSet is true for a flag given on the command line, even with an empty value. It is false for a
// defaulted or unknown flag.
TEST(FlagSet, IsSetTellsGivenFromDefaulted) {
  ServeSet s;
  ASSERT_TRUE(s.set.parse({"-config=", "rest"}));
  EXPECT_TRUE(s.set.isSet("config"));
  EXPECT_FALSE(s.set.isSet("check-config"));
  EXPECT_FALSE(s.set.isSet("nope"));
}

}  // namespace
}  // namespace zonewarden::core::flags
