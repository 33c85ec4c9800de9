/*
 * Checks a minisign signature with libsodium and gives none on success or the reason it fails. The
 * key and signature texts are split into lines, and their base64 lines are decoded and checked for
 * size and algorithm. The signature's key id must equal the key's. Then two Ed25519 checks must
 * pass: one over the message or its BLAKE2b digest, and one over the signature bytes followed by
 * the trusted comment.
 */
#include "shell/platform/signature.hpp"

#include <sodium.h>

#include <utility>
#include <vector>

namespace pelago::platform {

namespace {

// Splits on '\n' and drops one '\r' from each line's end; a final newline adds no empty line, so
// "a\r\nb\n" gives {"a", "b"}, and empty lines inside are kept so indexes stay put.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (sodium_init() < 0) return std::nullopt;
    // Base64 never decodes to more bytes than it has characters, so the input's length is room
    // enough; spaces, CR and LF are skipped.
    std::string out(text.size(), '\0');
    size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), " \r\n",
                          &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

std::optional<std::string> minisign_verify(std::string_view public_key, std::string_view signature,
                                           std::string_view message, std::string* trusted_comment) {
    if (sodium_init() < 0) return std::string("signature library unavailable");
    auto pk_lines = lines(public_key);
    if (pk_lines.size() < 2) return std::string("malformed public key");
    auto pk = base64_decode(pk_lines[1]);
    // Key bytes: 2 of algorithm, 8 of key id from offset 2, and from offset 10 the 32-byte Ed25519
    // key.
    if (!pk || pk->size() != 42 || pk->compare(0, 2, "Ed") != 0) return std::string("malformed public key");

    auto sig_lines = lines(signature);
    if (sig_lines.size() < 4 || sig_lines[2].rfind("trusted comment: ", 0) != 0)
        return std::string("malformed signature");
    auto sig = base64_decode(sig_lines[1]);
    auto global = base64_decode(sig_lines[3]);
    // 74 bytes: 2 of algorithm, 8 of key id and a 64-byte signature from offset 10.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::string("malformed signature");
    const std::string alg = sig->substr(0, 2);
    if (alg != "Ed" && alg != "ED") return std::string("unknown signature algorithm");
    if (sig->compare(2, 8, *pk, 2, 8) != 0) return std::string("signature made with another key");

    const auto* key = reinterpret_cast<const unsigned char*>(pk->data() + 10);
    const auto* s = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    std::string signed_bytes;
    // For "ED" the signed bytes are the 64-byte BLAKE2b digest of the message, unkeyed.
    if (alg == "ED") {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(message.data()),
                           message.size(), nullptr, 0);
        signed_bytes.assign(reinterpret_cast<char*>(digest), sizeof digest);
    } else {
        signed_bytes.assign(message);
    }
    if (crypto_sign_verify_detached(s, reinterpret_cast<const unsigned char*>(signed_bytes.data()),
                                    signed_bytes.size(), key) != 0)
        return std::string("signature does not match");
    // The trusted comment is signed too (with the signature itself).
    std::string comment(sig_lines[2].substr(17));
    // The global signature covers the 64 signature bytes followed by the comment text.
    std::string global_msg = sig->substr(10, 64) + comment;
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(global_msg.data()), global_msg.size(),
                                    key) != 0)
        return std::string("trusted comment signature does not match");
    // The comment is handed over only after both signatures hold.
    if (trusted_comment != nullptr) *trusted_comment = std::move(comment);
    return std::nullopt;
}

}  // namespace pelago::platform
