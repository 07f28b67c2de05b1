// The records a coding agent sends, read from any text (the first byte picks
// the record), then turned into the session's events and written as clients
// read them: the written events are JSON, and a path that an event tells
// inside the mount is relative, climbs nowhere and names what the agent named.
#include <filesystem>

#include "check.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "plugins/opencode_acp/acp/event.hpp"
#include "plugins/opencode_acp/acp/protocol.hpp"

namespace acp = relay::plugins::opencode_acp::acp;
namespace proto = acp::protocol;
namespace fs = std::filesystem;

namespace {

const fs::path kRoot = "/home/user/project";

template <class T>
void check_written(const T& record) {
  std::string out;
  relay::json::Writer w(out);
  write_json(w, record);
  if (!w.ok()) return;  // a host path that is not UTF-8, the one thing that cannot be written
  relay::json::Reader r(out);
  FUZZ_CHECK(r.ignore_value() && r.end_of_text(), "a written event is not JSON");
}

// The names of a path once "." and ".." are resolved, without empty ones.
std::vector<std::string> parts(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.lexically_normal())
    if (!part.empty()) out.push_back(part.string());
  return out;
}

void check_path(std::string_view reported) {
  const acp::AgentPath path = acp::AgentPath::from_host(reported, kRoot);
  if (path.scope == acp::AgentPath::Scope::Host) {
    FUZZ_CHECK(path.path == reported, "a path outside the mount was not kept as reported");
    return;
  }
  const fs::path relative(path.path);
  FUZZ_CHECK(!relative.has_root_path(), "a path told inside the mount is not relative");
  for (const auto& part : relative) FUZZ_CHECK(part != "..", "a path told inside the mount climbs out of it");
  FUZZ_CHECK(parts(kRoot / relative) == parts(fs::path(reported)), "a path told inside the mount names another entry");
}

void check_tool_paths(const std::vector<proto::ToolCallContent>& content,
                      const std::vector<proto::ToolCallLocation>& locations) {
  for (const auto& c : content)
    if (auto* diff = std::get_if<proto::Diff>(&c.kind)) check_path(diff->path);
  for (const auto& l : locations) check_path(l.path);
}

void session_update(std::string_view text) {
  auto n = proto::from_json<proto::SessionNotification>(text);
  if (!n) return;
  if (auto* call = std::get_if<proto::ToolCall>(&n->update.kind)) check_tool_paths(call->content, call->locations);
  if (auto* patch = std::get_if<proto::ToolCallUpdate>(&n->update.kind))
    check_tool_paths(patch->content.value_or(std::vector<proto::ToolCallContent>{}),
                     patch->locations.value_or(std::vector<proto::ToolCallLocation>{}));
  FUZZ_CHECK(!proto::kind_name(n->update).empty(), "an update without a kind name");
  check_written(acp::AgentControlEvent::from_update(std::move(n->update), kRoot));
}

void permission_request(std::string_view text) {
  auto req = proto::from_json<proto::RequestPermissionRequest>(text);
  if (!req) return;
  check_tool_paths(req->tool_call.content.value_or(std::vector<proto::ToolCallContent>{}),
                   req->tool_call.locations.value_or(std::vector<proto::ToolCallLocation>{}));
  acp::PermissionRequest shown{proto::RequestId::number(7), acp::ToolCallPatch::from_acp(req->tool_call, kRoot), {}};
  for (auto& option : req->options) shown.options.push_back(acp::PermissionChoice::from(option));
  check_written(shown);
}

void initialize(std::string_view text) {
  auto init = proto::from_json<proto::InitializeResponse>(text);
  if (!init) return;
  check_written(acp::AgentFeatures::from(init->agent_capabilities));
  if (init->agent_info) check_written(acp::AgentInfo::from(*init->agent_info));
}

template <class Opened>
void opened(std::string_view text) {
  auto session = proto::from_json<Opened>(text);
  if (!session) return;
  if (session->modes) check_written(acp::ModeState::from(*session->modes));
  if (session->config_options) check_written(acp::ConfigOption::from_acp_list(*session->config_options));
}

void config_answer(std::string_view text) {
  auto answer = proto::from_json<proto::SetSessionConfigOptionResponse>(text);
  if (answer) check_written(acp::ConfigOption::from_acp_list(answer->config_options));
}

template <class T>
void read_only(std::string_view text) {
  (void)proto::from_json<T>(text);
}

using Reader = void (*)(std::string_view);
constexpr Reader kRecords[] = {
    session_update,
    permission_request,
    initialize,
    opened<proto::NewSessionResponse>,
    opened<proto::LoadSessionResponse>,
    config_answer,
    read_only<proto::PromptResponse>,
    read_only<proto::ListSessionsResponse>,
    read_only<proto::CancelRequestNotification>,
    read_only<proto::PromptRequest>,
    read_only<proto::SessionConfigOption>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  kRecords[data[0] % std::size(kRecords)](as_text(data + 1, size - 1));
  return 0;
}
