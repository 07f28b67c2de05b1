#pragma once
// A request's head as the listener reads it off a connection, and the
// request that handlers then see.

#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"

namespace relay::server {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// Sets up a parser for one request: a head of at most 64 KiB, no limit on the
// body (its reader chooses one when it reads it).
void prepare_parser(RequestParser& parser);

// The status that refuses a parsed head whose Transfer-Encoding this server
// does not read, or none. Only exactly "chunked" is read. 400 when the codings
// do not end in one chunked (where the body ends cannot be told, so nothing
// after the head may be read as a request either), 501 when chunked ends them
// after a coding this server does not implement.
std::optional<unsigned> framing_refusal(const RequestParser& parser);

// The request of a parsed head: method, target and version as received, the
// fields in arrival order. Its body is not part of it.
http::Request to_request(const boost::beast::http::request<boost::beast::http::string_body>& head);

}  // namespace relay::server
