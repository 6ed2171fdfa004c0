// kelmora9-publish upload and prune --to s3://...: the command lines of the object storage
// commands, their dry runs and their one summary line.

#include "store_commands.h"

#include "files.h"
#include "store_publish.h"
#include "util/utf8_path.h"

#include <cstdio>
#include <iostream>
#include <optional>

namespace k9::publish {

// This text hangs under a "usage:" heading that the caller supplies. The array has external
// linkage only because the included header declares it extern first; a const at namespace scope
// would otherwise be private to its source file.
const char* const STORE_USAGE =
    "       kelmora9-publish upload --out DIR --to s3://BUCKET[/PREFIX] [--endpoint URL] [--region NAME]\n"
    "                        [--path-style] [--checksum sha256|md5] [--dry-run] [--threads N]\n"
    "       kelmora9-publish prune --to s3://BUCKET[/PREFIX] --keep-releases N [--endpoint URL]\n"
    "                        [--region NAME] [--path-style] [--dry-run]\n"
    "\n"
    "  upload            puts the release folder into an S3-compatible bucket: the objects it lacks\n"
    "                    (an immutable name there is never written again; a replaced one only when\n"
    "                    its bytes differ), then the signature, then the list. Credentials from\n"
    "                    AWS_ACCESS_KEY_ID/AWS_SECRET_ACCESS_KEY/AWS_SESSION_TOKEN or the shared\n"
    "                    credentials file (AWS_PROFILE); the region from --region, AWS_REGION or\n"
    "                    the config file\n"
    "  prune --to URL    deletes the bucket's objects no kept release fetches (DeleteObjects)\n"
    "  --endpoint URL    the store's endpoint (R2, B2, MinIO...); default: AWS S3 of the region\n"
    "  --path-style      the bucket in the path rather than in the host name\n"
    "  --checksum KIND   sha256 (x-amz-checksum-sha256, the default) or md5 (Content-MD5), for\n"
    "                    stores without the first\n"
    "  --dry-run         prints what would be sent or deleted and changes nothing\n"
    "  --threads N       requests at once (default 8): streams of one HTTP/2 connection where the\n"
    "                    endpoint offers it, else as many connections\n";

namespace {

// What the command line gave. The have_ flags let parse() insist on the required options after the
// loop, in whatever order they came; region stays empty when --region is absent, which
// find_region() can tell from a given value.
struct Parsed {
    StoreCommand command;
    bool have_out = false, have_to = false, have_keep = false;
    std::optional<std::string> region;
};

// Reads the options after the verb, so argv[1] must exist. An option of the other command falls
// through to the unknown argument error: --keep-releases is refused by upload, --out by prune.
// When an option is repeated, the last value wins.
Parsed parse(int argc, char** argv, bool upload) {
    Parsed p;
    const std::string verb = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as the option's value and moves i past it, so each branch may
        // call it only once. It does not look at what it takes: in "--out --to" the folder is
        // named "--to".
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw PublishError(EXIT_USAGE, verb + ": option " + arg + " needs a value\n" + STORE_USAGE);
            return argv[++i];
        };
        // Help leaves by the same exception as an error, only with EXIT_OK. Arguments are handled
        // in order, so a bad one before --help is reported instead.
        if (arg == "-h" || arg == "--help") {
            throw PublishError(EXIT_OK, std::string("usage:\n") + STORE_USAGE);
        } else if (upload && arg == "--out") {
            p.command.out = path_from_utf8(value());
            // An empty --out "" counts as not given and meets the required check below.
            p.have_out = !p.command.out.empty();
        } else if (arg == "--to") {
            p.command.to = parse_s3_url(value());
            p.have_to = true;
        } else if (arg == "--endpoint") {
            p.command.store.endpoint = value();
        } else if (arg == "--region") {
            p.region = value();
        } else if (arg == "--path-style") {
            p.command.store.path_style = true;
        } else if (arg == "--dry-run") {
            p.command.dry_run = true;
        } else if (upload && arg == "--checksum") {
            const std::string v = value();
            if (v == "sha256") p.command.checksum = Checksum::sha256;
            else if (v == "md5") p.command.checksum = Checksum::md5;
            else throw PublishError(EXIT_USAGE, "--checksum " + in_quotes(v) + " is neither sha256 nor md5");
        } else if (upload && arg == "--threads") {
            const std::string v = value();
            // The length and digit tests come first, so std::stoul sees only one to three digits
            // and can neither throw nor overflow. "064" passes as 64, while "0", "65" and "+8" are
            // refused.
            if (v.empty() || v.size() > 3 || v.find_first_not_of("0123456789") != std::string::npos || std::stoul(v) == 0 ||
                std::stoul(v) > 64)
                throw PublishError(EXIT_USAGE, "--threads " + in_quotes(v) + " is not a whole number from 1 to 64");
            p.command.store.connections = static_cast<unsigned>(std::stoul(v));
        } else if (!upload && arg == "--keep-releases") {
            const std::string v = value();
            // Same order of tests as for --threads: at most four digits reach std::stoi, so the
            // range is 1 to 9999.
            if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos || std::stoi(v) < 1)
                throw PublishError(EXIT_USAGE, "--keep-releases " + in_quotes(v) + " is not a whole number of releases from 1");
            p.command.keep_releases = static_cast<unsigned>(std::stoul(v));
            p.have_keep = true;
        } else {
            throw PublishError(EXIT_USAGE, verb + ": unknown argument " + in_quotes(arg) + "\n" + STORE_USAGE);
        }
    }
    if (upload && (!p.have_out || !p.have_to))
        throw PublishError(EXIT_USAGE, std::string("upload: --out DIR and --to s3://BUCKET are required\n") + STORE_USAGE);
    if (!upload && (!p.have_to || !p.have_keep))
        throw PublishError(EXIT_USAGE, std::string("prune: --to s3://BUCKET and --keep-releases N are required\n") + STORE_USAGE);
    // Looked up after the required options are checked, so a wrong command line is reported before
    // the region is searched for.
    p.command.store.region = find_region(p.region);
    if (upload) p.command.out = clean(p.command.out);
    return p;
}

// One MB is 1048576 bytes here: 1572864 bytes give "1.5 MB".
std::string megabytes(std::uintmax_t bytes) {
    char s[40];
    std::snprintf(s, sizeof s, "%.1f MB", double(bytes) / 1048576.0);
    return s;
}

}  // namespace

// Only looks for the option and reports nothing; the full check of the arguments is left to
// parse().
bool is_store_prune(int argc, char** argv) {
    for (int i = 2; i < argc; ++i)
        if (std::string(argv[i]) == "--to") return true;
    return false;
}

// The arguments are checked first, then the credentials found, then the bucket contacted. A dry
// run needs credentials as well, because it compares the folder with the bucket's real listing.
int upload_entry(int argc, char** argv) {
    const Parsed p = parse(argc, argv, true);
    const AwsCredentials credentials = find_credentials();
    const UploadSummary s = upload_release(p.command, credentials, std::cout);
    char line[300];
    // In a dry run the same counters hold what would be sent, so only the wording changes.
    std::snprintf(line, sizeof line, "%s %zu objects, %s (%zu replaced); %zu already there; in %.2f s",
                  p.command.dry_run ? "dry run: would upload" : "uploaded", s.uploaded, megabytes(s.bytes).c_str(),
                  s.replaced, s.present, s.seconds);
    std::cout << line << std::endl;
    return EXIT_OK;
}

// Follows the same order as upload_entry(): arguments, credentials, then the bucket.
int store_prune_entry(int argc, char** argv) {
    const Parsed p = parse(argc, argv, false);
    const AwsCredentials credentials = find_credentials();
    const PruneSummary s = prune_store(p.command, credentials, std::cout);
    std::string kept, dropped;
    // The release names can grow to any length, so they are joined in strings and streamed; only
    // the tail with its few numbers goes through the fixed buffer.
    for (const std::string& k : s.kept) kept += (kept.empty() ? "" : ", ") + k;
    for (const std::string& k : s.dropped) dropped += (dropped.empty() ? "" : ", ") + k;
    char line[120];
    std::snprintf(line, sizeof line, "; %zu objects %s, %s", s.files_removed, p.command.dry_run ? "to delete" : "deleted",
                  megabytes(s.bytes_removed).c_str());
    // The kept names need no "none", since prune_store() puts the live release first among them;
    // the dropped ones can be empty.
    std::cout << (p.command.dry_run ? "dry run: " : "") << "pruned " << p.command.to.url() << ": kept " << kept
              << "; dropped " << (dropped.empty() ? std::string("none") : dropped) << line << std::endl;
    return EXIT_OK;
}

}  // namespace k9::publish
