#include "plugins/opencode_acp/acp/event_log.hpp"

#include "json/writer.hpp"
#include "logging.hpp"

namespace relay::plugins::opencode_acp::acp {

namespace {

constexpr std::string_view kTarget = "quorvane_relay::plugins::opencode_acp::acp::session";

std::size_t decimal_digits(std::uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

std::string* text_of(AgentControlEvent& event) {
  auto* chunk = event.message_chunk();
  if (!chunk) return nullptr;
  auto* text = std::get_if<ContentPart::Text>(&chunk->content.kind);
  return text ? &text->text : nullptr;
}

}  // namespace

bool EventLog::joins(const AgentControlEvent& last, const AgentControlEvent& next) {
  if (last.kind.index() != next.kind.index()) return false;
  const auto* a = last.message_chunk();
  const auto* b = next.message_chunk();
  if (!a || !b || !a->message_id || !b->message_id || *a->message_id != *b->message_id) return false;
  return std::holds_alternative<ContentPart::Text>(a->content.kind) &&
         std::holds_alternative<ContentPart::Text>(b->content.kind);
}

std::size_t EventLog::json_length(const AgentControlEnvelope& envelope) {
  scratch_.clear();
  json::Writer w(scratch_);
  write_json(w, envelope);
  return scratch_.size();
}

std::size_t EventLog::escaped_length(const std::string& text) {
  scratch_.clear();
  json::Writer w(scratch_);
  w.string(text);
  return scratch_.size() - 2;  // without the quotes
}

void EventLog::append(const AgentControlEnvelope& envelope) {
  if (!entries_.empty() && joins(entries_.back().envelope.event, envelope.event)) {
    Entry& last = entries_.back();
    const auto& piece = std::get<ContentPart::Text>(envelope.event.message_chunk()->content.kind).text;
    std::size_t grown = last.bytes + escaped_length(piece) + decimal_digits(envelope.seq) -
                        decimal_digits(last.envelope.seq);
    text_of(last.envelope.event)->append(piece);
    last.envelope.seq = envelope.seq;
    bytes_ += grown - last.bytes;
    last.bytes = grown;
  } else {
    std::size_t length = json_length(envelope);
    entries_.push_back(Entry{envelope, length});
    bytes_ += length;
  }
  keep_bound(envelope.seq);
}

void EventLog::keep_bound(std::uint64_t seq) {
  if (bytes_ <= max_bytes_ || entries_.size() < 2) return;
  if (!warned_) {
    warned_ = true;
    RELAY_WARN(kTarget, "the session's event log is over its bound; dropping its oldest events",
               log::field("max_bytes", max_bytes_), log::field("seq", seq));
  }
  while (bytes_ > max_bytes_ && entries_.size() > 1) {
    bytes_ -= entries_.front().bytes;
    entries_.pop_front();
    ++dropped_;
  }
}

std::vector<AgentControlEnvelope> EventLog::entries() const {
  std::vector<AgentControlEnvelope> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.envelope);
  return out;
}

}  // namespace relay::plugins::opencode_acp::acp
