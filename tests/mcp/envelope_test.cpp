#include "mcp/envelope.hpp"

#include <gtest/gtest.h>

namespace zonewarden::mcp {
namespace {

TEST(DecodeRequest, KeepsRawBytes) {
  struct Case {
    std::string_view body, jsonrpc, id, method, params;
  };
  for (const auto& c : std::vector<Case>{
           {R"({"jsonrpc":"2.0","id":7,"method":"ping","params":{ "a" : [1, 2] }})", "2.0", "7", "ping",
            R"({ "a" : [1, 2] })"},
           {R"( {"id":"x y","method":"a\u0062"} )", "", R"("x y")", "ab", ""},
           {R"({"ID":1,"METHOD":"m","Params":null})", "", "1", "m", "null"},
           {R"({"id":1,"id":2,"method":"a","method":null})", "", "2", "a", ""},
           {R"({"id":null,"jsonrpc":null})", "", "null", "", ""},
           {"null", "", "", "", ""},
           {"{}", "", "", "", ""},
       }) {
    SCOPED_TRACE(c.body);
    auto r = decodeRequest(c.body);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->JSONRPC, c.jsonrpc);
    EXPECT_EQ(r->ID, c.id);
    EXPECT_EQ(r->Method, c.method);
    EXPECT_EQ(r->Params, c.params);
  }
}

TEST(DecodeRequest, RefusesWhatIsNotARequestObject) {
  for (std::string_view body : {"", "   ", "not json", "[1]", "5", R"("s")", R"({"method":5})",
                                R"({"jsonrpc":true})", R"({"id":1} {})", R"({"id":1)", "{\"method\":\"a\x01\"}"}) {
    EXPECT_FALSE(decodeRequest(body)) << body;
  }
}

TEST(DecodeRequest, Notifications) {
  EXPECT_TRUE(decodeRequest(R"({"method":"x"})")->isNotification());
  EXPECT_TRUE(decodeRequest(R"({"method":"x","id":null})")->isNotification());
  EXPECT_FALSE(decodeRequest(R"({"method":"x","id":0})")->isNotification());
}

TEST(WriteRPC, ErrorWithoutIdAndTrailingLineFeed) {
  EXPECT_EQ(writeRPC(errorResponse("", kInvalidRequest, "request body exceeds 1048576 bytes")),
            R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"request body exceeds 1048576 bytes"}})"
            "\n");
}

TEST(StringMember, Shapes) {
  EXPECT_EQ(*stringMember(R"({"protocolVersion":"2025-03-26"})", "protocolVersion"), "2025-03-26");
  EXPECT_EQ(*stringMember(R"({"other":1})", "protocolVersion"), std::nullopt);
  EXPECT_EQ(*stringMember(R"({"protocolVersion":null})", "protocolVersion"), std::nullopt);
  EXPECT_FALSE(stringMember(R"({"protocolVersion":1})", "protocolVersion"));
  EXPECT_FALSE(stringMember("[]", "protocolVersion"));
  EXPECT_FALSE(stringMember("", "protocolVersion"));
}

}  // namespace
}  // namespace zonewarden::mcp
