#pragma once
// The process-wide set-up of the TLS library, and the roots the broker link trusts.

#include <string_view>

namespace relay::tls {

// The public web root certificates (the Mozilla programme's, as PEM) built
// into the program; the broker link trusts these and no system store.
std::string_view builtin_root_certificates();

// Initialises OpenSSL's cryptographic and TLS parts once for the whole process.
// Later calls return at once; calls made while the first one runs wait for it.
// Call before building any TLS client or server.
void install_default_crypto_provider();

#ifdef RELAY_TESTING
// How many times the initialisation itself has run (0 or 1).
int install_runs_for_testing();
#endif

}  // namespace relay::tls
