/*
 * Keeps one text in a memory file as a record that checks itself. encode puts "sha256:", 16 hex
 * digits of the text's SHA-256 and a newline before the text, and decode gives the text back only
 * when those digits match. create makes the file and writes the record of an empty text into it.
 * write lays a record over the old one and then cuts the file to length, while read gathers the
 * whole file and decodes it. Both go by explicit offsets, so neither uses or moves the file offset
 * that every holder shares.
 */
#include "shell/platform/shared_text.hpp"

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace pelago::platform {

namespace {

constexpr std::string_view kPrefix = "sha256:";
constexpr std::size_t kCheckDigits = 16;

// Gives the hex of the digest's first 8 bytes, two digits per byte, which makes 16 digits; gives
// an empty string when hashing fails.
std::string check_of(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len && out.size() < kCheckDigits; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string SharedText::encode(std::string_view text) {
    std::string out(kPrefix);
    out += check_of(text);
    out += '\n';
    out += text;
    return out;
}

std::optional<std::string> SharedText::decode(std::string_view record) {
    // The header is 7 prefix bytes, 16 digits and the newline: 24 bytes, so a shorter record can
    // hold no text.
    const std::size_t head = kPrefix.size() + kCheckDigits + 1;
    if (record.size() < head || !record.starts_with(kPrefix) || record[head - 1] != '\n') return std::nullopt;
    std::string_view text = record.substr(head);
    const std::string check = check_of(text);
    // An empty check from a failed hash fails the length test, so it never matches a record.
    if (check.size() != kCheckDigits || record.substr(kPrefix.size(), kCheckDigits) != check) return std::nullopt;
    return std::string(text);
}

std::optional<SharedText> SharedText::create(const char* name) {
    // Close-on-exec: a child gets it only where a spawn hands it over.
    int fd = ::memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return std::nullopt;
    SharedText shared{UniqueFd(fd)};
    // An empty text in place means a read just after creation gives "" rather than none.
    if (!shared.write("")) return std::nullopt;
    return shared;
}

bool SharedText::write(std::string_view text) {
    // Written over the old record, then cut to length: a reader meanwhile
    // sees a record that does not check, never a whole wrong one.
    const std::string record = encode(text);
    std::size_t done = 0;
    while (done < record.size()) {
        // pwrite at an explicit offset: another holder moving the shared offset cannot send these
        // bytes elsewhere.
        ssize_t n = ::pwrite(fd_.get(), record.data() + done, record.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            (void)::ftruncate(fd_.get(), 0);
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    // Cuts the tail of a longer old record; left in place, it would join the text and the record
    // would never check again.
    if (::ftruncate(fd_.get(), static_cast<off_t>(record.size())) != 0) {
        (void)::ftruncate(fd_.get(), 0);
        return false;
    }
    return true;
}

std::optional<std::string> SharedText::read() const {
    std::string out;
    char buf[256];
    // Reads from offset 0 in 256-byte pieces until pread reports end of file, keeping its own
    // offset.
    for (off_t at = 0;;) {
        ssize_t n = ::pread(fd_.get(), buf, sizeof buf, at);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        // A rewrite caught partway leaves bytes that do not check, so decode gives none and the
        // caller reads again.
        if (n == 0) return decode(out);
        out.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace pelago::platform
