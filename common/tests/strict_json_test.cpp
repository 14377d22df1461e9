/*
 * Exercises the strict JSON reader and the compact writer. parse turns text into a Value or a
 * syntax error with line and column. Record::open checks an object, or an array of a fixed length,
 * against a FieldSpec list. field, optional_field and the read_* functions then convert single
 * values. Conversion errors carry a path prefix (field name, array index) shown by
 * describe_with_path.
 */
#include "common/strict_json.h"
#include "common/json_write.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json = common::json;
using namespace std::string_view_literals;

namespace {

// Fields are required unless marked otherwise, as the missing server_master_key case shows. In
// array form, the elements take these names in this order.
constexpr json::FieldSpec prefs_fields[] = {
    {.name = "server_ip"}, {.name = "server_port"}, {.name = "server_master_key"}, {.name = "master"}};

// Only two of the four fields are converted; Record::open still checks all four for presence and
// duplicates.
struct Prefs {
  std::string ip;
  std::uint16_t port;
};

// The 4 is the element count the array form must have, as the "with 4 elements" messages show. The
// first error found is returned unchanged.
json::Result<Prefs> read_prefs(const json::Value& v) {
  auto rec = json::Record::open(v, "ClientPrefs", prefs_fields, 4);
  if (!rec) return rec.error();
  auto ip = rec->field("server_ip", json::read_string);
  if (!ip) return ip.error();
  auto port = rec->field("server_port", json::read_u16);
  if (!port) return port.error();
  return Prefs{*ip, *port};
}

// Folds every outcome into one string ("ok", "syntax: …", or the path-prefixed conversion error)
// so each case compares a single value.
std::string prefs_error(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "syntax: " + v.error().describe();
  auto p = read_prefs(*v);
  return p ? "ok" : p.error().describe_with_path();
}

}  // namespace

// Columns are 1-based and name the last character consumed, so empty text reports column 0 and
// "[1,2" reports column 4. A leading byte-order mark is not skipped and fails at column 1.
TEST(StrictJson, SyntaxErrorsCarryPositions) {
  struct Case {
    std::string_view text, message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"formids\":[1,2]", "EOF while parsing an object at line 1 column 16"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"1e400", "number overflow parsing '1e400' at line 1 column 5"},
      // The lexer stops at a NUL; what follows must still be seen.
      {"{\"formids\":[9]}\0garbage"sv, "trailing characters at line 1 column 16"},
      {"[1] \0"sv, "trailing characters at line 1 column 5"},
      {"7\0"sv, "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().describe(), c.message);
  }
}

// A NUL before or inside the value is rejected rather than taken as the end of input, even inside
// a string.
TEST(StrictJson, NulBeforeOrInsideTheValueIsAnError) {
  for (auto text : {"\0{}"sv, "[1,\0 2]"sv, "\"a\0b\""sv, "{\"a\":1\0"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(json::parse(text));
  }
}

// Near the 2 MiB body limit, spread over many lines: positions stay exact to the last value.
// (Reading grew with the square of the size once; this took minutes then.)
TEST(StrictJson, LargeDocumentKeepsExactPositions) {
  constexpr std::size_t n = 650'000;
  std::string text = "[\n";
  for (std::size_t i = 0; i < n; ++i) text += "0,\n";
  text += "\"x\"]";
  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().describe();
  // read_array converts element by element. The first bad element, index 650000 here, becomes the
  // path, and column 3 is the closing quote of "x".
  auto ids = json::read_array(*v, "a sequence", json::read_u32);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().describe_with_path(),
            "[650000]: invalid type: string \"x\", expected u32 at line 650002 column 3");
}

// Depth 128 parses and depth 129 fails. Only the message is compared, since the position is not
// part of this rule.
TEST(StrictJson, DepthLimitIs128) {
  std::string ok(128, '[');
  ok += std::string(128, ']');
  EXPECT_TRUE(json::parse(ok));
  std::string deep(129, '[');
  deep += std::string(129, ']');
  auto v = json::parse(deep);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "recursion limit exceeded");
}

TEST(StrictJson, InvalidUtf8IsASyntaxError) {
  EXPECT_FALSE(
      json::parse("\"\xC3"
                  "\x28\""));
  // The literal is split because "\xAD" followed by "a" would otherwise be read as a single,
  // longer hex escape.
  EXPECT_TRUE(
      json::parse("\"Mar\xC3\xAD"
                  "a\""));
}

// Unknown fields are ignored even when repeated, but a repeated known field fails. Errors point at
// the end of the offending value, or at the closing bracket or brace for length and missing-field
// errors. A quoted number or a float such as 25565.0 is a wrong type, while an out-of-range
// integer is a wrong value.
TEST(StrictJson, RecordRules) {
  struct Case {
    std::string_view text, result;
  };
  const Case cases[] = {
      {R"({"server_ip":"1.2.3.4","server_port":25565,"server_master_key":"k","master":"m"})", "ok"},
      {R"(["1.2.3.4",25565,"k","https://m"])", "ok"},
      {R"({"server_ip":"a","server_port":1,"server_master_key":"k","master":"m","extra":1,"extra":2})", "ok"},
      {R"({"server_ip":"a","server_ip":"b","server_port":1,"server_master_key":"k","master":"m"})",
       "duplicate field `server_ip` at line 1 column 32"},
      {R"({"server_ip":"a","server_port":1,"master":"m"})",
       "missing field `server_master_key` at line 1 column 46"},
      {R"(["a",1,"k"])", "invalid length 3, expected struct ClientPrefs with 4 elements at line 1 column 11"},
      {R"(["a",1,"k","m","x"])",
       "invalid length 5, expected struct ClientPrefs with 4 elements at line 1 column 19"},
      {R"({"server_ip":null,"server_port":1,"server_master_key":"k","master":"m"})",
       "server_ip: invalid type: null, expected a string at line 1 column 17"},
      {R"({"server_ip":"a","server_port":"25565","server_master_key":"k","master":"m"})",
       "server_port: invalid type: string \"25565\", expected u16 at line 1 column 38"},
      {R"({"server_ip":"a","server_port":70000,"server_master_key":"k","master":"m"})",
       "server_port: invalid value: integer `70000`, expected u16 at line 1 column 36"},
      {R"({"server_ip":"a","server_port":-1,"server_master_key":"k","master":"m"})",
       "server_port: invalid value: integer `-1`, expected u16 at line 1 column 33"},
      {R"({"server_ip":"a","server_port":25565.0,"server_master_key":"k","master":"m"})",
       "server_port: invalid type: floating point `25565.0`, expected u16 at line 1 column 38"},
      {R"("x")", "invalid type: string \"x\", expected struct ClientPrefs at line 1 column 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(prefs_error(c.text), c.result);
  }
}

// In {"formids":[1,-2]} the -2 occupies columns 15–16, hence column 16, and the index joins the
// field name as "formids[1]".
TEST(StrictJson, ArrayElementErrorsNameTheIndex) {
  constexpr json::FieldSpec fields[] = {{.name = "formids"}};
  auto v = json::parse("{\"formids\":[1,-2]}");
  ASSERT_TRUE(v);
  auto rec = json::Record::open(*v, "TalkingBody", fields, 1);
  ASSERT_TRUE(rec);
  auto ids = rec->field(
      "formids", [](const json::Value& x) { return json::read_array(x, "a sequence", json::read_u32); });
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().describe_with_path(),
            "formids[1]: invalid value: integer `-2`, expected u32 at line 1 column 16");
}

// A name and its alias together count as a duplicate, caught already by Record::open and named by
// the key seen second. With only the alias present, optional_field finds the value by the
// canonical name.
TEST(StrictJson, AliasesCountAsOneField) {
  constexpr json::FieldSpec fields[] = {{.name = "cell_id", .alias = "cellId", .required = false}};
  auto both = json::parse(R"({"cell_id":"a","cellId":"b"})");
  ASSERT_TRUE(both);
  auto rec = json::Record::open(*both, "PosBody", fields, 0);
  ASSERT_FALSE(rec);
  EXPECT_EQ(rec.error().message, "duplicate field `cellId`");

  auto alias = json::parse(R"({"cellId":"b"})");
  ASSERT_TRUE(alias);
  auto ok = json::Record::open(*alias, "PosBody", fields, 0);
  ASSERT_TRUE(ok);
  auto cell = ok->optional_field("cell_id", json::read_string);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->value(), "b");
}

// Narrowing to float does not fail on range: 1e39 becomes ±infinity, and 3.4028235e38 rounds
// exactly to the largest float.
TEST(StrictJson, FloatNarrowing) {
  struct Case {
    std::string_view text;
    float expected;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Case cases[] = {{"1.5", 1.5f},
                        {"2", 2.0f},
                        {"1e39", inf},
                        {"-1e39", -inf},
                        {"3.4028235e38", std::numeric_limits<float>::max()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v);
    auto f = json::read_f32(*v);
    ASSERT_TRUE(f);
    EXPECT_EQ(*f, c.expected);
  }
}

// Ordered keeps insertion order, and or_null writes an empty optional as null. The invalid byte
// 0xFF is replaced by U+FFFD (EF BF BD) and the backslash is escaped, with no spaces in the
// output.
TEST(JsonWrite, CompactOrderedWithNullsAndReplacement) {
  json::Ordered o;
  o["running"] = true;
  o["pid"] = json::or_null(std::optional<std::uint32_t>{});
  o["log_path"] = std::string("C:\\x\xff");
  EXPECT_EQ(json::dump(o), "{\"running\":true,\"pid\":null,\"log_path\":\"C:\\\\x\xEF\xBF\xBD\"}");
}
