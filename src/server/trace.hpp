#pragma once
// The request trace layer: a span per request, DEBUG lines when a request starts
// and finishes, and an ERROR line for every response with a 5xx status.

#include "http/router.hpp"

namespace relay::server {

http::Layer trace_layer();

}  // namespace relay::server
