#pragma once
// URLs in JSON records: a string that must parse as an absolute URL.

#include "json/bind.hpp"
#include "util/url.hpp"

namespace relay::json {

template <>
struct Binding<util::Url> {
  // "invalid value: string \"x\", expected relative URL without a base" for a text that is no URL.
  static bool read(Reader& r, util::Url& out);
  static Value write(const util::Url& url) { return url.href(); }
};

}  // namespace relay::json
