// One line from a coding agent, read as a JSON-RPC message: the parts kept as
// text are views of the line that read as JSON; an answer written to the
// agent's request carries its id exactly as sent (read back, the same id);
// the same holds for the relay's own requests and their error answers.
#include "check.hpp"
#include "json/reader.hpp"
#include "plugins/opencode_acp/acp/jsonrpc.hpp"

namespace acp = relay::plugins::opencode_acp::acp;

namespace {

void check_view(std::string_view view, std::string_view line, bool may_be_null_text) {
  const bool inside = view.data() >= line.data() && view.data() + view.size() <= line.data() + line.size();
  FUZZ_CHECK(inside || (may_be_null_text && view == "null"), "a kept part is not a view of the line");
  relay::json::Reader r(view);
  FUZZ_CHECK(r.ignore_value() && r.end_of_text(), "a kept part does not read as JSON");
}

void check_answer_keeps_id(const acp::protocol::RequestId& id) {
  auto empty = acp::jsonrpc::response(id, nullptr);
  FUZZ_CHECK(empty.has_value(), "an answer to a readable id cannot be written");
  auto back = acp::Inbound::parse(*empty);
  FUZZ_CHECK(back.has_value(), "the relay's answer does not read as JSON-RPC");
  auto* response = std::get_if<acp::Inbound::Response>(&back->kind);
  FUZZ_CHECK(response && response->id == id, "the answer does not carry the id as sent");
  auto* result = std::get_if<std::string_view>(&response->outcome);
  FUZZ_CHECK(result && *result == "null", "the empty answer's result is not null");

  const acp::RpcError refusal{-32601, "Method not found", std::nullopt};
  auto error = acp::jsonrpc::response(id, refusal);
  FUZZ_CHECK(error.has_value(), "an error answer cannot be written");
  auto error_back = acp::Inbound::parse(*error);
  FUZZ_CHECK(error_back.has_value(), "the relay's error answer does not read as JSON-RPC");
  auto* error_response = std::get_if<acp::Inbound::Response>(&error_back->kind);
  FUZZ_CHECK(error_response && error_response->id == id, "the error answer does not carry the id as sent");
  auto* rpc = std::get_if<acp::RpcError>(&error_response->outcome);
  FUZZ_CHECK(rpc && *rpc == refusal, "the error answer reads as another error");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const std::string_view line = as_text(data, size);
  auto inbound = acp::Inbound::parse(line);
  if (!inbound) {
    FUZZ_CHECK(!inbound.error().message().empty() && !inbound.error().debug().empty(), "a refusal without a reason");
  } else if (auto* request = std::get_if<acp::Inbound::Request>(&inbound->kind)) {
    check_view(request->params, line, true);
    FUZZ_CHECK(!request->method.text().empty() || request->method.kind == acp::AgentMethod::Kind::Unsupported,
               "a method without a name");
    FUZZ_CHECK(acp::AgentMethod::from(request->method.text()) == request->method, "a method reads as another");
    (void)request->method.debug();
    check_answer_keeps_id(request->id);
  } else if (auto* notification = std::get_if<acp::Inbound::Notification>(&inbound->kind)) {
    check_view(notification->params, line, true);
    FUZZ_CHECK(acp::AgentMethod::from(notification->method.text()) == notification->method,
               "a method reads as another");
  } else {
    auto& response = std::get<acp::Inbound::Response>(inbound->kind);
    if (auto* result = std::get_if<std::string_view>(&response.outcome)) check_view(*result, line, true);
    else (void)std::get<acp::RpcError>(response.outcome).display();
    check_answer_keeps_id(response.id);
    (void)response.id.display();
  }

  // The same line as the Oh My Pi client reads the relay's own lines.
  if (auto outgoing = acp::OutgoingFrame::read(line); outgoing && outgoing->params)
    check_view(*outgoing->params, line, false);
  return 0;
}
