#include "server/tls_config.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <fmt/format.h>

#include "platform/files.hpp"
#include "util/base64.hpp"
#include "util/quote.hpp"

namespace relay::server {

namespace {

struct PemSection {
  std::string label;
  std::vector<std::uint8_t> der;
};

bool is_key_label(std::string_view label);

// Reads PEM sections in order; text outside sections is ignored. With
// `until_key`, reading stops after the first private key: what follows it is
// never looked at, malformed or not.
Result<std::vector<PemSection>> read_pem(std::string_view text, bool until_key = false) {
  std::vector<PemSection> out;
  std::size_t pos = 0;
  while (true) {
    auto begin = text.find("-----BEGIN ", pos);
    if (begin == std::string_view::npos) return out;
    auto label_end = text.find("-----", begin + 11);
    if (label_end == std::string_view::npos) return fail("malformed PEM header");
    std::string label(text.substr(begin + 11, label_end - begin - 11));
    std::string end_marker = "-----END " + label + "-----";
    auto body_start = label_end + 5;
    auto end = text.find(end_marker, body_start);
    if (end == std::string_view::npos) return fail(fmt::format("section end \"{}\" missing", end_marker));
    std::string b64;
    for (char c : text.substr(body_start, end - body_start))
      if (c != '\n' && c != '\r' && c != ' ' && c != '\t') b64.push_back(c);
    auto der = util::base64_decode(b64);
    if (!der) return fail(std::move(der.error()).context("invalid base64 in PEM section"));
    out.push_back({std::move(label), std::move(*der)});
    if (until_key && is_key_label(out.back().label)) return out;
    pos = end + end_marker.size();
  }
}

std::string openssl_error() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

bool is_key_label(std::string_view label) {
  return label == "PRIVATE KEY" || label == "RSA PRIVATE KEY" || label == "EC PRIVATE KEY";
}

}  // namespace

Result<std::shared_ptr<boost::asio::ssl::context>> load_tls_config(const std::filesystem::path& cert_path,
                                                                   const std::filesystem::path& key_path) {
  auto cert_text = platform::read_file(cert_path);
  if (!cert_text)
    return fail(std::move(cert_text.error())
                    .context(fmt::format("Failed to open certificate file: {}", util::debug_quoted(cert_path))));
  auto cert_sections = read_pem(*cert_text);
  if (!cert_sections)
    return fail(std::move(cert_sections.error())
                    .context(fmt::format("Failed to parse certificate file: {}", util::debug_quoted(cert_path))));
  std::vector<X509*> chain;
  auto free_chain = [&] {
    for (X509* c : chain) X509_free(c);
  };
  for (const auto& s : *cert_sections) {
    if (s.label != "CERTIFICATE") continue;
    const unsigned char* p = s.der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(s.der.size()));
    if (!cert) {
      free_chain();
      return fail(Error(openssl_error())
                      .context(fmt::format("Failed to parse certificate file: {}", util::debug_quoted(cert_path))));
    }
    chain.push_back(cert);
  }
  if (chain.empty()) return fail(fmt::format("No certificates found in file: {}", util::debug_quoted(cert_path)));

  auto key_text = platform::read_file(key_path);
  if (!key_text) {
    free_chain();
    return fail(std::move(key_text.error())
                    .context(fmt::format("Failed to open key file: {}", util::debug_quoted(key_path))));
  }
  auto key_sections = read_pem(*key_text, true);
  const PemSection* key_section = nullptr;
  if (key_sections) {
    for (const auto& s : *key_sections)
      if (is_key_label(s.label)) {
        key_section = &s;
        break;
      }
  }
  if (!key_sections) {
    free_chain();
    return fail(std::move(key_sections.error())
                    .context(fmt::format("Failed to parse key file: {}", util::debug_quoted(key_path))));
  }
  if (!key_section) {
    free_chain();
    return fail(fmt::format("No private key found in file: {}", util::debug_quoted(key_path)));
  }

  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_verify(native, SSL_VERIFY_NONE, nullptr);

  const unsigned char* kp = key_section->der.data();
  EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_section->der.size()));
  bool ok = key != nullptr && SSL_CTX_use_certificate(native, chain.front()) == 1;
  for (std::size_t i = 1; ok && i < chain.size(); ++i) ok = SSL_CTX_add1_chain_cert(native, chain[i]) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(native, key) == 1 && SSL_CTX_check_private_key(native) == 1;
  std::string why = ok ? "" : openssl_error();
  EVP_PKEY_free(key);
  free_chain();
  if (!ok) return fail(Error(why).context("Failed to build TLS configuration - cert/key mismatch?"));
  return ctx;
}

}  // namespace relay::server
