#include "platform/secret_box.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "util/base64.hpp"

#ifdef _WIN32
#include <windows.h>
#include <dpapi.h>
#else
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.hpp"
#endif

namespace relay::platform {

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kProtectedMark); }

namespace {

Result<std::vector<std::uint8_t>> decode_marked(std::string_view stored) {
  if (!is_protected_secret(stored)) return fail("the value carries no protection mark");
  auto bytes = util::base64_decode(stored.substr(kProtectedMark.size()));
  if (!bytes) return fail(std::move(bytes.error()).context("the protected value is not valid base64"));
  return std::move(*bytes);
}

}  // namespace

#ifndef _WIN32

namespace {

using Key = std::array<std::uint8_t, crypto_secretbox_KEYBYTES>;

// Wipes the key when it goes out of scope, whichever way it leaves.
struct WipedKey {
  Key bytes{};
  WipedKey() = default;
  WipedKey(const WipedKey&) = delete;
  WipedKey& operator=(const WipedKey&) = delete;
  ~WipedKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

Error file_error(std::string_view what, const std::filesystem::path& path) {
  return Error::last_os_error().context(fmt::format("Failed to {} the secret key file {}", what, path.string()));
}

std::string create_failure(const std::filesystem::path& path) {
  return fmt::format("Failed to create the secret key file {}", path.string());
}

// Reads the key; `missing` is set (and nothing else reported) when there is no file.
Status read_key(const std::filesystem::path& path, WipedKey& key, bool& missing) {
  missing = false;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      missing = true;
      return {};
    }
    return fail(file_error("open", path));
  }
  Status read = [&]() -> Status {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(file_error("inspect", path));
    if (!S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(key.bytes.size()))
      return fail(fmt::format("The secret key file {} is not a key of {} bytes", path.string(), key.bytes.size()));
    std::size_t done = 0;
    while (done < key.bytes.size()) {
      const ssize_t n = ::read(fd, key.bytes.data() + done, key.bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(file_error("read", path));
      if (n == 0) return fail(fmt::format("The secret key file {} ended early", path.string()));
      done += static_cast<std::size_t>(n);
    }
    return {};
  }();
  ::close(fd);
  return read;
}

// Writes a new key to a fresh temporary file and links it into place; a key
// that another process linked first stays, and the caller reads that one.
Status create_key(const std::filesystem::path& path) {
  TempFile pending(path);
  auto file = pending.create();
  if (!file) return fail(std::move(file.error()).context(create_failure(pending.path())));
  {
    WipedKey key;
    crypto_secretbox_keygen(key.bytes.data());
    RELAY_CHECK(file->write(std::string_view(reinterpret_cast<const char*>(key.bytes.data()), key.bytes.size())));
  }
  if (auto flushed = file->finish(); !flushed)
    return fail(std::move(flushed.error()).context(
        fmt::format("Failed to flush the secret key file {}", pending.path().string())));
  auto linked = pending.link_as_target();
  if (!linked) return fail(std::move(linked.error()).context(create_failure(path)));
  return {};
}

Status load_key(const std::filesystem::path& path, WipedKey& key, bool create) {
  if (sodium_init() < 0) return fail("libsodium could not be initialised");
  bool missing = false;
  RELAY_CHECK(read_key(path, key, missing));
  if (!missing) return {};
  if (!create) return fail(fmt::format("The secret key file {} is missing", path.string()));
  RELAY_CHECK(create_key(path));
  RELAY_CHECK(read_key(path, key, missing));
  if (missing) return fail(fmt::format("The secret key file {} vanished after it was made", path.string()));
  return {};
}

}  // namespace

Result<std::string> protect_secret(std::string_view plain, const std::filesystem::path& key_file) {
  WipedKey key;
  RELAY_CHECK(load_key(key_file, key, true));
  std::vector<std::uint8_t> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const std::uint8_t*>(plain.data()),
                        plain.size(), sealed.data(), key.bytes.data());
  return std::string(kProtectedMark) + util::base64_encode(sealed);
}

Result<std::string> unprotect_secret(std::string_view stored, const std::filesystem::path& key_file) {
  RELAY_TRY(sealed, decode_marked(stored));
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return fail("the protected value is too short");
  WipedKey key;
  RELAY_CHECK(load_key(key_file, key, false));
  const std::size_t box = sealed.size() - crypto_secretbox_NONCEBYTES;
  std::string plain(box - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<std::uint8_t*>(plain.data()),
                                 sealed.data() + crypto_secretbox_NONCEBYTES, box, sealed.data(),
                                 key.bytes.data()) != 0)
    return fail(fmt::format("the protected value does not open with the key in {}", key_file.string()));
  return plain;
}

#else

namespace {

// DPAPI output is freed with LocalFree.
struct LocalBlob {
  DATA_BLOB blob{};
  ~LocalBlob() {
    if (blob.pbData) LocalFree(blob.pbData);
  }
};

}  // namespace

Result<std::string> protect_secret(std::string_view plain, const std::filesystem::path&) {
  DATA_BLOB in{static_cast<DWORD>(plain.size()), reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
  LocalBlob out;
  if (!CryptProtectData(&in, L"quorvane-relay", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return fail(Error::from_errno(static_cast<int>(GetLastError())).context("Failed to protect the secret"));
  return std::string(kProtectedMark) +
         util::base64_encode(std::span<const std::uint8_t>(out.blob.pbData, out.blob.cbData));
}

Result<std::string> unprotect_secret(std::string_view stored, const std::filesystem::path&) {
  RELAY_TRY(sealed, decode_marked(stored));
  DATA_BLOB in{static_cast<DWORD>(sealed.size()), sealed.data()};
  LocalBlob out;
  if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob))
    return fail("the protected value does not open for this user");
  std::string plain(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  SecureZeroMemory(out.blob.pbData, out.blob.cbData);
  return plain;
}

#endif

}  // namespace relay::platform
