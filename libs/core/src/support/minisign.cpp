/*
 * Reads minisign Ed25519 public keys and checks minisign signature text against a message held in
 * memory. A key is taken from the key file's text, or from that whole text wrapped once more in
 * base64, and becomes the 8-byte key id and 32-byte key that verification needs. Verification
 * covers first the message and then the trusted comment, and returns that comment only when both
 * signatures hold. Failures come back as values with a short reason, not as exceptions of its own.
 */
#include "quillmar/core/support/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "quillmar/core/chat/text.hpp"

namespace quillmar {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";

// The static runs sodium_init once, even when several threads arrive together. It returns 0 at
// first start and 1 when already started, so only a negative value is a failure, and that outcome
// is kept for the life of the process.
bool sodium_ready() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    if (!sodium_ready()) return std::nullopt;
    // Four characters decode to three bytes, and the extra 3 cover an incomplete last group. A
    // 56-character key line reserves 56 / 4 * 3 + 3 = 45 bytes, of which 42 are used after the
    // resize.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // Because an end pointer is passed, libsodium reports success even when it stops at a foreign
    // character. Comparing the end with the end of the text is what rejects trailing junk, and no
    // characters are skipped, so a line break fails as well.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(length);
    return out;
}

// Accepts the bare base64 line, or that line under an untrusted comment line; two lines without
// that comment are refused.
std::expected<MinisignPublicKey, std::string> minisign_public_key_read(std::string_view text) {
    const auto lines = text_lines(text);
    std::string_view line;
    if (lines.size() == 1)
        line = lines[0];
    else if (lines.size() == 2 && lines[0].starts_with(kUntrustedPrefix))
        line = lines[1];
    else
        return std::unexpected("the public key is not a minisign public-key file");
    const auto raw = base64_decode(line);
    // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. The size must be
    // checked before the copies below, which read up to byte 42.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0)
        return std::unexpected("the public key is not a minisign Ed25519 key");
    MinisignPublicKey key;
    std::memcpy(key.key_id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::expected<MinisignPublicKey, std::string> minisign_public_key_from_base64(
    std::string_view b64) {
    const auto file = base64_decode(b64);
    if (!file) return std::unexpected("the public key is not base64");
    return minisign_public_key_read(*file);
}

std::expected<std::string, std::string> minisign_verify(const MinisignPublicKey& key,
                                                        std::string_view signature,
                                                        std::string_view message) {
    if (!sodium_ready()) return std::unexpected("the signature library could not start");
    const auto lines = text_lines(signature);
    // The four lines are the untrusted comment, the signature, the trusted comment and the global
    // signature.
    if (lines.size() != 4 || !lines[0].starts_with(kUntrustedPrefix) ||
        !lines[2].starts_with(kTrustedPrefix))
        return std::unexpected("the signature is not a minisign signature file");
    const auto sig = base64_decode(lines[1]);
    const auto global = base64_decode(lines[3]);
    // The first blob holds 2 algorithm bytes, 8 of key id and a 64-byte signature, 74 in all; the
    // global one is a bare 64-byte signature.
    if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
        return std::unexpected("the signature is not a minisign signature file");
    const std::string_view algorithm(sig->data(), 2);
    if (algorithm != "Ed" && algorithm != "ED")
        return std::unexpected("the signature's algorithm is not supported");
    // The key id only gives a clearer error for the wrong key. It proves nothing by itself, and
    // the signature checks below decide.
    if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
        return std::unexpected("the signature was made with another key");
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);

    int verified = -1;
    // "ED" signs the 64-byte BLAKE2b hash of the message, while "Ed" signs the message bytes
    // themselves.
    if (algorithm == "ED") {
        unsigned char hash[crypto_generichash_BYTES_MAX];
        crypto_generichash(hash, sizeof hash,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        verified = crypto_sign_verify_detached(sig_bytes, hash, sizeof hash, key.key.data());
    } else {
        verified = crypto_sign_verify_detached(
            sig_bytes, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
            key.key.data());
    }
    if (verified != 0) return std::unexpected("the signature does not match the file");

    const std::string_view trusted = lines[2].substr(kTrustedPrefix.size());
    // The global signature covers the 64 signature bytes followed by the trusted comment without
    // its prefix. This ties the comment to this very signature, so neither part can be swapped
    // alone.
    std::string signed_comment(sig->data() + 10, crypto_sign_BYTES);
    signed_comment.append(trusted);
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                    reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                    signed_comment.size(), key.key.data()) != 0)
        return std::unexpected("the signature's trusted comment does not verify");
    return std::string(trusted);
}

}  // namespace quillmar
