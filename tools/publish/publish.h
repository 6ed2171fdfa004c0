#pragma once
// kelmora9-publish: turns a game client folder into the tree a patch server serves.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace k9::publish {

namespace fs = std::filesystem;

// Exit codes, one per kind of failure, so scripts can tell them apart.
enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_USAGE = 2,           // unknown option, missing value, missing required option
    EXIT_BAD_VERSION = 3,     // --version is not MAJOR.MINOR
    EXIT_NO_CLIENT = 4,       // --client is missing or not a folder
    EXIT_OUT_OVERLAPS = 5,    // --out lies inside the client folder, or contains it
    EXIT_UNREADABLE = 6,      // a client file, the patcher or a news page cannot be read
    EXIT_MISSING_INPUT = 7,   // --patcher, --news or --previous does not exist or is unusable
    EXIT_WRITE_FAILED = 8,    // the new release cannot be written or put in place
    EXIT_BAD_NAME = 9,        // a client file name the patcher cannot carry
    EXIT_OUT_NOT_RELEASE = 10,// --out exists and is something other than a release
    EXIT_BAD_KEY = 11,        // --sign-key cannot be read or is not an Ed25519 private key
    EXIT_KEY_EXISTS = 12      // keygen: the key file exists already
};

class PublishError : public std::runtime_error {
public:
    PublishError(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

struct Options {
    fs::path client;
    std::string version;  // as given: MAJOR.MINOR
    fs::path out;
    std::optional<fs::path> patcher;
    std::optional<fs::path> news;
    std::optional<fs::path> previous;
    std::optional<fs::path> sign_key;  // Ed25519 private key (PEM): writes patchlist.json.sig
    unsigned threads = 0;  // 0: every core
};

struct Summary {
    std::string patch_key;
    std::size_t files = 0;
    std::size_t packed = 0;   // packed in this run
    std::size_t reused = 0;   // taken over from --previous
    std::uintmax_t raw_bytes = 0;
    std::uintmax_t packed_bytes = 0;
    std::size_t news_pages = 0;
    std::string public_key;  // of the key the list was signed with; empty: not signed
    double seconds = 0;
};

// Parses the command line; throws PublishError(EXIT_USAGE) on a bad one.
Options parse_arguments(int argc, char** argv);

// "1.5" -> "patch_1.5"; "01.5" -> "patch_1.5". Throws PublishError(EXIT_BAD_VERSION).
std::string patch_key_for(const std::string& version);

// Builds the release beside --out and swaps it in. Throws PublishError; on failure an
// existing release at --out is left as it was.
Summary publish(const Options& options);

// The command-line program: messages on stderr, summary on stdout, the exit code.
// `kelmora9-publish keygen --out DIR` makes a signing key instead.
int main_entry(int argc, char** argv);

}  // namespace k9::publish
