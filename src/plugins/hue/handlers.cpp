#include "plugins/hue/handlers.hpp"

#include <expected>
#include <functional>
#include <utility>
#include <vector>

#include "api/json.hpp"
#include "api/types.hpp"
#include "http/router.hpp"
#include "plugins/hue/client.hpp"
#include "plugins/hue/error.hpp"
#include "plugins/hue/pairing.hpp"
#include "plugins/mod.hpp"
#include "state/shared_state.hpp"

namespace relay::plugins::hue {

namespace asio = boost::asio;

namespace {

http::Response ok(const json::Value& body) { return http::Response::json(200, body); }

HueError validation(api::ValidationError error) { return HueError(HueError::Validation{error}); }

// Connects to the paired bridge, calls `call` with its client and `args`, and
// answers 200 with `answer` of the result; the first failure is answered as
// its error.
template <class Answer, class Call, class... Args>
asio::awaitable<http::Response> ask_bridge(State state, Answer answer, Call call, Args... args) {
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  auto result = co_await std::invoke(call, std::as_const(*client), std::move(args)...);
  if (!result) co_return result.error().into_response();
  co_return ok(answer(std::move(*result)));
}

// The body of a light or group change, validated and in the bridge's form; or
// the answer that refuses it.
asio::awaitable<std::expected<SetLightRequest, http::Response>> light_change(http::Request& req) {
  auto request = co_await api::json_body<api::SetLightStateRequest>(req, kDefaultBodyLimit);
  if (!request) co_return std::unexpected(request.error().into_response());
  if (auto valid = request->validate(); !valid) co_return std::unexpected(validation(valid.error()).into_response());
  co_return SetLightRequest::from(*request);
}

// Sends the change, then reads the light back.
asio::awaitable<HueResult<Light>> change_light(const HueClient& client, std::string id, SetLightRequest body) {
  auto sent = co_await client.set_light_state(id, body);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await client.get_light(std::move(id));
}

// Recalls the scene, then reads it back.
asio::awaitable<HueResult<Scene>> recall_and_read(const HueClient& client, std::string id,
                                                  ActivateSceneRequest recall) {
  auto sent = co_await client.recall_scene(id, recall);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return co_await client.get_scene(std::move(id));
}

json::Value lights_answer(const std::vector<Light>& lights) {
  api::ListLightsResponse answer;
  for (const auto& light : lights) answer.lights.push_back(api::LightInfo::from(light));
  return answer.to_json();
}

json::Value groups_answer(std::vector<Group> groups) {
  api::ListGroupsResponse answer;
  for (auto& group : groups) answer.groups.push_back(api::GroupInfo::from(std::move(group)));
  return answer.to_json();
}

json::Value scenes_answer(std::vector<Scene> scenes) {
  api::ListScenesResponse answer;
  for (auto& scene : scenes) answer.scenes.push_back(api::SceneInfo::from(std::move(scene)));
  return answer.to_json();
}

json::Value light_answer(const Light& light) {
  return api::LightStateResponse{true, api::LightState::from(light)}.to_json();
}

json::Value group_answer(api::GroupState group) { return api::GroupStateResponse{true, std::move(group)}.to_json(); }

json::Value scene_answer(Scene scene) {
  return api::SceneDetailResponse{true, api::SceneDetail::from(std::move(scene))}.to_json();
}

}  // namespace

asio::awaitable<http::Response> pair_bridge(State state, http::Request req) {
  // A key the bridge hands out is stored even when the caller has left.
  co_await http::keep_running_when_caller_leaves();
  auto body = co_await req.read_body(kDefaultBodyLimit);
  if (!body) co_return api::error_response(400, body.error().message());
  auto request = api::PairRelayRequest::from_body(*body);
  if (!request) co_return PairError(PairError::InvalidBody{std::move(request.error())}).into_response();
  const HueBridgeStore store(state->key_store.pool());
  auto paired = co_await store.pair(request->ip_address);
  if (!paired) co_return paired.error().into_response();
  co_return ok(api::PairResponse::paired(std::move(paired->bridge_id)).to_json());
}

asio::awaitable<http::Response> list_lights(State state) {
  return ask_bridge(std::move(state), &lights_answer, &HueClient::get_all_lights);
}

asio::awaitable<http::Response> list_groups(State state) {
  return ask_bridge(std::move(state), &groups_answer, &HueClient::get_all_groups);
}

asio::awaitable<http::Response> list_scenes(State state) {
  return ask_bridge(std::move(state), &scenes_answer, &HueClient::get_all_scenes);
}

asio::awaitable<http::Response> get_light(State state, std::string id) {
  return ask_bridge(std::move(state), &light_answer, &HueClient::get_light, std::move(id));
}

asio::awaitable<http::Response> set_light_state(State state, std::string id, http::Request req) {
  auto body = co_await light_change(req);
  if (!body) co_return std::move(body.error());
  co_return co_await ask_bridge(std::move(state), &light_answer, &change_light, std::move(id), std::move(*body));
}

asio::awaitable<http::Response> get_group_state(State state, std::string id) {
  return ask_bridge(std::move(state), &group_answer, &HueClient::group_state, std::move(id));
}

asio::awaitable<http::Response> set_group_action(State state, std::string id, http::Request req) {
  auto body = co_await light_change(req);
  if (!body) co_return std::move(body.error());
  co_return co_await ask_bridge(std::move(state), &group_answer, &HueClient::set_group_action, std::move(id),
                                std::move(*body));
}

asio::awaitable<http::Response> get_scene(State state, std::string id) {
  return ask_bridge(std::move(state), &scene_answer, &HueClient::get_scene, std::move(id));
}

asio::awaitable<http::Response> recall_scene(State state, std::string id, http::Request req) {
  auto body = co_await req.read_body(kDefaultBodyLimit);
  if (!body) co_return api::error_response(400, body.error().message());
  auto request = api::RecallSceneRequest::from_body(*body);
  if (!request) co_return HueError(HueError::InvalidBody{std::move(request.error())}).into_response();
  if (auto valid = request->validate(); !valid) co_return validation(valid.error()).into_response();
  co_return co_await ask_bridge(std::move(state), &scene_answer, &recall_and_read, std::move(id),
                                ActivateSceneRequest::from(*request));
}

}  // namespace relay::plugins::hue
