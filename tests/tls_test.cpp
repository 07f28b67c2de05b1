#include "tls.hpp"

#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

namespace relay::tls {
namespace {

TEST(CryptoProvider, InstalledOnceWhateverTheCallers) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) install_default_crypto_provider();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(install_runs_for_testing(), 1);

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  EXPECT_NE(ctx, nullptr);
  SSL_CTX_free(ctx);
}

}  // namespace
}  // namespace relay::tls
