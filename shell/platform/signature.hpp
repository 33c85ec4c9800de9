// minisign signatures checked with libsodium: Ed25519 over the file (legacy
// "Ed") or over its BLAKE2b-512 digest (prehashed "ED"), plus the global
// signature over the signature and its trusted comment, with the key id of
// the signature matching the public key's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pelago::platform {

// public_key: the minisign public-key file's text (comment line, key line);
// signature: the .minisig file's text. None when the signature holds, else why
// not. When it holds and `trusted_comment` is given, that receives the trusted
// comment, which the signature covers as well as the message.
std::optional<std::string> minisign_verify(std::string_view public_key, std::string_view signature,
                                           std::string_view message, std::string* trusted_comment = nullptr);

std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pelago::platform
