// The headers of a signed request and the text it is signed over: the signing
// headers read are the first fields of their names and valid header values;
// the signed text splits back into exactly the request's parts, so two
// requests that differ in any part never share a signature.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "check.hpp"
#include "http/message.hpp"
#include "server/signed_request.hpp"
#include "util/ascii.hpp"
#include "util/base64.hpp"
#include "util/decimal.hpp"
#include "util/digest.hpp"

namespace {

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> parts;
  while (true) {
    auto end = text.find('\n');
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text.remove_prefix(end + 1);
  }
}

const std::string* first_field(const relay::http::Headers& headers, std::string_view name) {
  for (const auto& f : headers.all())
    if (relay::util::iequals_ascii(f.name, name)) return &f.value;
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static constexpr const char* kNames[] = {"Authorization", "authorization", "X-Relay-Signature",
                                           "x-relay-timestamp", "X-RELAY-NONCE", "x-relay-nonce", "content-type"};
  relay::http::Headers headers;
  const std::size_t count = in.ConsumeIntegralInRange<std::size_t>(0, 12);
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = in.ConsumeBool() ? std::string(in.PickValueInArray(kNames)) : in.ConsumeRandomLengthString(16);
    std::string value = in.ConsumeBool() ? "Bearer " + in.ConsumeRandomLengthString(48) : in.ConsumeRandomLengthString(96);
    headers.add(std::move(name), std::move(value));
  }
  const std::string target = in.ConsumeRandomLengthString(64);
  const std::string body = in.ConsumeRandomLengthString(256);

  auto signed_headers = relay::server::read_signed_headers(headers);
  const std::string* authorization = first_field(headers, "authorization");
  const std::string* signature = first_field(headers, "x-relay-signature");
  const std::string* timestamp = first_field(headers, "x-relay-timestamp");
  const bool complete = authorization && relay::http::is_valid_header_value(*authorization) &&
                        authorization->starts_with("Bearer ") && authorization->size() > 7 && signature &&
                        relay::http::is_valid_header_value(*signature) && timestamp &&
                        relay::http::is_valid_header_value(*timestamp);
  FUZZ_CHECK(signed_headers.has_value() == complete, "the signing headers are read otherwise than their fields say");
  if (!signed_headers) return 0;
  FUZZ_CHECK(signed_headers->api_key == std::string_view(*authorization).substr(7), "another API key was read");
  FUZZ_CHECK(signed_headers->signature == *signature && signed_headers->timestamp == *timestamp,
             "not the first signature or timestamp field was read");
  if (signed_headers->nonce)
    FUZZ_CHECK(!signed_headers->nonce->empty() && relay::http::is_valid_header_value(*signed_headers->nonce),
               "an empty or invalid nonce was read");

  // The request as the server sees it: its target has no line end (the parser refuses one).
  if (target.find_first_of("\r\n") != std::string::npos) return 0;
  relay::http::Request req;
  req.method = "POST";
  req.target = target;
  const std::string body_hash = relay::util::sha256_hex(body);
  const std::string canonical = relay::server::canonical_request(
      req.method, req.path(), req.query().value_or(""), signed_headers->timestamp, signed_headers->nonce, body_hash);
  auto parts = split_lines(canonical);
  FUZZ_CHECK(parts.size() == (signed_headers->nonce ? 6u : 5u), "the signed text has another number of parts");
  FUZZ_CHECK(parts[0] == req.method && parts[1] == req.path() && parts[2] == req.query().value_or("") &&
                 parts[3] == signed_headers->timestamp && parts.back() == body_hash,
             "the signed text does not give back the request's parts");
  if (signed_headers->nonce) FUZZ_CHECK(parts[4] == *signed_headers->nonce, "the signed text lost the nonce");

  // What the middleware reads next: the signature and the timestamp.
  if (auto decoded = relay::util::base64_decode(signed_headers->signature))
    FUZZ_CHECK(relay::util::base64_encode(*decoded) == signed_headers->signature, "a signature is not canonical");
  if (auto seconds = relay::util::parse_i64(signed_headers->timestamp)) {
    FUZZ_CHECK(!relay::server::outside_window(*seconds, *seconds), "a time is outside the window of itself");
    for (std::int64_t other : {INT64_MIN, INT64_MAX, std::int64_t{0}, *seconds / 2})
      FUZZ_CHECK(relay::server::outside_window(*seconds, other) == relay::server::outside_window(other, *seconds),
                 "the window is not symmetric");
  }
  return 0;
}
