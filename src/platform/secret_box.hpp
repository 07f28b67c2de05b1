#pragma once
// Secrets kept at rest in the user's files, protected for the user.
//
// A protected value is text: the mark "qrsec1:" followed by base64 of the
// protected bytes. On Windows the bytes come from the user's data protection
// (DPAPI). On POSIX they are nonce ‖ secretbox (XSalsa20-Poly1305) under a
// random 32-byte key kept in a file of its own (mode 0600): the file is made
// once, complete, by linking a finished temporary file into place, so it is
// never half-written and never replaced, and processes that make it at the
// same time all end up using the one that won.

#include <filesystem>
#include <string>
#include <string_view>

#include "error.hpp"

namespace relay::platform {

inline constexpr std::string_view kProtectedMark = "qrsec1:";

// True when `stored` carries the mark of a protected value.
bool is_protected_secret(std::string_view stored);

// Protects `plain`. POSIX: under the key in `key_file`, which is made when missing
// (its folder must exist). Windows: `key_file` is not used.
Result<std::string> protect_secret(std::string_view plain, const std::filesystem::path& key_file);

// The plain secret of a protected value. Fails, never creating a key file, when the
// value is not marked, is malformed, or does not open (another key, changed bytes).
Result<std::string> unprotect_secret(std::string_view stored, const std::filesystem::path& key_file);

}  // namespace relay::platform
