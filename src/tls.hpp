#pragma once
// The process-wide set-up of the TLS library.

namespace relay::tls {

// Initialises OpenSSL's cryptographic and TLS parts once for the whole process.
// Later calls return at once; calls made while the first one runs wait for it.
// Call before building any TLS client or server.
void install_default_crypto_provider();

#ifdef RELAY_TESTING
// How many times the initialisation itself has run (0 or 1).
int install_runs_for_testing();
#endif

}  // namespace relay::tls
