#include "util/url.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace relay::util {

namespace {

constexpr const char* kNoBase = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadDomainChar = "invalid domain character";
constexpr const char* kBadIdn = "invalid international domain name";

constexpr int kEof = -1;

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char to_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = to_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---- percent-encoding -------------------------------------------------------

// The standard's encode sets. Each includes the previous one's characters
// except where noted; every byte outside 0x20..0x7E is always encoded, which
// UTF-8-encodes non-ASCII code points byte by byte.
enum class EncodeSet { c0, fragment, query, special_query, path, userinfo };

bool needs_encoding(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  std::string_view extra;
  switch (set) {
    case EncodeSet::c0: return false;
    case EncodeSet::fragment: extra = " \"<>`"; break;
    case EncodeSet::query: extra = " \"#<>"; break;
    case EncodeSet::special_query: extra = " \"#<>'"; break;
    case EncodeSet::path: extra = " \"#<>?`{}"; break;
    case EncodeSet::userinfo: extra = " \"#<>?`{}/:;=@[\\]^|"; break;
  }
  return extra.find(static_cast<char>(c)) != std::string_view::npos;
}

void percent_encode(std::string& out, std::string_view s, EncodeSet set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += ch;
    }
  }
}

// "%XY" with two hex digits becomes the byte; any other "%" stays as it is.
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- hosts -----------------------------------------------------------------

struct Host {
  Url::HostKind kind = Url::HostKind::none;
  std::string text;
};

bool is_forbidden_host_char(unsigned char c) {
  return std::string_view("\0\t\n\r #/:<>?@[\\]^|", 17).find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool is_forbidden_domain_char(unsigned char c) {
  return is_forbidden_host_char(c) || c < 0x20 || c == '%' || c == 0x7F;
}

// One dot-separated part of an IPv4 address: decimal, "0x" hex or "0" octal.
// Values too large for any address saturate rather than overflow.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  unsigned radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    const int d = hex_value(static_cast<unsigned char>(c));
    if (d < 0 || static_cast<unsigned>(d) >= radix) return std::nullopt;
    if (value <= 0xFFFFFFFFFull) value = value * radix + static_cast<unsigned>(d);
  }
  return value;
}

// The standard's "ends in a number": such a host must be an IPv4 address.
bool ends_in_number(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  bool all_digits = !last.empty();
  for (char c : last) all_digits = all_digits && is_digit(c);
  return all_digits || parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view s) {
  auto parts = split(s, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

std::string serialize_ipv4(std::uint32_t a) {
  return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

using Ipv6 = std::array<std::uint16_t, 8>;

// The standard's IPv6 parser, including an embedded dotted IPv4 tail.
std::optional<Ipv6> parse_ipv6(std::string_view in) {
  Ipv6 address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  auto c = [&]() -> int { return p < in.size() ? static_cast<unsigned char>(in[p]) : kEof; };

  if (c() == ':') {
    if (p + 1 >= in.size() || in[p + 1] != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (c() != kEof) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && hex_value(c()) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(c()));
      ++p;
      ++length;
    }
    if (c() == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (c() != kEof) {
        int v4 = -1;
        if (seen > 0) {
          if (c() == '.' && seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(c())) return std::nullopt;
        while (is_digit(c())) {
          const int n = c() - '0';
          if (v4 == -1) {
            v4 = n;
          } else if (v4 == 0) {
            return std::nullopt;  // leading zero
          } else {
            v4 = v4 * 10 + n;
          }
          if (v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++p;
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      return std::nullopt;
    }
    address[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Bracketed, lower-case hex, the first longest run of two or more zero pieces as "::".
std::string serialize_ipv6(const Ipv6& a) {
  int best = -1;
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", a[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// RFC 3492 decoding of the part after "xn--"; nullopt when it is not valid Punycode.
std::optional<std::u32string> punycode_decode(std::string_view in) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  constexpr std::uint32_t kMax = 0x7FFFFFFF;
  auto adapt = [](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  auto digit = [](char c) -> std::int32_t {
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= '0' && c <= '9') return c - '0' + 26;
    return -1;
  };

  std::u32string out;
  std::size_t pos = 0;
  if (const auto dash = in.rfind('-'); dash != std::string_view::npos) {
    for (std::size_t i = 0; i < dash; ++i) {
      if (static_cast<unsigned char>(in[i]) >= 0x80) return std::nullopt;
      out += static_cast<char32_t>(in[i]);
    }
    pos = dash + 1;
  }
  std::uint32_t n = 128, i = 0, bias = 72;
  while (pos < in.size()) {
    const std::uint32_t old_i = i;
    std::uint32_t w = 1;
    for (std::uint32_t k = kBase;; k += kBase) {
      if (pos >= in.size()) return std::nullopt;
      const std::int32_t d = digit(in[pos++]);
      if (d < 0) return std::nullopt;
      const auto du = static_cast<std::uint32_t>(d);
      if (du > (kMax - i) / w) return std::nullopt;
      i += du * w;
      const std::uint32_t t = k <= bias ? kTmin : k >= bias + kTmax ? kTmax : k - bias;
      if (du < t) break;
      if (w > kMax / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    const auto points = static_cast<std::uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, points, old_i == 0);
    if (i / points > kMax - n) return std::nullopt;
    n += i / points;
    i %= points;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

// The standard's "domain to ASCII", restricted to ASCII input: lower-casing,
// and for "xn--" labels a check that they decode to something non-ASCII.
// Full IDNA mapping and validation need the Unicode tables, so any other
// character is refused.
Result<std::string> domain_to_ascii(std::string_view domain) {
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return fail(kBadIdn);
  }
  std::string ascii = lower_ascii(domain);
  for (auto label : split(ascii, '.')) {
    if (!label.starts_with("xn--")) continue;
    const auto decoded = punycode_decode(label.substr(4));
    if (!decoded || decoded->empty()) return fail(kBadIdn);
    bool any_non_ascii = false;
    for (char32_t cp : *decoded) {
      if (cp >= 0x80 && cp < 0xA0) return fail(kBadIdn);  // C1 controls are never valid
      any_non_ascii = any_non_ascii || cp >= 0x80;
    }
    if (!any_non_ascii) return fail(kBadIdn);
  }
  return ascii;
}

Result<Host> parse_host(std::string_view input, bool special) {
  if (input.starts_with('[')) {
    if (input.size() < 2 || !input.ends_with(']')) return fail(kBadIpv6);
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return fail(kBadIpv6);
    return Host{Url::HostKind::ipv6, serialize_ipv6(*address)};
  }
  if (!special) {
    for (char c : input) {
      if (is_forbidden_host_char(static_cast<unsigned char>(c))) return fail(kBadDomainChar);
    }
    Host host{Url::HostKind::opaque, {}};
    percent_encode(host.text, input, EncodeSet::c0);
    return host;
  }
  RELAY_TRY(ascii, domain_to_ascii(percent_decode(input)));
  for (char c : ascii) {
    if (is_forbidden_domain_char(static_cast<unsigned char>(c))) return fail(kBadDomainChar);
  }
  if (ends_in_number(ascii)) {
    const auto address = parse_ipv4(ascii);
    if (!address) return fail(kBadIpv4);
    return Host{Url::HostKind::ipv4, serialize_ipv4(*address)};
  }
  return Host{Url::HostKind::domain, std::move(ascii)};
}

// ---- the parser proper ------------------------------------------------------

struct Parsed {
  std::string scheme;
  bool special = false;
  std::string username;
  std::string password;
  Host host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

bool is_slash(const Parsed& u, int c) { return c == '/' || (u.special && c == '\\'); }

bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

bool is_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

void shorten_path(Parsed& u) {
  if (u.scheme == "file" && u.path.size() == 1 && u.path[0].size() == 2 && is_alpha(u.path[0][0]) &&
      u.path[0][1] == ':') {
    return;  // a drive letter is never removed
  }
  if (!u.path.empty()) u.path.pop_back();
}

void parse_fragment(Parsed& u, std::string_view rest) {
  u.fragment.emplace();
  percent_encode(*u.fragment, rest, EncodeSet::fragment);
}

void parse_query(Parsed& u, std::string_view rest) {
  const auto hash = rest.find('#');
  u.query.emplace();
  percent_encode(*u.query, rest.substr(0, hash), u.special ? EncodeSet::special_query : EncodeSet::query);
  if (hash != std::string_view::npos) parse_fragment(u, rest.substr(hash + 1));
}

// The path state: segments with dot-segment removal, then query and fragment.
void parse_path(Parsed& u, std::string_view rest) {
  std::string segment;
  for (std::size_t i = 0;; ++i) {
    const int c = i < rest.size() ? static_cast<unsigned char>(rest[i]) : kEof;
    const bool slash = is_slash(u, c);
    if (c != kEof && !slash && c != '?' && c != '#') {
      percent_encode(segment, rest.substr(i, 1), EncodeSet::path);
      continue;
    }
    if (is_double_dot(segment)) {
      shorten_path(u);
      if (!slash) u.path.emplace_back();
    } else if (is_single_dot(segment)) {
      if (!slash) u.path.emplace_back();
    } else {
      if (u.scheme == "file" && u.path.empty() && is_drive_letter(segment)) segment[1] = ':';
      u.path.push_back(std::move(segment));
    }
    segment.clear();
    if (c == '?') return parse_query(u, rest.substr(i + 1));
    if (c == '#') return parse_fragment(u, rest.substr(i + 1));
    if (c == kEof) return;
  }
}

void parse_path_start(Parsed& u, std::string_view rest) {
  if (u.special) {
    if (!rest.empty() && is_slash(u, static_cast<unsigned char>(rest[0]))) rest.remove_prefix(1);
    return parse_path(u, rest);
  }
  if (rest.empty()) return;
  if (rest[0] == '?') return parse_query(u, rest.substr(1));
  if (rest[0] == '#') return parse_fragment(u, rest.substr(1));
  if (rest[0] == '/') rest.remove_prefix(1);
  parse_path(u, rest);
}

void parse_opaque_path(Parsed& u, std::string_view rest) {
  const auto end = rest.find_first_of("?#");
  u.opaque_path.emplace();
  percent_encode(*u.opaque_path, rest.substr(0, end), EncodeSet::c0);
  if (end == std::string_view::npos) return;
  if (rest[end] == '?') return parse_query(u, rest.substr(end + 1));
  parse_fragment(u, rest.substr(end + 1));
}

Status parse_port(Parsed& u, std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    if (!is_digit(c)) return fail(kBadPort);
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return fail(kBadPort);
  }
  if (digits.empty()) return {};
  if (value != default_port(u.scheme)) u.port = static_cast<std::uint16_t>(value);
  return {};
}

// Userinfo, host and port, up to the first character that ends the authority.
// Returns what follows the authority.
Result<std::string_view> parse_authority(Parsed& u, std::string_view s) {
  auto end = s.find_first_of(u.special ? "/?#\\" : "/?#");
  if (end == std::string_view::npos) end = s.size();
  std::string_view auth = s.substr(0, end);

  // Everything before the last "@" is userinfo; earlier "@"s and the ":"s
  // after the first are part of it and get percent-encoded.
  if (const auto at = auth.rfind('@'); at != std::string_view::npos) {
    const auto userinfo = auth.substr(0, at);
    const auto colon = userinfo.find(':');
    percent_encode(u.username, userinfo.substr(0, colon), EncodeSet::userinfo);
    if (colon != std::string_view::npos) {
      percent_encode(u.password, userinfo.substr(colon + 1), EncodeSet::userinfo);
    }
    auth.remove_prefix(at + 1);
    if (auth.empty()) return fail(kEmptyHost);
  }

  std::size_t colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < auth.size(); ++i) {
    if (auth[i] == '[') in_brackets = true;
    if (auth[i] == ']') in_brackets = false;
    if (auth[i] == ':' && !in_brackets) {
      colon = i;
      break;
    }
  }
  const auto host_text = auth.substr(0, colon);
  if (host_text.empty() && (colon != std::string_view::npos || u.special)) return fail(kEmptyHost);
  RELAY_TRY(host, parse_host(host_text, u.special));
  u.host = std::move(host);
  if (colon != std::string_view::npos) RELAY_CHECK(parse_port(u, auth.substr(colon + 1)));
  return s.substr(end);
}

Status parse_file(Parsed& u, std::string_view rest) {
  u.host = Host{Url::HostKind::domain, {}};
  if (rest.empty() || !is_slash(u, static_cast<unsigned char>(rest[0]))) {
    parse_path(u, rest);
    return {};
  }
  rest.remove_prefix(1);
  if (rest.empty() || !is_slash(u, static_cast<unsigned char>(rest[0]))) {
    parse_path(u, rest);
    return {};
  }
  rest.remove_prefix(1);
  const auto host_text = rest.substr(0, rest.find_first_of("/\\?#"));
  if (is_drive_letter(host_text)) {
    // "file://C:/x": the drive letter is the first path segment, not a host.
    parse_path(u, rest);
    return {};
  }
  if (!host_text.empty()) {
    RELAY_TRY(host, parse_host(host_text, true));
    if (host.text == "localhost") host.text.clear();
    u.host = std::move(host);
  }
  parse_path_start(u, rest.substr(host_text.size()));
  return {};
}

// Strips leading and trailing C0 controls and spaces, and drops every tab and newline.
std::string preprocess(std::string_view text) {
  std::string input = utf8_lossy(text);
  std::size_t begin = 0;
  std::size_t end = input.size();
  while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if (input[i] != '\t' && input[i] != '\n' && input[i] != '\r') out += input[i];
  }
  return out;
}

}  // namespace

Result<Url> parse_url(std::string_view text) {
  const std::string input = preprocess(text);
  std::string_view in = input;

  if (in.empty() || !is_alpha(in[0])) return fail(kNoBase);
  std::size_t colon = 1;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' ||
                               in[colon] == '-' || in[colon] == '.')) {
    ++colon;
  }
  if (colon == in.size() || in[colon] != ':') return fail(kNoBase);

  Parsed u;
  u.scheme = lower_ascii(in.substr(0, colon));
  u.special = is_special_scheme(u.scheme);
  std::string_view rest = in.substr(colon + 1);

  if (u.scheme == "file") {
    RELAY_CHECK(parse_file(u, rest));
  } else if (u.special) {
    // Any run of slashes and backslashes may stand for the "//".
    while (!rest.empty() && (rest[0] == '/' || rest[0] == '\\')) rest.remove_prefix(1);
    RELAY_TRY(after, parse_authority(u, rest));
    parse_path_start(u, after);
  } else if (rest.starts_with("//")) {
    RELAY_TRY(after, parse_authority(u, rest.substr(2)));
    parse_path_start(u, after);
  } else if (rest.starts_with('/')) {
    parse_path(u, rest.substr(1));
  } else {
    parse_opaque_path(u, rest);
  }

  Url url;
  url.scheme = std::move(u.scheme);
  url.username = std::move(u.username);
  url.password = std::move(u.password);
  url.host_kind = u.host.kind;
  url.host = std::move(u.host.text);
  url.port = u.port;
  if (u.opaque_path) {
    url.path = std::move(*u.opaque_path);
  } else {
    for (const auto& segment : u.path) {
      url.path += '/';
      url.path += segment;
    }
  }
  url.query = std::move(u.query);
  url.fragment = std::move(u.fragment);
  return url;
}

namespace {

// scheme ":" ["//" host [":" port]] path, the start every serialization shares.
std::string serialize_head(const Url& url, bool with_userinfo) {
  std::string out = url.scheme + ":";
  if (url.host_kind != Url::HostKind::none) {
    out += "//";
    if (with_userinfo && (!url.username.empty() || !url.password.empty())) {
      out += url.username;
      if (!url.password.empty()) out += ":" + url.password;
      out += '@';
    }
    out += url.host;
    if (url.port) out += fmt::format(":{}", *url.port);
  } else if (url.path.starts_with("//")) {
    out += "/.";  // keeps the path from reading as an authority
  }
  out += url.path;
  return out;
}

}  // namespace

std::string Url::href() const {
  std::string out = serialize_head(*this, true);
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::host_unbracketed() const {
  if (host_kind == HostKind::ipv6 && host.size() >= 2) return host.substr(1, host.size() - 2);
  return host;
}

std::optional<std::uint16_t> Url::port_or_default() const {
  if (port) return port;
  return default_port(scheme);
}

bool Url::is_local_host() const {
  return (host_kind == HostKind::domain && host == "localhost") ||
         (host_kind == HostKind::ipv4 && host == "127.0.0.1") ||
         (host_kind == HostKind::ipv6 && host == "[::1]");
}

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string redacted_url(const Url& url) { return serialize_head(url, false); }

}  // namespace relay::util
