#include "json/writer.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace relay::json {
namespace {

std::string written(auto write) {
  std::string out;
  Writer w(out);
  write(w);
  EXPECT_TRUE(w.ok()) << out;
  return out;
}

TEST(JsonWriter, EscapesTextsLikeTheValueWriter) {
  const std::string texts[] = {
      "",  "plain", "say \"hi\" \\ /", "\b\f\n\r\t", std::string("\x00\x01\x1f\x7f", 4), "ü😀 é",
      "\xE2\x80\xA8 line separator",
  };
  for (const auto& t : texts) EXPECT_EQ(written([&](Writer& w) { w.string(t); }), Value(t).dump()) << t;
  EXPECT_EQ(written([](Writer& w) { w.string("\x01\x1f"); }), R"("\u0001\u001f")");
}

TEST(JsonWriter, TellsTheLengthOfAWrittenStringBeforeItIsWritten) {
  // Every byte the writer escapes at each place of the first blocks the count skips, and runs of bytes it does not.
  std::vector<std::string> texts = {"", "plain", "say \"hi\" \\ /", std::string(100, 'a'), "ü😀 é \x7f"};
  for (int c : {0x00, 0x01, 0x08, 0x0a, 0x1f, int{'"'}, int{'\\'}, 0x20, 0x21, 0x5b, 0x5d, 0x7f, 0x80, 0xc3}) {
    for (std::size_t at = 0; at < 70; ++at) {
      std::string text(75, 'x');
      text[at] = static_cast<char>(c);
      if (c == 0xc3) text[at + 1] = static_cast<char>(0xbc);  // ü
      texts.push_back(text);
    }
  }
  for (const auto& t : texts) {
    std::string out;
    Writer w(out);
    w.string(t);
    if (!w.ok()) continue;  // not UTF-8
    EXPECT_EQ(written_string_size(t), out.size()) << Value(t).dump();
  }
}

TEST(JsonWriter, WritesNumbersLikeTheValueWriter) {
  EXPECT_EQ(written([](Writer& w) { w.number(std::numeric_limits<std::uint64_t>::max()); }), "18446744073709551615");
  EXPECT_EQ(written([](Writer& w) { w.number(std::numeric_limits<std::int64_t>::min()); }), "-9223372036854775808");
  EXPECT_EQ(written([](Writer& w) { w.number(std::int32_t{-32601}); }), "-32601");
  for (double d : {40.0, 0.1, 1e20, 1.5e-7, -2.25, 1e15, 123456789.125})
    EXPECT_EQ(written([&](Writer& w) { w.number(d); }), Value(d).dump()) << d;
  EXPECT_EQ(written([](Writer& w) { w.number(40.0); }), "40.0");
}

TEST(JsonWriter, PlacesCommasAndColonsInNestedRecords) {
  auto text = written([](Writer& w) {
    w.begin_object().key("a").begin_array().end_array().key("b").begin_object().end_object();
    w.key("c").begin_array().number(1).begin_object().key("d").null().end_object().boolean(false).end_array();
    w.key("e").value(Value::parse(R"({"z": 1, "a": [true]})")).key("f").raw(R"({"x":1})").end_object();
  });
  EXPECT_EQ(text, R"({"a":[],"b":{},"c":[1,{"d":null},false],"e":{"z":1,"a":[true]},"f":{"x":1}})");
}

TEST(JsonWriter, FailsOnTextThatIsNotUtf8AndKeepsTheFirstFailure) {
  struct Case {
    void (*write)(Writer&);
    std::string_view message;
  };
  const Case cases[] = {
      {[](Writer& w) { w.string("a\xff"); }, "text contains invalid UTF-8 characters"},
      {[](Writer& w) { w.key("\xc3").null(); }, "text contains invalid UTF-8 characters"},
      {[](Writer& w) { w.path(std::string_view("/tmp/\xed\xa0\x80")); }, "path contains invalid UTF-8 characters"},
      {[](Writer& w) { w.path(std::filesystem::path("/tmp/\xc0\xaf")).string("\xff"); },
       "path contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    std::string out;
    Writer w(out);
    c.write(w);
    ASSERT_FALSE(w.ok());
    EXPECT_EQ(w.status().error().message(), c.message);
  }
  std::string out;
  Writer w(out);
  w.path(std::string_view("/tmp/é"));
  EXPECT_TRUE(w.status());
  EXPECT_EQ(out, R"("/tmp/é")");
}

}  // namespace
}  // namespace relay::json
