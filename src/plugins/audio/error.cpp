#include "plugins/audio/error.hpp"

#include <fmt/format.h>

#include "api/types.hpp"
#include "logging.hpp"
#include "util/quote.hpp"
#include "util/visitor.hpp"

namespace relay::plugins::audio::error {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::audio";

using util::Visitor;

}  // namespace

unsigned AudioError::status() const {
  return std::visit(Visitor{
                        [](const EmptyBody&) { return 400u; },
                        [](const TooLarge&) { return 413u; },
                        [](const Undecodable&) { return 400u; },
                        [](const TooLong&) { return 413u; },
                        [](const TooManyClips&) { return 429u; },
                        [](const NoDevice&) { return 503u; },
                        [](const VolumeOutOfRange&) { return 400u; },
                        [](const EngineStopped&) { return 500u; },
                    },
                    kind_);
}

std::string AudioError::message() const {
  return std::visit(
      Visitor{
          [](const EmptyBody&) -> std::string { return "audio clip body is empty"; },
          [](const TooLarge& e) {
            return fmt::format("audio clip is {} bytes; the maximum is {} bytes", e.size, e.max);
          },
          [](const Undecodable& e) {
            return fmt::format(
                "could not decode audio clip: {}; supported formats are mp3, wav, flac, ogg/vorbis, m4a/aac",
                e.decoder_error);
          },
          [](const TooLong& e) { return fmt::format("audio clip is {:.1f}s; the maximum is 300s", e.secs); },
          [](const TooManyClips& e) {
            return fmt::format("{} clips are already playing; the maximum is {}", e.active, e.max);
          },
          [](const NoDevice& e) { return fmt::format("no audio output device available: {}", e.output_error); },
          [](const VolumeOutOfRange&) -> std::string { return "volume must be between 0.0 and 2.0"; },
          [](const EngineStopped&) -> std::string { return "the audio engine is not running"; },
      },
      kind_);
}

std::string AudioError::debug() const {
  return std::visit(
      Visitor{
          [](const EmptyBody&) -> std::string { return "EmptyBody"; },
          [](const TooLarge& e) { return fmt::format("TooLarge {{ size: {}, max: {} }}", e.size, e.max); },
          [](const Undecodable& e) {
            return "Undecodable(" + util::debug_quoted(std::string_view(e.decoder_error)) + ")";
          },
          [](const TooLong& e) { return fmt::format("TooLong {{ secs: {} }}", e.secs); },
          [](const TooManyClips& e) { return fmt::format("TooManyClips {{ active: {}, max: {} }}", e.active, e.max); },
          [](const NoDevice& e) { return "NoDevice(" + util::debug_quoted(std::string_view(e.output_error)) + ")"; },
          [](const VolumeOutOfRange&) -> std::string { return "VolumeOutOfRange"; },
          [](const EngineStopped&) -> std::string { return "EngineStopped"; },
      },
      kind_);
}

http::Response AudioError::into_response() const {
  if (is<NoDevice>() || is<EngineStopped>()) RELAY_ERROR(kTarget, "Audio request failed", log::field("error", debug()));
  return api::error_response(status(), message());
}

}  // namespace relay::plugins::audio::error
