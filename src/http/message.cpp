#include "http/message.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "util/ascii.hpp"

namespace relay::http {

const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_)
    if (util::iequals_ascii(f.name, name)) return &f.value;
  return nullptr;
}

std::optional<std::string_view> Headers::find_valid(std::string_view name) const {
  const std::string* v = find(name);
  if (!v || !is_valid_header_value(*v)) return std::nullopt;
  return std::string_view(*v);
}

void Headers::set(std::string name, std::string value) {
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Header& f) { return util::iequals_ascii(f.name, name); });
}

bool is_valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto b = static_cast<unsigned char>(c);
    return (b >= 32 && b <= 126) || b == '\t';
  });
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

std::string_view Request::path() const {
  auto q = target.find('?');
  return q == std::string::npos ? std::string_view(target) : std::string_view(target).substr(0, q);
}

std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return std::string_view(target).substr(q + 1);
}

boost::asio::awaitable<Result<std::string_view>> Request::read_body(std::uint64_t limit) {
  if (!body_) {
    if (pending_) {
      auto source = std::move(pending_);
      pending_.reset();
      auto bytes = co_await source->read(limit);
      if (!bytes) co_return std::unexpected(std::move(bytes.error()));
      body_ = std::move(*bytes);
    } else {
      body_.emplace();
    }
  }
  if (body_->size() > limit) co_return fail("length limit exceeded");
  co_return std::string_view(*body_);
}

void Request::set_body(std::string bytes) {
  pending_.reset();
  body_ = std::move(bytes);
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

AnswerBudget::Share Request::answer_share(AnswerSize size) const {
  return (answer_budget ? answer_budget : AnswerBudget::for_process())->share(answer_form, size);
}

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::json(unsigned status, const json::Value& body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = body.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return r;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(unsigned status) { return fmt::format("{} {}", status, reason_phrase(status)); }

}  // namespace relay::http
