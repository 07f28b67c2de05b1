#include "plugins/hue/handlers.hpp"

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
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  auto lights = co_await client->get_all_lights();
  if (!lights) co_return lights.error().into_response();
  api::ListLightsResponse answer;
  for (const auto& light : *lights) answer.lights.push_back(api::LightInfo::from(light));
  co_return ok(answer.to_json());
}

asio::awaitable<http::Response> list_groups(State state) {
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  auto groups = co_await client->get_all_groups();
  if (!groups) co_return groups.error().into_response();
  api::ListGroupsResponse answer;
  for (auto& group : *groups) answer.groups.push_back(api::GroupInfo::from(std::move(group)));
  co_return ok(answer.to_json());
}

asio::awaitable<http::Response> list_scenes(State state) {
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  auto scenes = co_await client->get_all_scenes();
  if (!scenes) co_return scenes.error().into_response();
  api::ListScenesResponse answer;
  for (auto& scene : *scenes) answer.scenes.push_back(api::SceneInfo::from(std::move(scene)));
  co_return ok(answer.to_json());
}

asio::awaitable<http::Response> get_light(State state, std::string id) {
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  auto light = co_await client->get_light(std::move(id));
  if (!light) co_return light.error().into_response();
  co_return ok(api::LightStateResponse{true, api::LightState::from(*light)}.to_json());
}

asio::awaitable<http::Response> set_light_state(State state, std::string id, http::Request req) {
  auto request = co_await api::json_body<api::SetLightStateRequest>(req, kDefaultBodyLimit);
  if (!request) co_return request.error().into_response();
  if (auto valid = request->validate(); !valid) co_return validation(valid.error()).into_response();
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  const SetLightRequest body = SetLightRequest::from(*request);
  auto sent = co_await client->set_light_state(id, body);
  if (!sent) co_return sent.error().into_response();
  auto light = co_await client->get_light(std::move(id));
  if (!light) co_return light.error().into_response();
  co_return ok(api::LightStateResponse{true, api::LightState::from(*light)}.to_json());
}

asio::awaitable<http::Response> get_group_state(State state, std::string id) {
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  auto group_state = co_await client->group_state(std::move(id));
  if (!group_state) co_return group_state.error().into_response();
  co_return ok(api::GroupStateResponse{true, std::move(*group_state)}.to_json());
}

asio::awaitable<http::Response> set_group_action(State state, std::string id, http::Request req) {
  auto request = co_await api::json_body<api::SetLightStateRequest>(req, kDefaultBodyLimit);
  if (!request) co_return request.error().into_response();
  if (auto valid = request->validate(); !valid) co_return validation(valid.error()).into_response();
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  const SetLightRequest body = SetLightRequest::from(*request);
  auto group_state = co_await client->set_group_action(std::move(id), body);
  if (!group_state) co_return group_state.error().into_response();
  co_return ok(api::GroupStateResponse{true, std::move(*group_state)}.to_json());
}

asio::awaitable<http::Response> get_scene(State state, std::string id) {
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  auto scene = co_await client->get_scene(std::move(id));
  if (!scene) co_return scene.error().into_response();
  co_return ok(api::SceneDetailResponse{true, api::SceneDetail::from(std::move(*scene))}.to_json());
}

asio::awaitable<http::Response> recall_scene(State state, std::string id, http::Request req) {
  auto body = co_await req.read_body(kDefaultBodyLimit);
  if (!body) co_return api::error_response(400, body.error().message());
  auto request = api::RecallSceneRequest::from_body(*body);
  if (!request) co_return HueError(HueError::InvalidBody{std::move(request.error())}).into_response();
  if (auto valid = request->validate(); !valid) co_return validation(valid.error()).into_response();
  auto client = co_await HueClient::connect(*state);
  if (!client) co_return client.error().into_response();
  const ActivateSceneRequest recall = ActivateSceneRequest::from(*request);
  auto sent = co_await client->recall_scene(id, recall);
  if (!sent) co_return sent.error().into_response();
  auto scene = co_await client->get_scene(std::move(id));
  if (!scene) co_return scene.error().into_response();
  co_return ok(api::SceneDetailResponse{true, api::SceneDetail::from(std::move(*scene))}.to_json());
}

}  // namespace relay::plugins::hue
