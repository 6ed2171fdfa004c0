/*
 * Decides whether a patch list was signed by one of the configured Ed25519 keys.
 * verify_patch_list_signature trims and decodes the signature text, then hands the raw bytes to
 * signing_key, which decodes the keys in turn and has OpenSSL check them through verify_one. The
 * message must be the list exactly as received, before any parsing, since one changed byte fails
 * the check. The inner steps report failure as false or an empty result, and
 * verify_patch_list_signature turns that into an exception.
 */
#include "update/list/signature.h"


#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace k9 {

namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// A refused key, a failed allocation and a wrong signature all come back as false, so the caller
// cannot tell them apart.
bool verify_one(std::string_view raw_key, std::string_view message, std::string_view signature) {
    std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(raw_key.data()), raw_key.size()));
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Ed25519 hashes the message itself: no digest is named, and the message goes in whole.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // Failure may be 0 or a negative number, so only a result of exactly 1 counts as a match.
    return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    // Every three bytes, rounded up, become four characters, and EVP_EncodeBlock adds a closing
    // NUL, which the extra byte holds: 64 bytes need 4 * 22 + 1 = 89, cut to 88 below.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.empty()) return std::string();
    // Padded base64 comes in groups of four. The limit of 1048576 characters also keeps the cast
    // to int below in range.
    if (text.size() % 4 != 0 || text.size() > (1u << 20)) return std::nullopt;
    std::string out(text.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    std::size_t padding = 0;
    // A 44-character key ending in one '=' decodes to 33 bytes, and 33 - 1 = 32; an 88-character
    // signature ending in "==" gives 66 - 2 = 64.
    if (text.back() == '=') ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
    out.resize(static_cast<std::size_t>(n) - padding);
    // Only the one canonical spelling: it also rules out blanks, stray '=' and set unused bits.
    if (base64_encode(out) != text) return std::nullopt;
    return out;
}

std::optional<std::string> signing_key(const std::vector<std::string>& public_keys, std::string_view message,
                                       std::string_view signature) {
    if (signature.size() != ED25519_SIGNATURE_BYTES) return std::nullopt;
    // A key that is malformed or of the wrong length is skipped, so the ones after it still count.
    // The result is the key's base64 text as configured, not its raw bytes.
    for (const std::string& text : public_keys) {
        const std::optional<std::string> raw = base64_decode(text);
        if (raw && raw->size() == ED25519_PUBLIC_KEY_BYTES && verify_one(*raw, message, signature)) return text;
    }
    return std::nullopt;
}

bool signature_matches(const std::vector<std::string>& public_keys, std::string_view message,
                       std::string_view signature) {
    return signing_key(public_keys, message, signature).has_value();
}

std::string signature_url(const std::string& list_url) { return list_url + ".sig"; }

std::string verify_patch_list_signature(const std::vector<std::string>& public_keys, std::string_view list_bytes,
                                        std::string_view signature_text, const std::string& where) {
    // Trimming comes first because base64_decode refuses blanks, and a line break at the end of
    // the file would otherwise fail the check.
    const std::optional<std::string> signature = base64_decode(trimmed(signature_text));
    if (!signature || signature->size() != ED25519_SIGNATURE_BYTES)
        throw std::runtime_error(std::string(SIGNATURE_MISMATCH) + ": " + where +
                                 " is not one line of base64 of a 64-byte Ed25519 signature");
    std::optional<std::string> key = signing_key(public_keys, list_bytes, *signature);
    if (!key)
        throw std::runtime_error(std::string(SIGNATURE_MISMATCH) + ": " + where + " was not made by " +
                                 (public_keys.size() == 1 ? "the patcher's key" : "any of the patcher's keys") +
                                 " over the " + std::to_string(list_bytes.size()) + " bytes of the patch list");
    return std::move(*key);
}

}  // namespace k9
