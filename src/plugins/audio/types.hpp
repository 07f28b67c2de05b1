#pragma once
// The query, bodies and answers of the audio routes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/bind.hpp"

namespace relay::plugins::audio::types {

// The query of /play: `volume` only, 1.0 when absent.
struct PlayQuery {
  float volume = 1.0f;

  // Reads a URL-encoded query (none or "" give the defaults). Refuses other
  // members, a repeated `volume` and a value that is no number, with the text
  // the query rejection carries ("unknown field `x`, expected `volume`").
  static std::expected<PlayQuery, std::string> parse(std::optional<std::string_view> query);
};

// The body of /stop: no `clip_id` (or null) stops every clip.
struct StopClipRequest {
  std::optional<std::string> clip_id;
};

struct PlayClipResponse {
  std::string clip_id;
  std::optional<double> duration_secs;
  std::uint64_t active_clips = 0;

  json::Value to_json() const;
};

struct StopClipResponse {
  std::uint64_t stopped = 0;
  std::uint64_t active_clips = 0;

  json::Value to_json() const;
};

struct ActiveClip {
  std::string clip_id;
  std::string content_type;
  std::uint64_t bytes = 0;
  double elapsed_secs = 0;
  std::optional<double> duration_secs;

  json::Value to_json() const;
};

struct AudioStatusResponse {
  bool stream_open = false;
  std::vector<ActiveClip> active_clips;

  json::Value to_json() const;
};

}  // namespace relay::plugins::audio::types

template <>
struct relay::json::Binding<relay::plugins::audio::types::StopClipRequest> {
  static constexpr std::string_view name = "StopClipRequest";
  static constexpr auto members =
      std::tuple{json::member("clip_id", &relay::plugins::audio::types::StopClipRequest::clip_id)};
  static constexpr bool deny_unknown = true;
};
