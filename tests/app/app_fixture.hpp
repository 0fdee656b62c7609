// An application built on defaults with its state directory in a temporary
// directory; tools are called by name through the registry, as the
// dispatcher does, with the given identity in the request context.
#pragma once

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "app/app.hpp"
#include "core/json.hpp"
#include "support/tempdir.hpp"

namespace zonewarden::app {

inline config::Config testConfig(const test::TempDir& dir) {
  config::Config c;
  c.Listen.MCPHTTP = "127.0.0.1:0";
  c.Tokens = {dir.path("read"), dir.path("write"), dir.path("admin")};
  c.StateDir = dir.path("state");
  return c;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir.mkdir("state");
    config::Config cfg = testConfig(dir);
    runtime::State st = runtime::Defaults();
    auto made = New(&cfg, &st, nullptr);
    ASSERT_TRUE(made) << made.error().message();
    a = std::move(*made);
  }

  mcp::ToolResult run(std::string_view identity, std::string_view tool, std::string_view args) const {
    mcp::RequestContext ctx;
    ctx.identity = std::string(identity);
    return a->Server->Tools->CallContext(ctx, tool, args);
  }
  // The result as compact JSON, or "error: MESSAGE".
  std::string call(std::string_view identity, std::string_view tool, std::string_view args) const {
    auto r = run(identity, tool, args);
    return r ? core::json::write(*r) : "error: " + r.error().message();
  }
  // The result object; a test failure (and an empty object) on error.
  boost::json::object callValue(std::string_view identity, std::string_view tool, std::string_view args) const {
    auto r = run(identity, tool, args);
    if (!r) {
      ADD_FAILURE() << tool << ": " << r.error().message();
      return {};
    }
    if (!r->is_object()) {
      ADD_FAILURE() << tool << " returned " << core::json::write(*r);
      return {};
    }
    return r->as_object();
  }
  std::string runtimePath() const { return a->Cfg.RuntimePath(); }

  test::TempDir dir;
  std::unique_ptr<App> a;
};

}  // namespace zonewarden::app
