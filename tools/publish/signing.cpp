/*
 * Loads or makes the Ed25519 key of the patch list, signs with it and stores a new one on disk.
 * SigningKey owns the OpenSSL key: load and generate are the ways in, and sign, public_key_base64
 * and private_pem read from it. keygen joins them: it generates a key, renders both halves in
 * memory, writes the private one to a new file and returns the public one. Failures come out as
 * PublishError with OpenSSL's or the system's reason in the text.
 */
#include "signing.h"

#include "publish_error.h"
#include "update/list/signature.h"
#include "util/errno_text.h"
#include "util/utf8_path.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

namespace k9::publish {

namespace {

// The library's own reason for the last failure, or `fallback`.
std::string openssl_error(const char* fallback) {
    // Takes the oldest entry of this thread's error queue and drops the rest, so a later failure
    // does not report a leftover.
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) return fallback;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

// These deleters let unique_ptr release the OpenSSL handles on the throwing paths as well.
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct CtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Refuses every passphrase prompt: an encrypted key fails instead of waiting on the terminal.
int no_passphrase(char*, int, int, void*) { return -1; }

// OBJ_nid2sn gives null for a type it has no name for, which must not reach the string. An RSA key
// shows as "rsaEncryption".
std::string key_type_name(EVP_PKEY* key) {
    const char* name = OBJ_nid2sn(EVP_PKEY_get_id(key));
    return name ? name : "non-Ed25519";
}

}  // namespace

void SigningKey::Free::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

SigningKey SigningKey::load(const fs::path& file) {
    const std::string name = "--sign-key \"" + utf8_from_path(file) + "\"";
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (ec) throw PublishError(EXIT_BAD_KEY, "cannot read " + name + ": " + ec.message());
    if (!fs::is_regular_file(status)) throw PublishError(EXIT_BAD_KEY, "cannot read " + name + ": not a file");
    // A PEM key is a few hundred bytes; a large file is some other file.
    if (fs::file_size(file, ec) > 65536 || ec)
        throw PublishError(EXIT_BAD_KEY, name + " is no key file: " + (ec ? ec.message() : "larger than 64 KiB"));
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PublishError(EXIT_BAD_KEY, "cannot read " + name + ": " + errno_text(errno));
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PublishError(EXIT_BAD_KEY, "cannot read " + name + ": " + errno_text(errno));
    // The BIO reads pem's memory without copying it, so pem has to outlive it. The size limit
    // above also keeps the cast to int in range.
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr) : nullptr;
    if (key == nullptr)
        throw PublishError(EXIT_BAD_KEY, name + " holds no unencrypted PEM private key (" +
                                             openssl_error("not PEM") + ")");
    // Takes ownership before the type check, so the throw below frees the key.
    SigningKey result(key);
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519)
        throw PublishError(EXIT_BAD_KEY, name + " is a " + key_type_name(key) +
                                             " key; the patch list is signed with Ed25519 "
                                             "(kelmora9-publish keygen, or openssl genpkey -algorithm ed25519)");
    return result;
}

SigningKey SigningKey::generate() {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* key = nullptr;
    // EVP_PKEY_keygen allocates the key itself when the pointer it gets is null; the SigningKey
    // returned below becomes its owner.
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1 || key == nullptr)
        throw PublishError(EXIT_WRITE_FAILED, "cannot make an Ed25519 key: " + openssl_error("key generation failed"));
    return SigningKey(key);
}

std::string SigningKey::sign(std::string_view message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    // Room for the raw 64 bytes. length goes in as the size of this buffer and comes back as the
    // number of bytes written. The result is binary, so a caller that wants a line of text has to
    // encode it.
    std::string signature(k9::ED25519_SIGNATURE_BYTES, '\0');
    std::size_t length = signature.size();
    // Ed25519 signs the message itself, in one call and without a separate digest.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get()) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
        length != k9::ED25519_SIGNATURE_BYTES)
        throw PublishError(EXIT_BAD_KEY, "cannot sign the patch list: " + openssl_error("signing failed"));
    return signature;
}

// Encodes the bare 32 bytes of the key, without the PEM or DER wrapping other tools put around a
// public key.
std::string SigningKey::public_key_base64() const {
    std::string raw(k9::ED25519_PUBLIC_KEY_BYTES, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key_.get(), reinterpret_cast<unsigned char*>(raw.data()), &length) != 1 ||
        length != raw.size())
        throw PublishError(EXIT_BAD_KEY, "cannot read the public key: " + openssl_error("no raw public key"));
    return k9::base64_encode(raw);
}

// No cipher is passed, so the text holds the key unencrypted, which is the form load accepts.
// Whoever stores it must restrict access to it.
std::string SigningKey::private_pem() const {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    // PEM_write_bio_PrivateKey writes PKCS#8 ("BEGIN PRIVATE KEY").
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        throw PublishError(EXIT_WRITE_FAILED, "cannot write the key as PEM: " + openssl_error("PEM encoding failed"));
    char* data = nullptr;
    // data points into the BIO's own buffer, which goes away with bio; the string returned is a
    // copy.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string keygen(const fs::path& dir) {
    const std::string dir_text = "\"" + utf8_from_path(dir) + "\"";
    std::error_code ec;
    // Only a folder made here is narrowed to its owner; one that exists keeps its permissions.
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot create " + dir_text + ": " + ec.message());
        fs::permissions(dir, fs::perms::owner_all, ec);
    } else if (!fs::is_directory(dir, ec)) {
        throw PublishError(EXIT_USAGE, "--out " + dir_text + " is not a folder");
    }
    const fs::path file = dir / path_from_utf8(KEY_FILE_NAME);
    const std::string file_text = "\"" + utf8_from_path(file) + "\"";
    // The key and both texts are ready before the file is created, so a failure in OpenSSL leaves
    // no empty key file behind.
    const SigningKey key = SigningKey::generate();
    const std::string pem = key.private_pem();
    const std::string public_key = key.public_key_base64();

    // O_EXCL: an existing key is never replaced, not even by a race with another run.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Has its own exit code so a script can tell an existing key from a disk problem.
        if (errno == EEXIST)
            throw PublishError(EXIT_KEY_EXISTS, file_text + " exists already; a signing key is never overwritten "
                                                            "(move it away first if you really mean to replace it)");
        throw PublishError(EXIT_WRITE_FAILED, "cannot create " + file_text + ": " + errno_text(errno));
    }
    ::fchmod(fd, 0600);  // whatever the umask made of it
    std::size_t done = 0;
    // write may take less than it was given: if 100 of 119 bytes go out, the next round starts at
    // 100 with 19 left. A call interrupted by a signal is repeated.
    while (done < pem.size()) {
        const ssize_t n = ::write(fd, pem.data() + done, pem.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved first because close and unlink can change errno. The partial file is removed,
            // or the next run would stop at it as an existing key.
            const int err = errno;
            ::close(fd);
            ::unlink(file.c_str());
            throw PublishError(EXIT_WRITE_FAILED, "cannot write " + file_text + ": " + errno_text(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // Forces the key to disk before success is reported, since the public half may be handed out
    // right after. Its errno is kept because close can overwrite it.
    const int synced = ::fsync(fd);
    const int sync_err = errno;
    // close comes first in the condition so that it runs even when fsync failed; the fsync error
    // is then the one reported.
    if (::close(fd) != 0 || synced != 0) {
        const int err = synced != 0 ? sync_err : errno;
        ::unlink(file.c_str());
        throw PublishError(EXIT_WRITE_FAILED, "cannot write " + file_text + ": " + errno_text(err));
    }
    return public_key;
}

}  // namespace k9::publish
