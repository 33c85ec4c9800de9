// Divisions: the Secret Service store, the fallback file store, AES-256-GCM,
// then DataProtection itself.
#include "shell/platform/data_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libsecret/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "shell/platform/app_data.hpp"
#include "shell/platform/random.hpp"

namespace pelago::platform {

namespace {

// A sealed blob is laid out as store byte, 12-byte nonce, ciphertext as long as the plaintext,
// then 16-byte tag; a 10-byte plaintext gives 1 + 12 + 10 + 16 = 39 bytes.
constexpr std::size_t kKeyLen = 32;
constexpr std::size_t kNonceLen = 12;
constexpr std::size_t kTagLen = 16;
// The first byte of a blob says which store holds its key, so unprotect looks in that store only.
constexpr std::uint8_t kStoreSecretService = 0x01;
constexpr std::uint8_t kStoreFallbackFile = 0x02;
constexpr char kFallbackName[] = "key-protection.key";

// Key material that is wiped when it goes out of scope.
struct WrapKey {
    // Copying is deleted so that no unwiped copy of the key can exist.
    std::array<std::uint8_t, kKeyLen> bytes{};
    WrapKey() = default;
    WrapKey(const WrapKey&) = delete;
    WrapKey& operator=(const WrapKey&) = delete;
    ~WrapKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// ---- Secret Service (libsecret) ----------------------------------------

const SecretSchema* wrap_schema() {
    // Static, so the pointer handed to libsecret stays valid for the whole run; the two attributes
    // pick the item.
    static const SecretSchema schema = {
        "com.pelago.KeyProtection",
        SECRET_SCHEMA_NONE,
        {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
    };
    return &schema;
}

bool decode_hex_key(const char* text, WrapKey& key) {
    // Only exactly 64 lower-case hex digits are accepted, which is the form secret_service_store
    // writes; upper case fails.
    if (text == nullptr || std::strlen(text) != kKeyLen * 2) return false;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < kKeyLen; ++i) {
        int hi = nib(text[2 * i]), lo = nib(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        key.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    }
    return true;
}

enum class Lookup { Found, Missing, Unavailable };

// A libsecret error means the service cannot be reached (Unavailable). No item, or an item that is
// not a valid key, is Missing, so protect makes a new key for it.
Lookup secret_service_lookup(const std::string& identifier, WrapKey& key) {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(wrap_schema(), nullptr, &error, "application",
                                               identifier.c_str(), "purpose", "key-wrap", nullptr);
    if (error != nullptr) {
        g_error_free(error);
        return Lookup::Unavailable;
    }
    if (value == nullptr) return Lookup::Missing;
    bool ok = decode_hex_key(value, key);
    secret_password_free(value);
    return ok ? Lookup::Found : Lookup::Missing;
}

bool secret_service_store(const std::string& identifier, const WrapKey& key) {
    static const char digits[] = "0123456789abcdef";
    // Each byte becomes two lower-case digits; the text is wiped once libsecret has it.
    std::string hex(kKeyLen * 2, '0');
    for (std::size_t i = 0; i < kKeyLen; ++i) {
        hex[2 * i] = digits[key.bytes[i] >> 4];
        hex[2 * i + 1] = digits[key.bytes[i] & 15];
    }
    GError* error = nullptr;
    std::string label = identifier + " key protection";
    gboolean ok = secret_password_store_sync(wrap_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                             hex.c_str(), nullptr, &error, "application",
                                             identifier.c_str(), "purpose", "key-wrap", nullptr);
    OPENSSL_cleanse(hex.data(), hex.size());
    if (error != nullptr) g_error_free(error);
    return ok != FALSE;
}

// ---- Fallback file --------------------------------------------------------

bool read_fallback_key(const std::filesystem::path& file, WrapKey& key) {
    // O_NOFOLLOW refuses a link at the file's own name.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat st{};
    // A key file others could read or replace is not trusted.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
              (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeyLen) &&
              ::read(fd, key.bytes.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen);
    ::close(fd);
    return ok;
}

// The key is filled with random bytes first. With O_EXCL, a file another process made in the
// meantime is read instead, which replaces those bytes with its key.
bool create_fallback_key(const std::filesystem::path& file, WrapKey& key) {
    if (!create_private_dirs(file.parent_path())) return false;
    fill_random(std::as_writable_bytes(std::span(key.bytes)));
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return errno == EEXIST && read_fallback_key(file, key);
    bool ok = ::write(fd, key.bytes.data(), kKeyLen) == static_cast<ssize_t>(kKeyLen);
    // The key is flushed to disk before success is reported; a partly written file is removed so
    // the next call makes it again.
    ok = (::fsync(fd) == 0) && ok;
    ::close(fd);
    if (!ok) ::unlink(file.c_str());
    return ok;
}

// ---- AES-256-GCM ----------------------------------------------------------

struct CipherCtx {
    // The context may be null; both callers check it before use.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::vector<std::uint8_t>> seal(std::uint8_t store, const WrapKey& key,
                                              std::span<const std::uint8_t> plain) {
    std::vector<std::uint8_t> out(1 + kNonceLen + plain.size() + kTagLen);
    out[0] = store;
    fill_random(std::as_writable_bytes(std::span(out).subspan(1, kNonceLen)));
    CipherCtx c;
    int len = 0;
    // The store byte is fed as associated data, so changing it breaks the tag. The update writes
    // plain.size() bytes and GCM's final adds none, which puts the tag right after the ciphertext.
    if (c.ctx == nullptr ||
        EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), out.data() + 1) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &len, out.data(), 1) != 1 ||  // the store byte is bound
        EVP_EncryptUpdate(c.ctx, out.data() + 1 + kNonceLen, &len, plain.data(),
                          static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, out.data() + 1 + kNonceLen + len, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagLen,
                            out.data() + 1 + kNonceLen + plain.size()) != 1) {
        return std::nullopt;
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> open_sealed(const WrapKey& key, std::span<const std::uint8_t> blob) {
    // The caller has already ensured at least 29 bytes, so this cannot underflow: 39 bytes give a
    // 10-byte body.
    std::size_t body = blob.size() - 1 - kNonceLen - kTagLen;
    std::vector<std::uint8_t> plain(body);
    std::array<std::uint8_t, kTagLen> tag{};
    // The tag must be set before the final step, which fails when the tag does not match; the
    // partial plaintext is then wiped.
    std::memcpy(tag.data(), blob.data() + blob.size() - kTagLen, kTagLen);
    CipherCtx c;
    int len = 0, fin = 0;
    if (c.ctx == nullptr ||
        EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.bytes.data(), blob.data() + 1) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &len, blob.data(), 1) != 1 ||
        EVP_DecryptUpdate(c.ctx, plain.data(), &len, blob.data() + 1 + kNonceLen, static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &fin) != 1) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return std::nullopt;
    }
    return plain;
}

}  // namespace

DataProtection::DataProtection(std::string identifier) : identifier_(std::move(identifier)) {}

// The lookup only probes the service: Found and Missing both mean it answered.
bool DataProtection::keyring_answers() const {
    WrapKey key;
    return secret_service_lookup(identifier_, key) != Lookup::Unavailable;
}

// The fallback key lives in the config folder, not the data folder.
std::optional<std::filesystem::path> DataProtection::fallback_file() const {
    auto dir = app_config_dir(identifier_);
    if (!dir) return std::nullopt;
    return *dir / kFallbackName;
}

// Order of choice: a key already in the keyring; else a new random key stored there; else, when
// storing fails or the service does not answer, the fallback file's key, read or created.
// fallback_used_ is cleared on each call and set only on the file path.
std::optional<std::vector<std::uint8_t>> DataProtection::protect(std::span<const std::uint8_t> plain) {
    fallback_used_.reset();
    WrapKey key;
    switch (secret_service_lookup(identifier_, key)) {
        case Lookup::Found:
            return seal(kStoreSecretService, key, plain);
        case Lookup::Missing:
            fill_random(std::as_writable_bytes(std::span(key.bytes)));
            if (secret_service_store(identifier_, key)) return seal(kStoreSecretService, key, plain);
            break;
        case Lookup::Unavailable:
            break;
    }
    auto file = fallback_file();
    if (!file) return std::nullopt;
    // Any random bytes left from a failed keyring store are replaced by the key read from the file
    // or created for it.
    if (!read_fallback_key(*file, key) && !create_fallback_key(*file, key)) return std::nullopt;
    fallback_used_ = *file;
    return seal(kStoreFallbackFile, key, plain);
}

std::optional<std::vector<std::uint8_t>> DataProtection::unprotect(std::span<const std::uint8_t> blob) {
    fallback_used_.reset();
    if (blob.size() < 1 + kNonceLen + kTagLen) return std::nullopt;
    WrapKey key;
    // A blob sealed with the keyring key is opened only with that key; when the keyring lacks it,
    // the call fails instead of trying the file.
    if (blob[0] == kStoreSecretService) {
        if (secret_service_lookup(identifier_, key) != Lookup::Found) return std::nullopt;
    } else if (blob[0] == kStoreFallbackFile) {
        auto file = fallback_file();
        if (!file || !read_fallback_key(*file, key)) return std::nullopt;
        fallback_used_ = *file;
    } else {
        return std::nullopt;
    }
    return open_sealed(key, blob);
}

}  // namespace pelago::platform
