#include "tls.hpp"

#include <atomic>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

namespace relay::tls {
namespace {

std::once_flag g_once;
std::atomic<int> g_runs{0};

}  // namespace

void install_default_crypto_provider() {
  std::call_once(g_once, [] {
    g_runs.fetch_add(1, std::memory_order_relaxed);
    // A failure here (or an earlier initialisation by someone else) is not ours
    // to report: the first TLS object built afterwards fails with the cause.
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS, nullptr);
  });
}

#ifdef RELAY_TESTING
int install_runs_for_testing() { return g_runs.load(std::memory_order_relaxed); }
#endif

}  // namespace relay::tls
