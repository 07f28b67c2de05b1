#include "json/bind.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace relay::json::test {

struct Item {
  std::uint32_t n = 0;
  bool operator==(const Item&) const = default;
};
struct Strict {
  std::uint32_t a = 0;
  std::optional<std::string> c;
  std::vector<Item> items;
};
struct Empty {};

}  // namespace relay::json::test

namespace relay::json {
template <>
struct Binding<test::Item> {
  static constexpr std::string_view name = "Item";
  static constexpr auto members = std::tuple{member("n", &test::Item::n)};
};
template <>
struct Binding<test::Strict> {
  static constexpr std::string_view name = "Strict";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{member("a", &test::Strict::a), member("c", &test::Strict::c),
                                             member("items", &test::Strict::items)};
};
template <>
struct Binding<test::Empty> {
  static constexpr std::string_view name = "Empty";
  static constexpr bool deny_unknown = true;
  static constexpr auto members = std::tuple{};
};
}  // namespace relay::json

namespace relay::json {
namespace {

template <class T>
std::string whole_error(std::string_view text) {
  auto r = from_text<T>(text);
  return r ? "<ok>" : r.error().message_with_path();
}

struct Case {
  std::string_view text;
  std::string_view message;
};

TEST(JsonReader, SyntaxFaultsReportWhereReadingStopped) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {R"({"a": 1} x)", "trailing characters at line 1 column 10"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a": 1,})", "trailing comma at line 1 column 9"},
      {R"({"a": 1 "c": null})", "expected `,` or `}` at line 1 column 9"},
      {R"({1: 2})", "key must be a string at line 1 column 2"},
      {R"({"a": 1)", "EOF while parsing an object at line 1 column 7"},
      {R"({"items": [{"n": 1})", "items: EOF while parsing a list at line 1 column 19"},
      {R"({"c": "abc)", "c: EOF while parsing a string at line 1 column 10"},
      {"{\"c\": \"\xff\"}", "c: invalid unicode code point at line 1 column 9"},
      {"{\"c\": \"a\nb\"}", "c: control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {R"({"c": "\q"})", "c: invalid escape at line 1 column 9"},
      {R"({"a": 01})", "a: invalid number at line 1 column 8"},
      {R"({"a": tru})", "a: expected ident at line 1 column 10"},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_error<test::Strict>(c.text), c.message) << c.text;
}

TEST(JsonReader, DataFaultsNameTheFieldAndPosition) {
  const Case cases[] = {
      {R"({"a": "x"})", "a: invalid type: string \"x\", expected u32 at line 1 column 9"},
      {R"({"a": -1})", "a: invalid value: integer `-1`, expected u32 at line 1 column 8"},
      {R"({"a": 4294967296})", "a: invalid value: integer `4294967296`, expected u32 at line 1 column 16"},
      {R"({"a": 1.5})", "a: invalid type: floating point `1.5`, expected u32 at line 1 column 9"},
      {R"({"a": -0})", "a: invalid type: floating point `-0.0`, expected u32 at line 1 column 8"},
      {R"({"a": 1, "a": 2})", "duplicate field `a` at line 1 column 12"},
      {R"({"a": 1, "b": 2})", "unknown field `b`, expected one of `a`, `c`, `items` at line 1 column 12"},
      {R"({"c": 5})", "c: invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"items": [{"n": 1}, {"n": "x"}]})",
       "items[1].n: invalid type: string \"x\", expected u32 at line 1 column 30"},
      {R"({"items": {}})", "items: invalid type: map, expected a sequence at line 1 column 10"},
      {R"({"items": [null]})", "items[0]: invalid type: null, expected struct Item at line 1 column 15"},
      {R"({"items": [[1, 2]]})", "items[0]: trailing characters at line 1 column 16"},
      {R"([1, null, [], 9])", "trailing characters at line 1 column 15"},
      {R"(true)", "invalid type: boolean `true`, expected struct Strict at line 1 column 4"},
      {"{\n  \"a\": \"two\"\n}", "a: invalid type: string \"two\", expected u32 at line 2 column 12"},
  };
  for (const auto& c : cases) EXPECT_EQ(whole_error<test::Strict>(c.text), c.message) << c.text;
  EXPECT_EQ(whole_error<test::Empty>(R"({"x": 1})"), "unknown field `x`, there are no fields at line 1 column 4");
  EXPECT_EQ(whole_error<std::uint64_t>("18446744073709551616"),
            "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20");
}

TEST(JsonReader, DebugFormQuotesTheDescriptionAndNamesThePathWhenThereIsOne) {
  auto nested = from_text<test::Strict>(R"({"items": [{"n": "x"}]})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().debug(), R"(ReadError { description: "invalid type: string \"x\", expected u32", )"
                                    R"(path: "items[0].n", line: 1, column: 20 })");
  auto top = from_text<test::Strict>("{");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error().debug(), R"(ReadError { description: "EOF while parsing an object", line: 1, column: 1 })");
}

TEST(JsonReader, NumbersBeyondTheRangeOfADoubleAreRefusedAndTinyOnesReadAsZero) {
  const std::string digits400 = "1" + std::string(399, '7');
  const Case refused[] = {
      {R"({"a": 1e999})", "a: number out of range at line 1 column 11"},
      {R"({"a": -1e999})", "a: number out of range at line 1 column 12"},
      {R"({"a": 0.1e310})", "a: number out of range at line 1 column 13"},
      {R"({"a": 1e99999999999999999999999})", "a: number out of range at line 1 column 31"},
  };
  for (const auto& c : refused) EXPECT_EQ(whole_error<test::Strict>(c.text), c.message) << c.text;
  EXPECT_EQ(whole_error<test::Strict>(R"({"a": )" + digits400 + "}"), "a: number out of range at line 1 column 406");
  EXPECT_EQ(whole_error<double>("1.8e308"), "number out of range at line 1 column 7");
  EXPECT_EQ(whole_error<double>(digits400), "number out of range at line 1 column 400");
  EXPECT_EQ(whole_error<float>("-1e999"), "number out of range at line 1 column 6");
  EXPECT_EQ(whole_error<Value>("[1, 1e400]"), "number out of range at line 1 column 9");

  struct Read {
    std::string text;
    double value;
  };
  const Read read[] = {
      {"1e-999", 0.0},
      {"-1e-400", -0.0},
      {"1e-99999999999999999999999", 0.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"0." + std::string(400, '0') + "1e400", 0.1},
      {digits400 + "e-399", 1.777777777777778},
  };
  for (const auto& r : read) {
    auto v = from_text<double>(r.text);
    ASSERT_TRUE(v) << r.text << ": " << v.error().message();
    EXPECT_DOUBLE_EQ(*v, r.value) << r.text;
    EXPECT_EQ(std::signbit(*v), std::signbit(r.value)) << r.text;
  }
}

TEST(JsonReader, ReadsRecordsAsObjectsOrArrays) {
  auto a = from_text<test::Strict>(R"( {"items": [{"n": 1}, [2], []], "c": null, "a": 18} )");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->a, 18u);
  EXPECT_FALSE(a->c);
  EXPECT_EQ(a->items, (std::vector<test::Item>{{1}, {2}, {0}}));

  auto b = from_text<test::Strict>(R"([7, "x"])");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->a, 7u);
  EXPECT_EQ(b->c, "x");

  EXPECT_EQ(*from_text<std::uint64_t>("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(*from_text<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(*from_text<std::string>(R"("\u00e9\ud83d\ude00\n")"), "\xC3\xA9\xF0\x9F\x98\x80\n");
}

TEST(JsonReader, PrefixReadingIgnoresWhatFollows) {
  auto r = from_prefix<test::Strict>(R"({"a": 3} and then some {)");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->a, 3u);
  EXPECT_FALSE(from_prefix<test::Strict>(""));
  EXPECT_EQ(from_prefix<test::Strict>("").error().category, ReadError::Category::eof);
  EXPECT_TRUE(from_prefix<test::Strict>(R"({"a": "x"})").error().is_data());
  EXPECT_FALSE(from_prefix<test::Strict>(R"({"a" 1})").error().is_data());
}

TEST(JsonReader, FreeFormValuesKeepOrderAndLastDuplicate) {
  auto v = from_text<Value>(R"({"z": [1, -2, 1.5, "x", null, true], "a": {}, "z": 3})");
  ASSERT_TRUE(v);
  EXPECT_EQ(to_compact(*v), R"({"z":3,"a":{}})");
  std::string deep(200, '[');
  EXPECT_EQ(from_text<Value>(deep).error().message(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, SkipsUnknownMembersOfAnyShape) {
  auto v = from_text<test::Item>(R"({"x": {"deep": [1, {"y": [null, "}"]}], "k": -1e5}, "n": 4, "w": []})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->n, 4u);
  EXPECT_EQ(whole_error<test::Item>(R"({"x": [1 2], "n": 4})"), "x: expected `,` or `]` at line 1 column 10");
}

TEST(JsonReader, RawValueGivesTheExactTextOfTheValueAhead) {
  const Case cases[] = {
      {"true", "true"},
      {" \t\r\n-1.5e3 \n", "-1.5e3"},
      {R"(  "a\u00e9\"b\\" )", R"("a\u00e9\"b\\")"},
      {R"({ "a" : [1, {"b": null}, "]}"] , "c":{} } )", R"({ "a" : [1, {"b": null}, "]}"] , "c":{} })"},
      {"[ ]", "[ ]"},
      {"\"Ã©\"", "\"Ã©\""},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string_view raw;
    ASSERT_TRUE(r.raw_value(raw)) << c.text;
    EXPECT_EQ(raw, c.message) << c.text;
    EXPECT_GE(raw.data(), c.text.data());  // a view of the text read, not a copy
    EXPECT_LE(raw.data() + raw.size(), c.text.data() + c.text.size());
    EXPECT_TRUE(r.end_of_text()) << c.text;
  }

  // Members and elements one after another, each with its own exact text.
  std::string_view text = R"({"params": {"x": [1,2]}, "result" :"s\n"})";
  Reader r(text);
  r.peek_ws();
  r.eat();
  bool first = true;
  std::string key;
  std::vector<std::string> spans;
  while (r.next_key(first, key) == Reader::Next::item) {
    ASSERT_TRUE(r.parse_colon());
    std::string_view raw;
    ASSERT_TRUE(r.raw_value(raw));
    spans.push_back(key + "=" + std::string(raw));
  }
  EXPECT_TRUE(r.end_object(true));
  EXPECT_EQ(spans, (std::vector<std::string>{R"(params={"x": [1,2]})", R"(result="s\n")"}));
}

TEST(JsonReader, RawValueChecksWhatItPasses) {
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  ", "EOF while parsing a value at line 1 column 2"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {R"({"a": "\q"})", "invalid escape at line 1 column 9"},
      {"{\"a\": \"\xff\"}", "invalid unicode code point at line 1 column 9"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1,]", "expected value at line 1 column 4"},
  };
  for (const auto& c : cases) {
    Reader r(c.text);
    std::string_view raw;
    EXPECT_FALSE(r.raw_value(raw)) << c.text;
    EXPECT_EQ(r.error().message(), c.message) << c.text;
  }
}

TEST(JsonFloat, WritesShortestForm) {
  EXPECT_EQ(format_float(80.5), "80.5");
  EXPECT_EQ(format_float(1.0), "1.0");
  EXPECT_EQ(format_float(1e20), "1e20");
  EXPECT_EQ(format_float(0.0001), "0.0001");
  EXPECT_EQ(format_float(1.5e-7), "1.5e-7");
  EXPECT_EQ(to_compact(write_float(0.1f)), "0.1");
}

}  // namespace
}  // namespace relay::json
