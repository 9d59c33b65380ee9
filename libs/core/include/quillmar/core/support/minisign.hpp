// Verification of minisign signatures (Ed25519, the file either signed whole or through its
// BLAKE2b-512 hash), on libsodium.
//
//   auto key = minisign_public_key_read(key_file_text);        // "untrusted comment:
//   ...\n<base64>" auto signed_for = minisign_verify(*key, signature_text, installer_bytes);
//   // *signed_for is the trusted comment, whose signature was checked too
//
// A public-key file is two lines: an untrusted comment, then the base64 of "Ed", the 8-byte
// key id and the 32-byte key. A signature file is four: an untrusted comment, the base64 of
// the algorithm ("Ed" whole file, "ED" hashed), the key id and the 64-byte signature, the line
// "trusted comment: <text>", and the base64 of the signature of the first signature followed by
// the trusted comment's text. The error texts name what failed, never the key or the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar {

struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// The key of a public-key file's text (line ends LF or CRLF; the comment line may be absent).
std::expected<MinisignPublicKey, std::string> minisign_public_key_read(std::string_view text);

// The key of the base64 encoding of a whole public-key file.
std::expected<MinisignPublicKey, std::string> minisign_public_key_from_base64(std::string_view b64);

// Checks `signature` (the text of a .minisig file) over `message` with `key`: same key id, the
// signature over the file (or its hash), and the signature over the trusted comment. The
// trusted comment's text when everything holds.
std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                        std::string_view signature,
                                                        std::string_view message);

// Standard base64 (with padding) decoded; nothing for text that is not base64.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quillmar
