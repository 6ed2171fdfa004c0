/*
 * Makes a fresh Ed25519 key pair on construction, then gives out its public half and signatures
 * over messages, as raw bytes or as base64 text. The constructor either leaves a key in key_ or
 * throws, so the other methods use it without a check. The text forms are the raw ones passed
 * through base64().
 */
#pragma once
// A throw-away Ed25519 key pair for tests, made and used through OpenSSL's EVP interface.

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace k9::test {

class Ed25519Key {
public:
    Ed25519Key() {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* key = nullptr;
        // The chain stops at the first failure, so a null ctx is not used; the free below accepts
        // null.
        const bool ok = ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
        EVP_PKEY_CTX_free(ctx);
        if (!ok) throw std::runtime_error("cannot make an Ed25519 test key");
        key_.reset(key);
    }

    // Raw 32 bytes.
    std::string public_raw() const {
        std::string raw(32, '\0');
        std::size_t n = raw.size();
        if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &n) != 1 || n != 32)
            throw std::runtime_error("cannot read the test public key");
        return raw;
    }
    std::string public_base64() const { return base64(public_raw()); }

    // Raw 64 bytes.
    std::string sign(std::string_view message) const {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::string sig(64, '\0');
        std::size_t n = sig.size();
        // No digest is named because Ed25519 hashes the message itself; the whole message
        // therefore goes in one call.
        const bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
                        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &n,
                                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
        EVP_MD_CTX_free(ctx);
        if (!ok || n != 64) throw std::runtime_error("cannot sign with the test key");
        return sig;
    }
    // The signature file's text: one line of base64.
    std::string signature_file(std::string_view message) const { return base64(sign(message)) + "\n"; }

    static std::string base64(std::string_view bytes) {
        // Four characters per started group of three bytes, plus the NUL that EVP_EncodeBlock
        // adds: 32 bytes give 4 * 11 + 1 = 45, cut to 44 by the resize.
        std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
        const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }

private:
    struct Free {
        void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    };
    std::unique_ptr<EVP_PKEY, Free> key_;
};

}  // namespace k9::test
