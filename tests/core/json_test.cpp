/*
 * Tests the JSON layer end to end: parsing and validation with their messages and depth limit,
 * repair of bad UTF-8 to U+FFFD, exact number handling, and the writer's escaping, number format,
 * separators, indentation and key order. rawMembers splits a top-level object into key and
 * raw-text pairs in source order, and findMember prefers an exact key over a case-folded one.
 * ObjectDecoder binds keys to fields, nested decoders, raw text or callbacks. Decoding from text,
 * from rawMembers output and from a parsed value must give the same records and errors.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <tuple>

namespace zonewarden::core::json {
namespace {

// Returns the error message, or the marker '<ok>' so that a case which parses by mistake shows up
// in the failure text rather than as an empty string.
std::string errorOf(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("<ok>") : v.error().message();
}

// Builds depth nested empty arrays, e.g. 3 gives '[[[]]]'.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(JsonParse, SyntaxErrors) {
  struct Case {
    std::string in;
    std::string want;  // substring of the message
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{\"a\":1}x", "invalid character 'x' after top-level value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {std::string("\"a\x01\"", 4), "in string literal"},
      {"{'a':1}", "invalid character '\\''"},
      {"1e400", "json: cannot unmarshal number 1e400 into value of type float64"},
      {nested(kMaxDepth + 1), "exceeded max depth"},
      {nested(200000), "exceeded max depth"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(errorOf(c.in).find(c.want), std::string::npos) << c.in.substr(0, 20) << " -> " << errorOf(c.in);
    // Every case must also fail validation except '1e400', which is well-formed text that only
    // fails when converted to a double.
    EXPECT_FALSE(validate(c.in).has_value() && c.in != "1e400") << c.in.substr(0, 20);
  }
  // json.Valid semantics: a number beyond double range is still valid text.
  EXPECT_TRUE(validate("1e400").has_value());
  // Exactly kMaxDepth levels parse; one more is the first depth rejected, and far deeper input
  // gets the same message.
  EXPECT_TRUE(parse(nested(kMaxDepth)).has_value());
  EXPECT_TRUE(parse(" {\"a\":[1,2]} \r\n").has_value());
}

TEST(JsonParse, StringsAndNumbers) {
  // Invalid UTF-8 and lone surrogates become U+FFFD, one per bad byte.
  EXPECT_EQ(parse("\"a\xff\xfe" "b\"")->get_string(), "a\uFFFD\uFFFDb");
  // A truncated multi-byte sequence yields one replacement per byte, here two.
  EXPECT_EQ(parse("\"\xe2\x82\"")->get_string(), "\uFFFD\uFFFD");
  // A high surrogate escape not followed by a low one becomes a single replacement, and the
  // character after it is kept.
  EXPECT_EQ(parse(R"("\ud800x")")->get_string(), "\uFFFDx");
  // A low half first, then a high half followed by an ordinary escape: each lone half becomes its
  // own replacement.
  EXPECT_EQ(parse(R"(["\udc00\ud800\u0041"])")->get_array()[0].get_string(), "\uFFFD\uFFFDA");
  EXPECT_EQ(parse(R"("\ud83d\ude00\u003c")")->get_string(), "\U0001F600<");
  // Invalid UTF-8 in a key is repaired as well.
  EXPECT_TRUE(parse("{\"k\xff\":1}")->get_object().contains("k\uFFFD"));

  // Integers keep full 64-bit precision at the signed minimum and the unsigned maximum; a longer
  // integer literal falls back to a double.
  EXPECT_EQ(parse("-9223372036854775808")->get_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse("18446744073709551615")->get_uint64(), std::numeric_limits<std::uint64_t>::max());
  auto huge = parse("123456789012345678901234567890");
  ASSERT_TRUE(huge.has_value());
  EXPECT_DOUBLE_EQ(huge->get_double(), 1.2345678901234568e29);
  // Correctly rounded, so that what is written reads back the same.
  EXPECT_EQ(parse("2.3333333333333334e+52")->get_double(), 2.3333333333333334e+52);
  // A 53-digit integer is held as a double and written back in the shortest text that reads back
  // to the same value.
  EXPECT_EQ(write(*parse("23333333333333333333333333333333333333333333333333333")), "2.3333333333333334e+52");
  // Underflow to zero keeps the sign, so tiny negatives and every spelling of negative zero write
  // as '-0'.
  EXPECT_EQ(write(*parse("[1e-400,-1e-400,-0,-0e-18,0]")), "[0,-0,-0,-0,0]");
}

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash/", R"("back\\slash/")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"x\xffy\xc3", R"("x\ufffdy\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // encoded surrogate
  };
  for (const auto& c : cases) {
    std::string out;
    appendString(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(JsonWrite, NumbersLikeGo) {
  struct Case {
    double in;
    std::string want;
  };
  // Plain decimal is used from 1e-6 up to below 1e21 and exponent form outside that range, with an
  // explicit sign and no padded exponent digits; NaN and infinities have no JSON literal and are
  // written as null.
  const Case cases[] = {
      {900, "900"},         {1.5, "1.5"},        {-0.25, "-0.25"},     {0.1, "0.1"},
      {1e20, "100000000000000000000"},           {1e21, "1e+21"},      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},   {1e-7, "1e-7"},      {-1.25e-10, "-1.25e-10"},
      {0, "0"},             {-0.0, "-0"},        {123456789.125, "123456789.125"},
      {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).number(c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWrite, WriterPlacesSeparatorsAfterExistingText) {
  std::string out = "data: ";
  Writer w(out);
  // Text already in the buffer does not count as a value: the first key follows the prefix with no
  // comma, and each later member or element gets exactly one.
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  // raw() drops the padding around a literal, and an empty raw value is written as null.
  w.raw(" 7 ");
  w.key("result");
  w.beginObject();
  w.key("list");
  w.beginArray();
  w.integer(-1);
  w.uinteger(18446744073709551615u);
  w.boolean(false);
  w.null();
  w.beginObject();
  w.endObject();
  w.beginArray();
  w.endArray();
  w.endArray();
  w.key("empty");
  w.raw("");
  w.endObject();
  w.endObject();
  EXPECT_EQ(out, R"(data: {"jsonrpc":"2.0","id":7,"result":{"list":[-1,18446744073709551615,false,null,{},[]],"empty":null}})");
}

TEST(JsonWrite, RawCompactsAndEscapesButKeepsNumbers) {
  struct Case {
    std::string in, want;
  };
  // raw() drops whitespace outside strings, keeps the spelling of numbers such as '1.0', '1e3' and
  // '-0', applies the writer's escaping inside strings, leaves brackets inside a string alone, and
  // writes whitespace-only input as null.
  const Case cases[] = {
      {" { \"a\" : [ 1.0 , 1e3 , -0 ] ,\n\"b\":\"x y\" } ", R"({"a":[1.0,1e3,-0],"b":"x y"})"},
      {R"("<&>\u0041\"\\")", R"("\u003c\u0026\u003e\u0041\"\\")"},
      {"\"\u2028\xff\"", R"("\u2028\ufffd")"},
      {R"("a \" } ] ")", R"("a \" } ] ")"},
      {" \t", "null"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer(out).raw(c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JsonWrite, IndentedLikeMarshalIndent) {
  // The string holds ':', ',' and '{', which must not change the layout; empty objects and arrays
  // stay on one line, while an array holding only an empty array is expanded.
  auto v = parse(R"({"a":1,"b":[true,{"c":"x:,{"}],"d":{},"e":[],"f":[[]]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(writeIndented(*v),
            "{\n"
            "  \"a\": 1,\n"
            "  \"b\": [\n"
            "    true,\n"
            "    {\n"
            "      \"c\": \"x:,{\"\n"
            "    }\n"
            "  ],\n"
            "  \"d\": {},\n"
            "  \"e\": [],\n"
            "  \"f\": [\n"
            "    []\n"
            "  ]\n"
            "}");
  // Scalars and empty containers are written with no newline at all.
  EXPECT_EQ(writeIndented(bj::value(3)), "3");
  EXPECT_EQ(writeIndented(bj::object{}), "{}");
}

TEST(JsonWrite, RoundTripOfNestedValue) {
  const std::string text =
      R"({"s":"<tag> & \u2028 \"q\" é","n":[0,-7,1.5,1e+21,18446744073709551615],)"
      R"("o":{"deep":{"list":[null,true,false,[],{}]}},"z":""})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  std::string once = write(*v);
  auto again = parse(once);
  ASSERT_TRUE(again.has_value());
  // Writing is a fixed point: parsing the output gives an equal value, and writing that again
  // gives identical bytes.
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(write(*again), once);
  // Non-ASCII letters stay unescaped in the output, while <, >, & and the line separator are
  // escaped.
  EXPECT_NE(once.find(R"("\u003ctag\u003e \u0026 \u2028 \"q\" é")"), std::string::npos) << once;
}

TEST(JsonWrite, SortKeysByBytes) {
  bj::object o{{"b", 1}, {"a", 2}, {"\u00e9", 3}, {"B", 4}, {"aa", 5}};
  // Keys are ordered by raw byte value, so uppercase sorts before lowercase, a key before its
  // extensions, and multi-byte UTF-8 after ASCII.
  sortKeys(o);
  EXPECT_EQ(write(o), R"({"B":4,"a":2,"aa":5,"b":1,"é":3})");
}

TEST(JsonRawMembers, KeepsExactBytesInSourceOrder) {
  // The escaped key compares as 'params' once unescaped, the number keeps its trailing zero, and
  // the nested value keeps its inner spacing and quoted brackets byte for byte; whitespace around
  // a value is not part of raw.
  const std::string text = " {\"id\" : 7.50 , \"p\\u0061rams\":{ \"x\" : \"}]\\\"\" , \"y\":[1, {}] },\"id\":\"a\"} ";
  auto m = rawMembers(text);
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].key, "id");
  EXPECT_EQ((*m)[0].raw, "7.50");
  EXPECT_EQ((*m)[1].key, "params");
  EXPECT_EQ((*m)[1].raw, "{ \"x\" : \"}]\\\"\" , \"y\":[1, {}] }");
  EXPECT_EQ((*m)[2].raw, "\"a\"");
  EXPECT_EQ(findMember(*m, "id")->raw, "\"a\"");  // the later duplicate
  // With no exact match, lookup falls back to a case-insensitive match.
  EXPECT_EQ(findMember(*m, "PARAMS")->key, "params");
  EXPECT_EQ(findMember(*m, "method"), nullptr);

  EXPECT_TRUE(rawMembers("{}")->empty());
  // Only a single top-level object is accepted: an array, a trailing value or a missing member
  // value is an error.
  EXPECT_FALSE(rawMembers("[1]").has_value());
  EXPECT_FALSE(rawMembers("{\"a\":1} {}").has_value());
  EXPECT_FALSE(rawMembers("{\"a\":}").has_value());
  // A lone surrogate is valid input; its bytes stay as they were.
  EXPECT_EQ(rawMembers(R"({"a":"\udc00"})")->at(0).raw, R"("\udc00")");
}

TEST(JsonRawMembers, ExactMatchBeatsLaterFoldedMatch) {
  // An exact match wins even when a folded match comes later; with no exact match, the last folded
  // match decides.
  auto m = rawMembers(R"({"name":"exact","NAME":"folded"})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(findMember(*m, "name")->raw, "\"exact\"");
  EXPECT_EQ(findMember(*m, "Name")->raw, "\"folded\"");
}

// The defaults show in the results: a field that decoding leaves alone keeps 'keep', false or 42.
struct Record {
  std::string stateDir = "keep";
  bool on = false;
  std::int64_t n = 42;
  std::string mcpHTTP;
  std::string raw;
};

// The decoders are given addresses of r's members, so each RecordDecoder is used where it was
// built.
struct RecordDecoder {
  Record r;
  ObjectDecoder listen, top;
  RecordDecoder() {
    listen.field("mcp_http", &r.mcpHTTP);
    // 'listen' sends a nested object to the listen decoder, and fieldRaw stores the member's raw
    // text instead of a converted value.
    top.field("state_dir", &r.stateDir).field("on", &r.on).field("n", &r.n).field("listen", listen).fieldRaw("raw", &r.raw);
  }
};

TEST(JsonObjectDecoder, AppliesMembersInSourceOrder) {
  struct Case {
    std::string in;
    std::string stateDir;
  };
  // Members apply in source order, so the last key that matches, exactly or only when folded,
  // wins; null leaves the field as it was, keys match after unescaping, near names and same-named
  // keys in unknown objects are ignored, strings get U+FFFD repair, and a top-level null changes
  // nothing.
  const Case cases[] = {
      {R"({"state_dir":"x"})", "x"},
      {R"({"State_Dir":"x"})", "x"},
      {R"({"st\u0061te_dir":"x"})", "x"},
      {R"({"State_Dir":"x","state_dir":"y"})", "y"},
      {R"({"state_dir":"y","State_Dir":"x"})", "x"},
      {R"({"state_dir":"a","STATE_DIR":"b","state_dir":"c"})", "c"},
      {R"({"state_dir":"x","state_dir":null})", "x"},
      {R"({"state_dir":null})", "keep"},
      {R"({"state_dir_":"x","cloudflare":{"state_dir":"y"}})", "keep"},
      {"{\"state_dir\":\"a\xffz\"}", "a\uFFFDz"},
      {R"({"state_dir":"\u003c\ud800"})", "<\uFFFD"},
      {"null", "keep"},
  };
  for (const auto& c : cases) {
    RecordDecoder d;
    auto ok = d.top.decode(c.in);
    ASSERT_TRUE(ok.has_value()) << c.in << ": " << ok.error().message();
    EXPECT_EQ(d.r.stateDir, c.stateDir) << c.in;
  }
}

TEST(JsonObjectDecoder, TypesAndNestedRecords) {
  RecordDecoder d;
  // The upper-case LISTEN still reaches the nested decoder, and the later null for listen leaves
  // what it decoded in place.
  auto ok = d.top.decode(R"({"on":true,"n":-9223372036854775808,"LISTEN":{"MCP_HTTP":"127.0.0.1:1"},"listen":null,)"
                         R"("raw":{ "a" : 1 },"raw":null})");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_TRUE(d.r.on);
  EXPECT_EQ(d.r.n, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(d.r.mcpHTTP, "127.0.0.1:1");
  EXPECT_EQ(d.r.raw, "null");  // raw bytes follow json.RawMessage, null included

  std::string seen;
  ObjectDecoder custom;
  // A callback field gets the parsed value and reports failure through its Status; members with
  // unknown keys are ignored.
  custom.field("args", [&](const bj::value& v) -> Status {
    seen = write(v);
    return {};
  });
  ASSERT_TRUE(custom.decode(R"({"args":{"b":[1,2]},"other":null})").has_value());
  EXPECT_EQ(seen, R"({"b":[1,2]})");
  ASSERT_TRUE(custom.decode(R"({"args":null})").has_value());
  EXPECT_EQ(seen, R"({"b":[1,2]})");  // not called for null
}

TEST(JsonObjectDecoder, Errors) {
  struct Case {
    std::string in, want;
  };
  // Messages name the JSON kind found and the declared key, dotted for nested decoders; integer
  // errors quote the literal because 1.5, 1e3 and 2^63 are valid numbers that do not fit int64,
  // while other mismatches give only the kind.
  const Case cases[] = {
      {R"({"state_dir":5})", "json: cannot unmarshal number into field state_dir of type string"},
      {R"({"STATE_DIR":["x"]})", "json: cannot unmarshal array into field state_dir of type string"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into field on of type bool"},
      {R"({"n":1.5})", "json: cannot unmarshal number 1.5 into field n of type int64"},
      {R"({"n":1e3})", "json: cannot unmarshal number 1e3 into field n of type int64"},
      {R"({"n":9223372036854775808})", "json: cannot unmarshal number 9223372036854775808 into field n of type int64"},
      {R"({"n":"1"})", "json: cannot unmarshal string into field n of type int64"},
      {R"({"listen":"x"})", "json: cannot unmarshal string into field listen of type object"},
      {R"({"listen":{"mcp_http":false}})", "json: cannot unmarshal bool into field listen.mcp_http of type string"},
      // A wrong type is an error even when a later duplicate would be fine.
      {R"({"state_dir":1,"state_dir":"x"})", "json: cannot unmarshal number into field state_dir of type string"},
      {R"(["state_dir"])", "json: cannot unmarshal array into value of type object"},
      {R"({"state_dir":"x"} {})", "invalid character '{' after top-level value"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    RecordDecoder d;
    auto ok = d.top.decode(c.in);
    ASSERT_FALSE(ok.has_value()) << c.in;
    EXPECT_EQ(ok.error().message(), c.want) << c.in;
  }
}

// The members entry (over rawMembers) and the text entry are one decoder:
// the same record or the same error for every object.
TEST(JsonObjectDecoder, MembersDecodeAsTheText) {
  // The cases mix duplicates, folding, escaped keys, nulls, a nested record given twice, raw
  // members and both kinds of error, so the two entry points are compared wherever their paths
  // could part.
  const std::string cases[] = {
      R"({"State_Dir":"x","state_dir":"y","STATE_DIR":null,"on":true,"n":-5})",
      R"({"st\u0061te_dir":"\u003c\ud800","listen":{"MCP_HTTP":"a"},"listen":{"other":1},"raw":[1, 2 ]})",
      R"({"listen":{"mcp_http":"a"},"listen":null,"raw":null,"unknown":{"state_dir":"no"}})",
      R"({"state_dir":1,"state_dir":"x"})",
      R"({"listen":{"mcp_http":false}})",
      R"({"LISTEN":[]})",
      R"({"n":1e3})",
      R"({"n":"1"})",
      R"({"on":null,"on":0})",
      "{}",
  };
  for (const auto& text : cases) {
    RecordDecoder fromText, fromMembers;
    auto want = fromText.top.decode(text);
    auto members = rawMembers(text);
    ASSERT_TRUE(members.has_value()) << text;
    auto got = fromMembers.top.decode(*members);
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (!want) {
      EXPECT_EQ(got.error().message(), want.error().message()) << text;
      continue;
    }
    const Record& a = fromText.r;
    const Record& b = fromMembers.r;
    EXPECT_EQ(std::tie(a.stateDir, a.on, a.n, a.mcpHTTP, a.raw), std::tie(b.stateDir, b.on, b.n, b.mcpHTTP, b.raw))
        << text;
  }
}

// Optionals become absent again on null; a nested record tells whether its
// last member gave it, while repeated members still merge into it.
TEST(JsonObjectDecoder, OptionalsAndGivenRecords) {
  std::optional<bool> on;
  std::optional<std::int64_t> n;
  std::string host, port;
  bool given = false;
  ObjectDecoder inner, top;
  inner.field("host", &host).field("port", &port);
  // For a nested decoder, the third argument receives whether the record is present after the last
  // matching member.
  top.field("on", &on).field("n", &n).field("inner", inner, &given);

  // 'N' reaches n by case folding, and the two inner objects merge: host comes from the first and
  // port from the second.
  ASSERT_TRUE(top.decode(R"({"on":false,"N":7,"inner":{"host":"h"},"inner":{"port":"p"}})").has_value());
  EXPECT_EQ(on, std::optional<bool>(false));
  EXPECT_EQ(n, std::optional<std::int64_t>(7));
  EXPECT_TRUE(given);
  EXPECT_EQ(host + ":" + port, "h:p");

  ASSERT_TRUE(top.decode(R"({"on":null,"n":null,"inner":{"host":"x"},"Inner":null})").has_value());
  EXPECT_FALSE(on.has_value());
  EXPECT_FALSE(n.has_value());
  EXPECT_FALSE(given);  // a later null takes the record away...
  EXPECT_EQ(host, "x");  // ...but what came before it was decoded

  // A null followed by an object sets given back to true.
  ASSERT_TRUE(top.decode(R"({"inner":null,"inner":{}})").has_value());
  EXPECT_TRUE(given);

  // '-1.0' is refused although its value is whole: integer fields take only integer literals.
  const std::pair<std::string_view, std::string_view> errors[] = {
      {R"({"on":1})", "json: cannot unmarshal number into field on of type bool"},
      {R"({"n":true})", "json: cannot unmarshal bool into field n of type int64"},
      {R"({"n":-1.0})", "json: cannot unmarshal number -1.0 into field n of type int64"},
      {R"({"inner":{"port":7}})", "json: cannot unmarshal number into field inner.port of type string"},
  };
  for (const auto& [text, want] : errors) {
    auto ok = top.decode(text);
    ASSERT_FALSE(ok.has_value()) << text;
    EXPECT_EQ(ok.error().message(), want) << text;
  }
}

TEST(JsonObjectDecoder, ParsedValue) {
  RecordDecoder d;
  auto v = parse(R"({"State_Dir":"x","n":7,"listen":{"mcp_http":"h"}})");
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(d.top.decode(*v).has_value());
  EXPECT_EQ(d.r.stateDir, "x");
  EXPECT_EQ(d.r.n, 7);
  EXPECT_EQ(d.r.mcpHTTP, "h");
  // A parsed value goes through the same top-level type check as text does.
  auto bad = d.top.decode(bj::value(bj::array{1}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "json: cannot unmarshal array into value of type object");
}

}  // namespace
}  // namespace zonewarden::core::json
