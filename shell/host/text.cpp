// UTF-8 is decoded by hand: the host needs only validation and trimming.
#include "shell/host/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "shell/platform/app_data.hpp"
#include "shell/platform/private_file.hpp"
#include "shell/platform/process.hpp"

namespace pelago::host {

namespace {

// Decodes one UTF-8 sequence at text[i]; returns its length, 0 if invalid.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) {
    // Every index passed here is below text.size(): the continuation bytes are read only after the
    // length check below.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = b(i);
    std::size_t len;
    char32_t min;
    if (c < 0x80) { cp = c; return 1; }
    // The lead byte gives the length and its payload bits. For example, C3 A9 gives cp = 0x03,
    // then (0x03 << 6) | 0x29 = 0xE9, with length 2.
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; min = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; min = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; min = 0x10000; }
    else return 0;
    // A sequence cut off by the end of the text is invalid.
    if (i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms are rejected here, since C0 80 decodes to 0, which is below min 0x80. Values
    // past 0x10FFFF and UTF-16 surrogates are rejected too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool is_white_space(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// '=' and any character outside the alphabet give -1, which base64_decode treats as invalid.
int b64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string os_error_text(int err) {
    return platform::describe_os_error(std::error_code(err, std::system_category()));
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = decode_at(text, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string_view trim_whitespace(std::string_view text) {
    // start is the first byte of the first non-blank character and end is one past the last one.
    // Empty or all-blank text gives an empty view.
    std::size_t start = 0, end = 0;
    bool seen = false;
    char32_t cp;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = decode_at(text, i, cp);
        bool blank = n != 0 && is_white_space(cp);
        // An invalid byte is stepped over one byte at a time and counts as non-blank, so it stays
        // inside the result.
        if (n == 0) n = 1;  // an invalid byte is kept as text
        if (!blank) {
            if (!seen) start = i;
            seen = true;
            end = i + n;
        }
        i += n;
    }
    return seen ? text.substr(start, end - start) : std::string_view{};
}

std::string hex_encode(std::span<const std::uint8_t> bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        // 0xAF gives "af".
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Three bytes become four characters. For example, {1, 2, 3} gives 0x010203, split into
        // 6-bit groups 0, 16, 8, 3, which is "AQID".
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], kB64[v & 63]};
    }
    // One leftover byte gives two characters and "==". For example, {0xFF} gives indexes 63 and
    // 48, which is "/w==".
    if (bytes.size() - i == 1) {
        unsigned v = bytes[i] << 16;
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += {kB64[v >> 18], kB64[(v >> 12) & 63], kB64[(v >> 6) & 63], '='};
    }
    return out;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
    // Unpadded or truncated input fails here. Empty text decodes to an empty vector.
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int pad = 0;
        // '=' is recognised only in the last quartet. Anywhere else it reaches b64_value and
        // fails.
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        int v[4] = {0, 0, 0, 0};
        for (int k = 0; k < 4 - pad; ++k) {
            v[k] = b64_value(text[i + k]);
            if (v[k] < 0) return std::nullopt;
        }
        unsigned word = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        // The bits the missing bytes would use must be zero, so "/w==" is accepted (48 & 15 == 0)
        // and "/x==" is rejected.
        if (pad == 2 && (v[1] & 15) != 0) return std::nullopt;
        if (pad == 1 && (v[2] & 3) != 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(word >> 16));
        if (pad < 2) out.push_back(static_cast<std::uint8_t>((word >> 8) & 255));
        if (pad < 1) out.push_back(static_cast<std::uint8_t>(word & 255));
    }
    return out;
}

FileText read_own_file(const std::filesystem::path& file) {
    int fd = platform::open_own_private_file(file, O_RDONLY);
    // EPERM from the owner-checked open is reported with its own text, and any other failure with
    // the system's.
    if (fd < 0) return {std::nullopt, errno == EPERM ? "not a file of this user alone" : os_error_text(errno)};
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // An interrupted read is retried. errno is saved before close, which may change it.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return {std::nullopt, os_error_text(err)};
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return {std::move(data), {}};
}

FileText read_utf8_file(const std::filesystem::path& file) {
    FileText read = read_own_file(file);
    // Validity is checked only after the whole file is read. A read error passes through with its
    // own text.
    if (read.text && !is_valid_utf8(*read.text)) return {std::nullopt, "the file is not valid UTF-8 text"};
    return read;
}

std::optional<std::string> write_private_file(const std::filesystem::path& file, std::string_view content) {
    // A non-empty error code means the replacement failed, and it is turned into the system's
    // text.
    if (auto error = platform::replace_private_file(file, content)) return platform::describe_os_error(error);
    return std::nullopt;
}

}  // namespace pelago::host
