#pragma once
// The HTTPS server's TLS configuration, from a PEM certificate chain and a PEM private key.

#include <filesystem>
#include <memory>

#include "error.hpp"

namespace boost::asio::ssl {
class context;
}

namespace relay::server {

// Every certificate of `cert_path` in file order, and the first private key of
// `key_path` (PKCS#1, PKCS#8 or SEC1); other PEM sections are skipped, so one
// file may hold both. TLS 1.2 and 1.3, no client certificates.
Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_config(const std::filesystem::path& cert_path,
                                                                   const std::filesystem::path& key_path);

}  // namespace relay::server
