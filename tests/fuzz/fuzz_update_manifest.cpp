// What the updater takes from the update server: the manifest, the installer's minisign
// signature file and the version its trusted comment names. The input is read as each of
// them; it is also signed for real with a fixed test key (message and trusted comment cut
// from the input), and that signature must verify and give back its comment, whole or
// hashed, with LF or CR LF line ends.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "quillmar/core/support/minisign.hpp"
#include "quillmar/desktop/updates/update.hpp"

using namespace quillmar;
using namespace quillmar::desktop;

namespace {

struct TestKey {
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
    MinisignPublicKey key;
    TestKey() {
        fuzz::require(sodium_init() >= 0, "libsodium did not start");
        std::array<unsigned char, crypto_sign_SEEDBYTES> seed{};
        seed.fill(7);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        key.key_id = {1, 2, 3, 4, 5, 6, 7, 8};
        std::copy(pk.begin(), pk.end(), key.key.begin());
    }
};

const TestKey& test_key() {
    static const TestKey k;
    return k;
}

std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string sign(std::string_view bytes) {
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         test_key().sk.data());
    return sig;
}

// A signature file over `message` as minisign writes it.
std::string signature_file(std::string_view message, std::string_view comment, bool hashed,
                           std::string_view eol) {
    std::string signed_bytes(message);
    if (hashed) {
        std::string hash(crypto_generichash_BYTES_MAX, '\0');
        crypto_generichash(reinterpret_cast<unsigned char*>(hash.data()), hash.size(),
                           reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                           nullptr, 0);
        signed_bytes = hash;
    }
    const std::string sig = sign(signed_bytes);
    std::string head = hashed ? "ED" : "Ed";
    head.append(reinterpret_cast<const char*>(test_key().key.key_id.data()), 8);
    head += sig;
    const std::string global = sign(sig + std::string(comment));
    std::string out = "untrusted comment: signature from a test key";
    out += eol;
    out += base64(head);
    out += eol;
    out += "trusted comment: ";
    out += comment;
    out += eol;
    out += base64(global);
    out += eol;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    const TestKey& k = test_key();

    if (auto release = update_manifest_read(input)) {
        fuzz::require(update_version_text_safe(release->version), "unsafe version accepted");
        fuzz::require(update_download_url_allowed(release->url), "installer address not allowed");
        fuzz::require(!release->signature.empty(), "empty signature accepted");
    }
    if (auto signed_for = update_signed_version(input)) {
        fuzz::require(signed_for->find_first_of(" \t") == std::string_view::npos,
                      "signed version with white space");
        fuzz::require(input.find(std::string("version:") + std::string(*signed_for)) !=
                          std::string_view::npos,
                      "signed version not taken from the comment");
    }
    (void)update_version_parse(input);
    (void)minisign_public_key_read(input);
    (void)base64_decode(input);
    // Bytes that no one signed never verify with the test key.
    fuzz::require(!minisign_verify(k.key, input, "installer"), "a forged signature verified");

    // A real signature: the first byte picks the form and where message and comment part.
    std::string_view rest = input;
    const std::uint8_t form = fuzz::take_byte(rest);
    const std::size_t split = rest.empty() ? 0 : form % (rest.size() + 1);
    const std::string_view message = rest.substr(0, split);
    std::string comment(rest.substr(split));
    for (char& c : comment)
        if (c == '\n' || c == '\r') c = ' ';
    const bool hashed = form & 1;
    const std::string file = signature_file(message, comment, hashed, form & 2 ? "\r\n" : "\n");
    auto trusted = minisign_verify(k.key, file, message);
    fuzz::require(trusted.has_value() && *trusted == comment, "a real signature refused");
    std::string other(message);
    other += 'x';
    fuzz::require(!minisign_verify(k.key, file, other), "a signature verified another file");
    return 0;
}
