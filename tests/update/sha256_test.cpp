#include "update/sha256.h"

#include "support/temp_folder.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using k9::sha256_file;
using k9::test::TempFolder;

namespace {

struct Vector {
    const char* label;
    std::string content;
    const char* digest;
};

// Published test vectors, and lengths around the 524,288-byte read block.
const Vector VECTORS[] = {
    {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"two_blocks_of_input", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {"one_read_block", std::string(524288, 'a'), "85a84a75886e8a526dbec4e16e3375faa307b4aead79c9ed3264c0477a6f6eba"},
    {"one_byte_past_a_read_block", std::string(524289, 'a'),
     "8d666ffa0196841cce7c504d43bf27e311775220d2490a23a2f984a43d901015"},
    {"million_a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256File, KnownVectors) {
    TempFolder tmp;
    for (const Vector& v : VECTORS) {
        const fs::path file = tmp / v.label;
        k9::test::write_file(file, v.content);
        EXPECT_EQ(sha256_file(file), v.digest) << v.label;
    }
}

// Fed in pieces of several sizes (one byte, odd, the hash's own block, larger), the digest
// is the whole content's; a finished digest starts over for the next content.
TEST(Sha256Stream, PiecesGiveTheDigestOfTheWhole) {
    k9::Sha256 hash;
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{65536}}) {
        for (const Vector& v : VECTORS) {
            for (std::size_t at = 0; at < v.content.size(); at += piece)
                hash.update(v.content.data() + at, std::min(piece, v.content.size() - at));
            EXPECT_EQ(hash.hex_final(), v.digest) << v.label << " in pieces of " << piece;
        }
    }
}

TEST(Sha256File, FailuresNameTheFileAndTheCause) {
    TempFolder tmp;
    fs::create_directories(tmp / "folder");
    const struct {
        fs::path file;
        const char* cause;
    } cases[] = {{tmp / "missing.bin", "No such file or directory"},
#ifdef _WIN32
                 // Windows refuses to open a folder as a file, and says so as a refusal.
                 {tmp / "folder", "Permission denied"}};
#else
                 {tmp / "folder", "Is a directory"}};
#endif
    for (const auto& c : cases) {
        try {
            const std::string digest = sha256_file(c.file);
            ADD_FAILURE() << c.file << " gave a digest: " << digest;
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find(c.file.string()), std::string::npos) << text;
            EXPECT_NE(text.find(c.cause), std::string::npos) << text;
        }
    }
}

}  // namespace
