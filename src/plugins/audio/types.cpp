#include "plugins/audio/types.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "util/form.hpp"

namespace relay::plugins::audio::types {

namespace {

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    if (x != b[i]) return false;
  }
  return true;
}

// A decimal floating-point text: an optional sign, then "inf", "infinity" or
// "nan" in any letter case, or digits with an optional point and exponent.
// A value past the range of f32 reads as an infinity.
std::optional<float> parse_f32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (equals_ignore_case(text, "inf") || equals_ignore_case(text, "infinity"))
    return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
  if (equals_ignore_case(text, "nan")) return std::numeric_limits<float>::quiet_NaN();
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports both overflow and underflow; tell them apart by the exponent's sign.
    double wide = std::strtod(std::string(text).c_str(), nullptr);
    value = std::fabs(wide) > 1 ? std::numeric_limits<float>::infinity() : 0.0f;
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

json::Value number_or_null(double value) { return std::isfinite(value) ? json::Value(value) : json::Value(nullptr); }
json::Value number_or_null(const std::optional<double>& value) {
  return value ? number_or_null(*value) : json::Value(nullptr);
}

}  // namespace

std::expected<PlayQuery, std::string> PlayQuery::parse(std::optional<std::string_view> query) {
  PlayQuery out;
  bool seen_volume = false;
  for (auto& [key, value] : util::form_pairs(query.value_or(""))) {
    if (key != "volume") return std::unexpected(fmt::format("unknown field `{}`, expected `volume`", key));
    if (seen_volume) return std::unexpected(std::string("duplicate field `volume`"));
    seen_volume = true;
    auto volume = parse_f32(value);
    if (!volume) return std::unexpected(std::string("invalid float literal"));
    out.volume = *volume;
  }
  return out;
}

json::Value PlayClipResponse::to_json() const {
  json::Value out = json::Value::object();
  out["clip_id"] = clip_id;
  out["duration_secs"] = number_or_null(duration_secs);
  out["active_clips"] = active_clips;
  return out;
}

json::Value StopClipResponse::to_json() const {
  json::Value out = json::Value::object();
  out["stopped"] = stopped;
  out["active_clips"] = active_clips;
  return out;
}

json::Value ActiveClip::to_json() const {
  json::Value out = json::Value::object();
  out["clip_id"] = clip_id;
  out["content_type"] = content_type;
  out["bytes"] = bytes;
  out["elapsed_secs"] = number_or_null(elapsed_secs);
  out["duration_secs"] = number_or_null(duration_secs);
  return out;
}

json::Value AudioStatusResponse::to_json() const {
  json::Value out = json::Value::object();
  out["stream_open"] = stream_open;
  json::Value clips = json::Value::array();
  for (const auto& clip : active_clips) clips.push_back(clip.to_json());
  out["active_clips"] = std::move(clips);
  return out;
}

}  // namespace relay::plugins::audio::types
