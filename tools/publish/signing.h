#pragma once
// The operator's Ed25519 signing key: made by `kelmora9-publish keygen`, read from a PKCS#8
// PEM file (as `openssl genpkey -algorithm ed25519` writes it too), used to sign the patch list.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

typedef struct evp_pkey_st EVP_PKEY;

namespace k9::publish {

namespace fs = std::filesystem;

inline constexpr std::string_view KEY_FILE_NAME = "signing-key.pem";

class SigningKey {
public:
    // Throws PublishError(EXIT_BAD_KEY) when the file cannot be read or holds no Ed25519
    // private key (an encrypted one included: the file is never asked a passphrase for).
    static SigningKey load(const fs::path& file);
    // A fresh key.
    static SigningKey generate();

    // The 64 raw bytes of the signature over `message`.
    std::string sign(std::string_view message) const;
    // Base64 of the raw 32 bytes of the public key: the value the patcher is built with.
    std::string public_key_base64() const;
    // PKCS#8 PEM of the private key.
    std::string private_pem() const;

private:
    struct Free {
        void operator()(EVP_PKEY* key) const;
    };
    explicit SigningKey(EVP_PKEY* key) : key_(key) {}
    std::unique_ptr<EVP_PKEY, Free> key_;
};

// `kelmora9-publish keygen --out DIR`: writes DIR/signing-key.pem (mode 0600, never over an
// existing file) and returns the public key as base64. Throws PublishError.
std::string keygen(const fs::path& dir);

}  // namespace k9::publish
