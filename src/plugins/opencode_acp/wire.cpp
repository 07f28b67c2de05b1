#include "plugins/opencode_acp/wire.hpp"

#include <array>

#include <fmt/format.h>

#include "json/fields.hpp"
#include "util/form.hpp"

namespace relay::plugins::opencode_acp::wire {

acp::protocol::SessionConfigValue ConfigValue::to_acp() const {
  if (const auto* id = std::get_if<ValueId>(&kind)) return id->value;
  return std::get<Boolean>(kind).value;
}

std::expected<StoredSessionsQuery, std::string> StoredSessionsQuery::parse(std::optional<std::string_view> query) {
  static constexpr std::array<std::string_view, 3> names{"mount", "path", "cursor"};
  StoredSessionsQuery out;
  std::array<bool, 3> seen{};
  for (auto& [name, value] : util::form_pairs(query.value_or(""))) {
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    if (index == names.size()) return std::unexpected(json::detail::unknown_field(name, names));
    if (seen[index]) return std::unexpected(fmt::format("duplicate field `{}`", name));
    seen[index] = true;
    if (index == 0) out.mount = std::move(value);
    else if (index == 1) out.path = std::move(value);
    else out.cursor = std::move(value);
  }
  if (!seen[0]) return std::unexpected(std::string("missing field `mount`"));
  return out;
}

void write_json(json::Writer& w, const RunningAgentsResponse& r) {
  w.begin_object().key("agents");
  acp::write_json(w, r.agents);
  w.end_object();
}

void write_json(json::Writer& w, const StoredSession& r) {
  w.begin_object().key("session_id").string(r.session_id).key("cwd");
  acp::write_json(w, r.cwd);
  w.key("agent_kind").string(config::to_string(r.agent_kind));
  if (r.title) w.key("title").string(*r.title);
  if (r.updated_at) w.key("updated_at").string(*r.updated_at);
  w.key("running").boolean(r.running).end_object();
}

void write_json(json::Writer& w, const StoredSessionPage& r) {
  w.begin_object().key("sessions").begin_array();
  for (const auto& session : r.sessions) write_json(w, session);
  w.end_array();
  if (r.next_cursor) w.key("next_cursor").string(*r.next_cursor);
  w.end_object();
}

void write_json(json::Writer& w, const SessionResponse& r) {
  w.begin_object().key("session");
  acp::write_json(w, r.session);
  w.end_object();
}

void write_json(json::Writer& w, const PromptAccepted& r) {
  w.begin_object().key("prompt_seq").number(r.prompt_seq).end_object();
}

void write_json(json::Writer& w, const CancelResponse& r) {
  w.begin_object().key("prompt_seq");
  if (r.prompt_seq) w.number(*r.prompt_seq);
  else w.null();
  w.end_object();
}

void write_json(json::Writer& w, const PermissionResolvedResponse& r) {
  w.begin_object().key("resolved").boolean(r.resolved).end_object();
}

void write_json(json::Writer& w, const ConfigOptionsResponse& r) {
  w.begin_object().key("config_options");
  acp::write_json(w, r.config_options);
  w.end_object();
}

void write_json(json::Writer& w, const ClosedResponse& r) {
  w.begin_object().key("closed").boolean(r.closed).end_object();
}

}  // namespace relay::plugins::opencode_acp::wire

namespace relay::json {

namespace {

using plugins::opencode_acp::wire::ConfigValue;

constexpr std::string_view kWhat = "internally tagged enum ConfigValue";
constexpr std::array<std::string_view, 2> kTags{"value_id", "boolean"};

// The variant a tag names, or none.
std::optional<std::size_t> variant_of(std::string_view tag) {
  for (std::size_t i = 0; i < kTags.size(); ++i)
    if (kTags[i] == tag) return i;
  return std::nullopt;
}

// Reads the variant's one member value from `sub` into `out`; the sub-reader's fault on failure.
bool read_member_value(Reader& sub, std::size_t variant, ConfigValue& out) {
  if (variant == 0) {
    ConfigValue::ValueId id;
    if (!detail::read_string(sub, id.value, "a string")) return false;
    out.kind = std::move(id);
  } else {
    ConfigValue::Boolean flag;
    if (!detail::read_bool(sub, flag.value)) return false;
    out.kind = flag;
  }
  return true;
}

// {"type": tag, "value": v} with the members in any order.
bool read_object_form(Reader& r, std::string_view text, ConfigValue& out) {
  std::string tag;
  if (!tag_of(r, text, "type", tag, "variant identifier")) return false;
  auto variant = variant_of(tag);
  if (!variant) return unknown_variant(r, tag, kTags);

  static constexpr std::array<std::string_view, 1> members{"value"};
  Reader scan(text);
  scan.eat();
  bool first = true;
  bool seen = false;
  std::string key;
  while (scan.next_key(first, key) == Reader::Next::item) {
    scan.parse_colon();
    if (key == "type") {
      scan.ignore_value();
      continue;
    }
    if (key != "value") return fail_after(r, detail::unknown_field(key, members));
    if (seen) return fail_after(r, "duplicate field `value`");
    if (!read_member_value(scan, *variant, out)) return fail_after(r, scan.error().description);
    seen = true;
  }
  if (!seen) return fail_after(r, "missing field `value`");
  return true;
}

// [tag, value].
bool read_array_form(Reader& r, std::string_view text, ConfigValue& out) {
  Reader scan(text);
  scan.eat();
  bool first = true;
  if (scan.next_element(first) != Reader::Next::item) return fail_after(r, "missing field `type`");
  std::string tag;
  if (!detail::read_string(scan, tag, "variant identifier")) return fail_after(r, scan.error().description);
  auto variant = variant_of(tag);
  if (!variant) return unknown_variant(r, tag, kTags);
  if (scan.next_element(first) != Reader::Next::item) {
    return fail_after(r, fmt::format("invalid length 0, expected struct variant ConfigValue::{} with 1 element",
                                     *variant == 0 ? "ValueId" : "Boolean"));
  }
  if (!read_member_value(scan, *variant, out)) return fail_after(r, scan.error().description);
  std::size_t values = 1;
  while (scan.next_element(first) == Reader::Next::item) {
    scan.ignore_value();
    ++values;
  }
  if (values > 1) return fail_after(r, fmt::format("invalid length {}, expected 1 element in sequence", values));
  return true;
}

}  // namespace

bool Binding<ConfigValue>::read(Reader& r, ConfigValue& out) {
  auto c = r.peek_ws();
  if (!c) return r.fail_peek(Reader::Code::eof_value);
  if (*c != '{' && *c != '[') {
    r.fail_invalid_type(kWhat);
    r.fix_position();
    return false;
  }
  // The whole value is checked first, so a syntax fault is reported as the reader finds it.
  std::string_view text;
  if (!r.raw_value(text)) return false;
  return *c == '{' ? read_object_form(r, text, out) : read_array_form(r, text, out);
}

}  // namespace relay::json
