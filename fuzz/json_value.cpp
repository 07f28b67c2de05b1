// The strict JSON reader on any text: its three ways of reading a value
// (keeping it, checking it, viewing its text) accept the same texts (checking
// and viewing fail with the same message; keeping names a trailing comma as
// such, the others as a missing value), what it accepts holds only finite
// numbers (a lone one as the C library reads it), and written and read again
// gives the same value.
#include <cmath>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "json/bind.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

using relay::json::Reader;
using relay::json::Value;

namespace {

// True when every number in `v` is finite (one out of a double's range is refused, never kept).
bool finite_numbers(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured())
    for (const auto& item : v)
      if (!finite_numbers(item)) return false;
  return true;
}

std::optional<Value> read_value(std::string_view text, std::string* message) {
  Reader r(text);
  Value v;
  if (r.parse_value(v) && r.end_of_text()) return v;
  *message = r.error().message_with_path();
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view text = as_text(data, size);
  std::string message;
  const std::optional<Value> value = read_value(text, &message);

  Reader checking(text);
  const bool checked = checking.ignore_value() && checking.end_of_text();
  FUZZ_CHECK(checked == value.has_value(), "checking and keeping a value accept differently");

  Reader viewing(text);
  std::string_view raw;
  const bool viewed = viewing.raw_value(raw) && viewing.end_of_text();
  FUZZ_CHECK(viewed == value.has_value(), "viewing and keeping a value accept differently");
  if (!viewed) {
    FUZZ_CHECK(viewing.error().message_with_path() == checking.error().message_with_path(),
               "viewing and checking fail differently");
    return 0;
  }
  FUZZ_CHECK(finite_numbers(*value), "a number beyond a double's range was kept");
  if (value->is_number_float()) {
    // A lone number keeps the value the C library reads from its text (which
    // reads a number beyond the range as infinite, so that one was refused).
    const double expected = std::strtod(std::string(raw).c_str(), nullptr);
    FUZZ_CHECK(expected == value->get<double>(), "a number read as another value than its text says");
  }
  FUZZ_CHECK(raw.data() >= text.data() && raw.data() + raw.size() <= text.data() + text.size(),
             "the value's text lies outside the text read");
  std::string unused;
  auto from_raw = read_value(raw, &unused);
  FUZZ_CHECK(from_raw && *from_raw == *value, "the value's text reads as another value");

  // Written compactly (and through the streaming writer), it reads back as itself.
  const std::string compact = relay::json::to_compact(*value);
  auto again = read_value(compact, &unused);
  FUZZ_CHECK(again && *again == *value, "a written value reads back as another value");
  FUZZ_CHECK(relay::json::to_compact(*again) == compact, "writing is not stable");
  std::string streamed;
  relay::json::Writer w(streamed);
  w.value(*value);
  FUZZ_CHECK(w.ok() && streamed == compact, "the streaming writer writes the value otherwise");
  auto pretty = read_value(relay::json::to_pretty(*value), &unused);
  FUZZ_CHECK(pretty && *pretty == *value, "an indented value reads back as another value");
  return 0;
}
