#include "cli/dynamic/pairing.hpp"

#include <fmt/format.h>

#include "config/model.hpp"
#include "http/client.hpp"
#include "json/bind.hpp"
#include "tls.hpp"
#include "util/quote.hpp"
#include "util/url.hpp"

namespace relay::cli::dynamic {
namespace {

constexpr std::string_view kPairPath = "/api/relay/dynamic/pair";

std::string pair_request_body(std::string_view pairing_code, std::string_view machine_id,
                              const std::optional<std::string>& label, std::string_view public_key) {
  json::Value body = json::Value::object();
  body["pairing_code"] = std::string(pairing_code);
  body["machine_id"] = std::string(machine_id);
  body["machine_label"] = label ? json::Value(*label) : json::Value(nullptr);
  body["public_key_alg"] = "ed25519";
  body["public_key"] = std::string(public_key);
  body["capabilities"] = json::Value::array();
  return json::to_compact(body);
}

std::string client_failure(const http::ClientError& error) {
  return error.message.empty() ? std::string(http::kind_name(error.kind)) : error.message;
}

}  // namespace

std::string pair_url(std::string_view api_base_url) {
  while (!api_base_url.empty() && api_base_url.back() == '/') api_base_url.remove_suffix(1);
  return std::string(api_base_url) + std::string(kPairPath);
}

Status check_pairing_base_url(std::string_view api_base_url) {
  // A text that is no URL at all is left to the exchange, which reports it as a failed pairing.
  if (!util::parse_url(api_base_url)) return {};
  return config::check_dynamic_api_base_url(api_base_url);
}

boost::asio::awaitable<Result<PairResponse>> complete_pairing(std::string api_base_url, std::string pairing_code,
                                                              std::string machine_id, std::optional<std::string> label,
                                                              std::string public_key) {
  tls::install_default_crypto_provider();
  http::ClientRequest request;
  request.method = "POST";
  request.url = pair_url(api_base_url);
  request.headers.add("Content-Type", "application/json");
  request.body = pair_request_body(pairing_code, machine_id, label, public_key);
  request.bare = true;  // no header but the content type

  http::Client client;
  auto answer = co_await client.send(std::move(request));
  if (!answer) {
    co_return fail(Error(client_failure(answer.error())).context("failed to complete dynamic relay pairing"));
  }
  const http::ClientResponse& response = *answer;
  if (response.status >= 200 && response.status <= 299) {
    co_return with_context(parse_pair_response(response.body), "failed to parse dynamic relay pairing response");
  }
  const std::string* content_type = response.headers.find("content-type");
  std::string text = decode_body_text(response.body, content_type ? *content_type : std::string_view{});
  co_return fail(
      fmt::format("Pairing failed ({}): {}", http::status_text(response.status), pairing_error_message(text)));
}

}  // namespace relay::cli::dynamic
