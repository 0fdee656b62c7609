/*
 * Tests the setup.apply wizard end to end through the application fixture. A call without a
 * confirm is a dry run: it returns the resulting state and a 64-digit digest of it, and saves
 * nothing. Repeating the same sections with that digest applies them, writes runtime.json with
 * mode 0600 and updates the in-memory state. The tests cover refusals, argument shapes, duplicate
 * and null sections, a failed save, and concurrent confirms from two admins that race against each
 * other.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "app_fixture.hpp"
#include "runtime/file.hpp"

namespace zonewarden::app {
namespace {

namespace bj = boost::json;

class Setup : public AppTest {
 protected:
  // Dry-runs args as admin and returns the digest to confirm with.
  std::string dryRun(std::string_view args, std::string_view who = "admin:alice") {
    // Returns an empty string when the call failed (callValue then gives an empty object) or when
    // the result has no digest.
    auto out = callValue(who, "setup.apply", args);
    if (!out.contains("confirm")) return {};
    return std::string(out.at("confirm").as_string());
  }
  // args (an object's members without braces) plus the confirm member.
  static std::string withConfirm(std::string_view members, std::string_view digest) {
    // Example: withConfirm(R"("write":{})", "abc") gives {"write":{},"confirm":"abc"}, and with
    // empty members it gives {"confirm":"abc"}.
    std::string s = "{" + std::string(members);
    if (!members.empty()) s += ",";
    return s + R"("confirm":")" + std::string(digest) + "\"}";
  }
  bool fileExists() const {
    struct stat st {};
    // lstat is used so that a symbolic link at the path also counts as existing.
    return ::lstat(runtimePath().c_str(), &st) == 0;
  }
};

TEST_F(Setup, DryRunThenConfirmCompletesSetup) {
  const std::string section = R"("catalog":{"git_url":"https://example.org/cat.git"})";
  auto plan = callValue("admin:alice", "setup.apply", "{" + section + "}");
  EXPECT_EQ(plan.at("dry_run"), bj::value(true));
  // The actor is the name after "admin:".
  EXPECT_EQ(plan.at("actor"), bj::value("alice"));
  // The given section replaces the whole catalog; the others stay.
  EXPECT_EQ(core::json::write(plan.at("state")),
            R"({"catalog":{"git_url":"https://example.org/cat.git","git_ref":"","skill_root":"","repo_dir":"",)"
            R"("work_dir":"","fetch_seconds":0},"access":{"visibility":"private","read":"agent_registry",)"
            R"("write":"agent_registry"},"write":{"enabled":true,"push":true,"open_pr":true},)"
            R"("setup":{"complete":true}})");
  std::string digest(plan.at("confirm").as_string());
  EXPECT_EQ(digest.size(), 64u);
  EXPECT_FALSE(fileExists()) << "a dry run saves nothing";
  EXPECT_EQ(call("admin:alice", "setup.status", "{}"),
            R"({"complete":false,"git_url_set":false,"next":"admin: read AGENTS.md and call setup.apply",)"
            R"("visibility":"private"})");

  // The confirm comes from a different admin than the dry run and is still accepted.
  EXPECT_EQ(call("admin:dave", "setup.apply", withConfirm(section, digest)), R"({"applied":true,"complete":true})");
  struct stat st {};
  ASSERT_EQ(::lstat(runtimePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto saved = runtime::Load(runtimePath());
  ASSERT_TRUE(saved) << saved.error().message();
  // The saved file decodes and validates back to exactly the record held in memory.
  EXPECT_EQ(*saved, *a->Runtime());
  EXPECT_EQ(saved->Catalog.GitURL, "https://example.org/cat.git");
  EXPECT_EQ(call("read:carol", "setup.status", "{}"),
            R"({"complete":true,"next":"catalog ready; use product search/get tools"})");
  EXPECT_EQ(call("admin:alice", "setup.status", "{}"),
            R"({"complete":true,"git_url_set":true,"next":"catalog ready; use product search/get tools",)"
            R"("visibility":"private"})");

  // The digest binds the resulting state: a plan made before another
  // apply no longer matches.
  std::string other = dryRun(R"({"write":{"enabled":true}})");
  ASSERT_EQ(call("admin:alice", "setup.apply", withConfirm(R"("access":{"read":"x"})", dryRun(R"({"access":{"read":"x"}})"))),
            R"({"applied":true,"complete":true})");
  EXPECT_EQ(call("admin:alice", "setup.apply", withConfirm(R"("write":{"enabled":true})", other)),
            "error: confirm token does not match this plan");
}

TEST_F(Setup, EmptyApplySavesTheCurrentState) {
  auto plan = callValue("admin:alice", "setup.apply", "{}");
  // An empty dry run plans the current state unchanged, and confirming it writes exactly the
  // indented encoding.
  EXPECT_EQ(core::json::write(plan.at("state")), runtime::encode(runtime::Defaults()));
  EXPECT_EQ(call("admin:alice", "setup.apply", withConfirm("", std::string(plan.at("confirm").as_string()))),
            R"({"applied":true,"complete":false})");
  EXPECT_EQ(dir.read(runtimePath()), runtime::encodeIndented(runtime::Defaults()));
  // Setting complete directly is not possible.
  EXPECT_EQ(call("admin:alice", "setup.apply", R"({"setup":{"complete":true}})").find("\"complete\":true"),
            std::string::npos);
}

TEST_F(Setup, Refusals) {
  // The digest is for an unchanged Defaults() state; each refusal case reuses it or breaks it.
  const std::string digest = dryRun("{}");
  struct Case {
    std::string who, args, want;
  };
  const std::string good = withConfirm("", digest);
  // Only an identity of exactly "admin:" followed by a non-empty name may apply.
  const Case cases[] = {
      {"write:bob", good, "not permitted: setup.apply is admin-only"},
      {"read:carol", good, "not permitted: setup.apply is admin-only"},
      {"", good, "not permitted: setup.apply is admin-only"},
      {"(shared token)", good, "not permitted: setup.apply is admin-only"},
      {"Admin:alice", good, "not permitted: setup.apply is admin-only"},
      {"admin:", good, "not permitted: setup.apply is admin-only"},
      {"admin:alice", R"({"access":{"visibility":"private","read":"public"}})",
       "access.read=public requires access.visibility=public"},
      {"admin:alice", R"({"access":{"visibility":"public","read":"public"},"catalog":{"git_url":"git@host:o/r"}})",
       "access.read=public refused for a private git_url"},
      {"admin:alice", R"({"access":{"visibility":"public","read":"public"}})",
       "access.read=public refused for a private git_url"},
      {"admin:alice", R"({"access":{"write":"public","visibility":"public"}})", "write is never public"},
      {"admin:alice", R"({"access":{"visibility":"Public"}})", "access.visibility must be private or public"},
      // A digest made for other sections, or for nothing at all.
      {"admin:alice", withConfirm(R"("write":{})", digest), "confirm token does not match this plan"},
      {"admin:alice", withConfirm("", "0000"), "confirm token does not match this plan"},
      {"admin:alice", withConfirm("", std::string(digest.size(), 'f')), "confirm token does not match this plan"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c.who, "setup.apply", c.args), "error: " + std::string(c.want)) << c.who << " " << c.args;
  }
  // No refusal saved a file or changed the in-memory state.
  EXPECT_FALSE(fileExists());
  EXPECT_EQ(*a->Runtime(), runtime::Defaults());
}

// The visibility " public " passes because the check trims it, while read must be exactly "public"
// and the https URL is not private.
TEST_F(Setup, PublicReadOnAPublicRemotePasses) {
  const std::string members =
      R"("access":{"visibility":" public ","read":"public"},"catalog":{"git_url":"https://example.org/c.git"})";
  std::string digest = dryRun("{" + members + "}");
  ASSERT_FALSE(digest.empty());
  EXPECT_EQ(call("admin:alice", "setup.apply", withConfirm(members, digest)), R"({"applied":true,"complete":true})");
  // The value is stored with its blanks; validation does not rewrite it.
  EXPECT_EQ(a->Runtime()->Access.Visibility, " public ");
}

TEST_F(Setup, FailedSaveKeepsTheCurrentState) {
  const std::string members = R"("catalog":{"git_url":"https://example.org/c.git"})";
  std::string digest = dryRun("{" + members + "}");
  // Removing the state directory makes the save fail while it creates PATH.tmp.
  ASSERT_EQ(::rmdir(dir.path("state").c_str()), 0);
  auto r = call("admin:alice", "setup.apply", withConfirm(members, digest));
  EXPECT_TRUE(r.starts_with("error: ")) << r;
  EXPECT_NE(r.find("no such file or directory"), std::string::npos) << r;
  // The in-memory state is unchanged after the failed save.
  EXPECT_EQ(*a->Runtime(), runtime::Defaults());
  EXPECT_EQ(callValue("admin:alice", "setup.status", "{}").at("complete"), bj::value(false));
}

TEST_F(Setup, ArgumentsOfAnyShape) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // 2 << 20 is 2097152 bytes, or 2 MiB of 'x'.
  const std::string huge(2 << 20, 'x');
  struct Case {
    std::string name, args;
    bool ok;  // a dry run; otherwise an "arguments: " error
  };
  const std::vector<Case> cases{
      {"array", "[1,2]", false},
      {"string", R"("catalog")", false},
      {"number", "5", false},
      {"boolean", "true", false},
      {"not JSON", "{", false},
      {"trailing text", "{} x", false},
      {"too deep", R"({"catalog":{"git_url":)" + deep + "}}", false},
      {"section a string", R"({"catalog":"https://x"})", false},
      {"section an array", R"({"write":[true]})", false},
      {"string as number", R"({"catalog":{"fetch_seconds":"9"}})", false},
      {"fraction", R"({"catalog":{"fetch_seconds":1.5}})", false},
      {"number beyond int64", R"({"catalog":{"fetch_seconds":99999999999999999999}})", false},
      {"flag as text", R"({"write":{"enabled":"yes"}})", false},
      {"confirm a number", R"({"confirm":5})", false},
      {"confirm an object", R"({"confirm":{}})", false},
      {"null", "null", true},
      {"null sections", R"({"catalog":null,"access":null,"write":null,"confirm":null})", true},
      {"unknown keys", R"({"zzz":1,"setup":{"complete":true},"catalog":null})", true},
      {"unknown member in a section", R"({"write":{"nope":[1],"push":false}})", true},
      {"huge string", R"({"catalog":{"git_url":")" + huge + R"("}})", true},
      {"huge key", "{\"" + huge + "\":1}", true},
      {"invalid UTF-8", "{\"catalog\":{\"git_url\":\"\xff\xfe\"}}", true},
  };
  // Rejected shapes fail with an "arguments: " message; accepted ones, including null sections,
  // unknown keys and invalid UTF-8, give a dry run with a digest.
  for (const auto& c : cases) {
    auto r = run("admin:alice", "setup.apply", c.args);
    if (c.ok) {
      // The printout shows either the full JSON result or the error message, whichever the call
      // returned.
      EXPECT_TRUE(r && r->is_object() && r->as_object().contains("confirm"))
          << c.name << ": " << (r ? core::json::write(*r) : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message().starts_with("arguments: ")) << c.name << ": " << r.error().message();
    }
  }
  // Only dry runs were made, so no file may exist.
  EXPECT_FALSE(fileExists());
}

TEST_F(Setup, SectionPresenceFollowsTheLastMember) {
  // Returns the plan's state as compact JSON.
  auto state = [&](std::string_view args) { return core::json::write(callValue("admin:alice", "setup.apply", args).at("state")); };
  const std::string unchanged = runtime::encode(runtime::Defaults());
  // A later null takes the section away; an earlier one does not.
  EXPECT_EQ(state(R"({"catalog":{"git_url":"https://x"},"catalog":null})"), unchanged);
  // Keys match regardless of case, so the later "CATALOG" member overrides the earlier null.
  EXPECT_NE(state(R"({"catalog":null,"CATALOG":{"git_url":"https://x"}})").find(R"("git_url":"https://x")"),
            std::string::npos);
  // Present but empty empties the section.
  EXPECT_NE(state(R"({"write":{}})").find(R"("write":{"enabled":false,"push":false,"open_pr":false})"),
            std::string::npos);
}

// Two admins confirm plans made from the same state at the same moment,
// round after round, while others read the status. Exactly one plan wins
// each round, and the file always holds the current state.
TEST_F(Setup, ConcurrentConfirmsLeaveOneConsistentState) {
  // The reader thread checks that every completed record ties its URL to its fetch_seconds.
  // Defaults are incomplete, so the first records are skipped until a catalog plan has been
  // applied.
  constexpr int kRounds = 25;
  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      auto s = a->Runtime();
      // Each plan ties fetch_seconds to its URL, so a mixed record shows.
      if (s->Setup.Complete && s->Catalog.GitURL != "https://example.org/" + std::to_string(s->Catalog.FetchSecs))
        ++badReads;
      auto r = run("read:carol", "setup.status", "{}");
      if (!r) ++badReads;
    }
  });

  for (int round = 0; round < kRounds; ++round) {
    // Different sections, each different from the current state: whichever
    // confirm runs second finds a state its plan did not see.
    const std::string n = std::to_string(round + 1);
    const std::string members[2] = {
        R"("catalog":{"git_url":"https://example.org/)" + n + R"(","fetch_seconds":)" + n + "}",
        std::string(R"("write":{"enabled":)") + (a->Runtime()->Write.Enabled ? "false" : "true") + "}",
    };
    std::string args[2];
    // Both dry runs are made on the same state before either confirm, so whichever confirm runs
    // second finds a state its plan did not see.
    for (int who = 0; who < 2; ++who) args[who] = withConfirm(members[who], dryRun("{" + members[who] + "}"));
    // The barrier releases both admins together, so their confirms actually race.
    std::barrier start(2);
    std::string results[2];
    std::vector<std::thread> admins;
    for (int who = 0; who < 2; ++who) {
      admins.emplace_back([&, who] {
        start.arrive_and_wait();
        results[who] = call(who == 0 ? "admin:alice" : "admin:dave", "setup.apply", args[who]);
      });
    }
    for (auto& t : admins) t.join();
    int applied = 0;
    for (const auto& r : results) {
      if (r.starts_with(R"({"applied":true,)")) {
        ++applied;
      } else {
        // The losing confirm must fail with the plan-mismatch error and nothing else.
        EXPECT_EQ(r, "error: confirm token does not match this plan") << "round " << round;
      }
    }
    EXPECT_EQ(applied, 1) << "round " << round;
    // After each round the file and the in-memory state agree.
    auto saved = runtime::Load(runtimePath());
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, *a->Runtime()) << "round " << round;
    // The rename leaves no temporary file behind.
    EXPECT_FALSE(dir.exists(runtimePath() + ".tmp"));
  }
  stop = true;
  reader.join();
  EXPECT_EQ(badReads.load(), 0);
}

}  // namespace
}  // namespace zonewarden::app
