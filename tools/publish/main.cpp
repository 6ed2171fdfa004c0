// kelmora9-publish's command line: options in, summary on standard output, messages on
// standard error, one exit code per kind of failure (publish_error.h).

#include "files.h"
#include "kept_releases.h"
#include "list_folder.h"
#include "publish.h"
#include "signing.h"
#include "store_commands.h"
#include "sync.h"
#include "util/number.h"
#include "util/utf8_path.h"

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

namespace k9::publish {
namespace {

// Printed by --help, with STORE_USAGE after it, and appended to most usage errors. The defaults it
// states are set elsewhere, such as DEFAULT_KEEP_RELEASES and the 30 days in resign_entry, so a
// change there must be made in this text too.
const char* const USAGE =
    "usage: kelmora9-publish --client DIR --version MAJOR.MINOR --out DIR\n"
    "                        [--patcher FILE [--allow-patcher FILE]...] [--news DIR] [--previous DIR]\n"
    "                        [--delta-from DIR]... [--delta-memory BYTES] [--keep-releases N]\n"
    "                        [--sign-key FILE] [--valid-days N] [--threads N]\n"
    "       kelmora9-publish sync --from RELEASE --to DIR [--keep-releases N] [--bwlimit KBPS]\n"
    "       kelmora9-publish prune --out DIR --keep-releases N\n"
    "       kelmora9-publish resign --out DIR --sign-key FILE [--valid-days N]\n"
    "       kelmora9-publish keygen --out DIR\n"
    "\n"
    "  --client DIR      the game client folder to publish (every regular file in it)\n"
    "  --version M.N     the client version; the patch list key becomes patch_M.N\n"
    "  --out DIR         the release folder, served as the patch server's root; replaced whole\n"
    "  --patcher FILE    the patcher program players must run; its digest drives self-update\n"
    "  --allow-patcher FILE  an earlier patcher that may still update the game when its own update\n"
    "                    fails (listed by digest); without it, such a patcher shows the failure only\n"
    "  --news DIR        folder with the announcement pages news_<lang>.html\n"
    "  --previous DIR    the release this one follows: unchanged files reuse its packed forms,\n"
    "                    changed ones get a delta from its version, dropped ones are listed removed\n"
    "  --delta-from DIR  an older release, kept for players further behind: deltas from its versions\n"
    "                    too (repeatable; needs --previous)\n"
    "  --delta-memory N  bytes the deltas in the making may take together (default: half the memory)\n"
    "  --keep-releases N releases kept for players, this one included (default 3): the list carries\n"
    "                    the steps of each file's chain and the removed files this far back, and the\n"
    "                    release folder keeps their objects, so a pass begun on an older list finishes\n"
    "  --sign-key FILE   Ed25519 private key (PEM): signs the patch list into patchlist.json.sig; a\n"
    "                    signed list carries a serial, one above the previous release's, and an expiry\n"
    "  --valid-days N    a signed list expires N days from now (default 30)\n"
    "  --threads N       packing threads (default: every core)\n"
    "\n"
    "  sync --from RELEASE --to DIR\n"
    "                    brings the served folder DIR to RELEASE safely: new objects first (never\n"
    "                    over an existing one), then the signature and the list, each by a rename;\n"
    "                    with --keep-releases N, then the prune; --bwlimit caps the copy in KiB/s\n"
    "  prune --out DIR --keep-releases N\n"
    "                    removes the files no kept release fetches and the lists of older releases;\n"
    "                    never the list, its signature or the news pages\n"
    "  resign --out DIR  renews the expiry of the release in DIR (serial + 1, signed again with\n"
    "                    --sign-key) without packing anything; run it before the list expires\n"
    "  keygen --out DIR  writes a new Ed25519 key to DIR/signing-key.pem (mode 0600, never over an\n"
    "                    existing one) and prints its public key, the patcher's PATCH_LIST_PUBLIC_KEY\n";

// Shared by publishing, sync and prune, so the three accept the same range. 0 is refused because
// the count includes the current release, which is kept in any case. The limit of 9999 lets the
// value fit an unsigned.
unsigned keep_releases_of(const std::string& v) {
    const auto keep = parse_decimal(v, 9999);
    if (!keep || *keep < 1)
        throw PublishError(EXIT_USAGE, "--keep-releases " + in_quotes(v) + " is not a whole number of releases from 1");
    return static_cast<unsigned>(*keep);
}

// Shared by publishing and resign. 0 is refused, as such a list would expire the moment it is
// signed.
int valid_days_of(const std::string& v) {
    const auto days = parse_decimal(v, 3650);
    if (!days || *days < 1)
        throw PublishError(EXIT_USAGE, "--valid-days " + in_quotes(v) + " is not a whole number of days from 1 to 3650");
    return static_cast<int>(*days);
}

// Throws PublishError(EXIT_USAGE) on a bad command line, PublishError(EXIT_OK) for --help.
Options parse_arguments(int argc, char** argv) {
    Options o;
    // The required options are checked after the loop, so options may come in any order. A
    // repeated option overwrites its earlier value, except --allow-patcher and --delta-from, which
    // collect theirs.
    bool have_client = false, have_version = false, have_out = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Leaves by an exception with code EXIT_OK, which run() prints on standard output. As it
        // is thrown inside the loop, help comes even when required options are missing, but a bad
        // argument before it is reported first.
        if (arg == "-h" || arg == "--help") throw PublishError(EXIT_OK, std::string(USAGE) + "\n" + STORE_USAGE);
        // Takes the next argument and moves `i` past it, so the loop does not read it as an
        // option. The value is taken as it stands: in `--client --help` the folder name is
        // "--help". It must be called once per option, since a second call would take another
        // argument.
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw PublishError(EXIT_USAGE, "option " + arg + " needs a value\n" + USAGE);
            return argv[++i];
        };
        if (arg == "--client") {
            o.client = path_from_utf8(value());
            have_client = true;
        } else if (arg == "--version") {
            o.version = value();
            have_version = true;
        } else if (arg == "--out") {
            o.out = path_from_utf8(value());
            have_out = true;
        } else if (arg == "--patcher") {
            o.patcher = path_from_utf8(value());
        } else if (arg == "--allow-patcher") {
            o.allow_patchers.push_back(path_from_utf8(value()));
        } else if (arg == "--news") {
            o.news = path_from_utf8(value());
        } else if (arg == "--previous") {
            o.previous = path_from_utf8(value());
        } else if (arg == "--delta-from") {
            o.delta_from.push_back(path_from_utf8(value()));
        } else if (arg == "--delta-memory") {
            const std::string v = value();
            const auto bytes = parse_uint64(v);
            // 0 is refused rather than read as "no limit"; the default of half the memory applies
            // when the option is left out.
            if (!bytes || *bytes == 0)
                throw PublishError(EXIT_USAGE, "--delta-memory " + in_quotes(v) + " is not a number of bytes above 0");
            o.delta_memory = static_cast<std::uintmax_t>(*bytes);
        } else if (arg == "--keep-releases") {
            o.keep_releases = keep_releases_of(value());
        } else if (arg == "--sign-key") {
            o.sign_key = path_from_utf8(value());
        } else if (arg == "--valid-days") {
            o.valid_days = valid_days_of(value());
        } else if (arg == "--threads") {
            const std::string v = value();
            const auto threads = parse_decimal(v, 9999);
            // Unlike the counts above, 0 is accepted here and handed on to publish().
            if (!threads) throw PublishError(EXIT_USAGE, "--threads " + in_quotes(v) + " is not a whole number");
            o.threads = static_cast<unsigned>(*threads);
        } else {
            // A mistyped command ends here as well: run() passes on any first word it does not
            // know, so `kegen --out x` is reported as the unknown argument "kegen".
            throw PublishError(EXIT_USAGE, "unknown argument " + in_quotes(arg) + "\n" + USAGE);
        }
    }
    if (!have_client || !have_version || !have_out)
        throw PublishError(EXIT_USAGE, std::string("--client, --version and --out are required\n") + USAGE);
    // An empty value such as `--out ""` sets its flag and passes the check above, so emptiness
    // needs a test of its own.
    if (o.client.empty() || o.out.empty()) throw PublishError(EXIT_USAGE, std::string("empty folder name\n") + USAGE);
    return o;
}

// Only the public key goes to standard output, so a script can capture it; the advice about the
// private key goes out through note().
int keygen_entry(int argc, char** argv) {
    std::optional<fs::path> dir;
    // Starts at 2, because argv[1] is the command word itself.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that comes last without a value fails the `i + 1 < argc` test and falls to the
        // else branch, which is why the message there says "unknown or incomplete".
        if (arg == "--out" && i + 1 < argc) {
            dir = path_from_utf8(argv[++i]);
        } else {
            throw PublishError(EXIT_USAGE, "keygen: unknown or incomplete argument " + in_quotes(arg) + "\n" + USAGE);
        }
    }
    if (!dir || dir->empty()) throw PublishError(EXIT_USAGE, std::string("keygen: --out DIR is required\n") + USAGE);
    // Runs before anything is printed, so when it throws, standard output holds no key.
    const std::string public_key = keygen(*dir);
    note("wrote the private key " + in_quotes(*dir / path_from_utf8(KEY_FILE_NAME)) +
         "; keep it offline. Build the patcher with -DPATCH_LIST_PUBLIC_KEY=" + public_key);
    std::cout << public_key << std::endl;
    return EXIT_OK;
}

// Takes its own few options rather than those of parse_arguments, so --client and --version are
// neither needed nor accepted.
int resign_entry(int argc, char** argv) {
    std::optional<fs::path> dir, key_file;
    int valid_days = 30;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            dir = path_from_utf8(argv[++i]);
        } else if (arg == "--sign-key" && i + 1 < argc) {
            key_file = path_from_utf8(argv[++i]);
        } else if (arg == "--valid-days" && i + 1 < argc) {
            valid_days = valid_days_of(argv[++i]);
        } else {
            throw PublishError(EXIT_USAGE, "resign: unknown or incomplete argument " + in_quotes(arg) + "\n" + USAGE);
        }
    }
    if (!dir || dir->empty() || !key_file)
        throw PublishError(EXIT_USAGE, std::string("resign: --out DIR and --sign-key FILE are required\n") + USAGE);
    // The key is loaded before the release is opened, so a key file that fails to load ends the
    // command with nothing changed.
    const SigningKey key = SigningKey::load(*key_file);
    const ListValidity v = resign_release(clean(*dir), key, valid_days);
    std::cout << "resigned " << utf8_from_path(clean(*dir)) << ": serial " << v.serial << ", expires " << v.expires
              << std::endl;
    return EXIT_OK;
}

// Serves both the prune command and a sync that pruned, so the two report in the same form, for
// example "pruned: kept patch_1.3, patch_1.2; dropped patch_1.1; 12 files removed, 3.0 MB".
void print_prune(const PruneSummary& p) {
    std::string kept, dropped;
    for (const std::string& k : p.kept) kept += (kept.empty() ? "" : ", ") + k;
    for (const std::string& k : p.dropped) dropped += (dropped.empty() ? "" : ", ") + k;
    char line[200];
    // Only the numbers go through the fixed buffer; the key lists grow with the number of releases
    // and stay in strings. An MB here is 1048576 bytes, so 3145728 bytes print as 3.0.
    std::snprintf(line, sizeof line, "; %zu files removed, %.1f MB", p.files_removed, double(p.bytes_removed) / 1048576.0);
    std::cout << "pruned: kept " << kept << "; dropped " << (dropped.empty() ? std::string("none") : dropped) << line
              << std::endl;
}

// --keep-releases has no default here, unlike in publishing: the command removes files, so a
// missing count is a usage error and nothing is touched.
int prune_entry(int argc, char** argv) {
    std::optional<fs::path> dir;
    std::optional<unsigned> keep;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            dir = path_from_utf8(argv[++i]);
        } else if (arg == "--keep-releases" && i + 1 < argc) {
            keep = keep_releases_of(argv[++i]);
        } else {
            throw PublishError(EXIT_USAGE, "prune: unknown or incomplete argument " + in_quotes(arg) + "\n" + USAGE);
        }
    }
    if (!dir || dir->empty() || !keep)
        throw PublishError(EXIT_USAGE, std::string("prune: --out DIR and --keep-releases N are required\n") + USAGE);
    print_prune(prune_release(clean(*dir), *keep));
    return EXIT_OK;
}

// Fills SyncOptions and leaves the work to sync_release. Without --keep-releases the field keeps
// its initial value, and the served folder is not pruned.
int sync_entry(int argc, char** argv) {
    SyncOptions o;
    bool have_from = false, have_to = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--from" && i + 1 < argc) {
            o.from = path_from_utf8(argv[++i]);
            // The flag follows the value, not the option's presence, so `--from ""` counts as
            // missing and gets the same message as no --from at all.
            have_from = !o.from.empty();
        } else if (arg == "--to" && i + 1 < argc) {
            o.to = path_from_utf8(argv[++i]);
            have_to = !o.to.empty();
        } else if (arg == "--keep-releases" && i + 1 < argc) {
            o.keep_releases = keep_releases_of(argv[++i]);
        } else if (arg == "--bwlimit" && i + 1 < argc) {
            const std::string v = argv[++i];
            const auto rate = parse_decimal(v, 999999999);
            if (!rate || *rate == 0)
                throw PublishError(EXIT_USAGE, "--bwlimit " + in_quotes(v) + " is not a whole number of KiB/s above 0");
            // The option is in KiB/s and the field in bytes: 500 becomes 512000. The cast comes
            // before the multiplication because the largest accepted rate, 999999999, gives about
            // 1.02e12, which does not fit in 32 bits.
            o.bytes_per_second = static_cast<std::uintmax_t>(*rate) * 1024;
        } else {
            throw PublishError(EXIT_USAGE, "sync: unknown or incomplete argument " + in_quotes(arg) + "\n" + USAGE);
        }
    }
    if (!have_from || !have_to)
        throw PublishError(EXIT_USAGE, std::string("sync: --from RELEASE and --to DIR are required\n") + USAGE);
    const SyncSummary s = sync_release(o);
    char line[300];
    std::snprintf(line, sizeof line, "synced %s: %zu objects written, %zu already there, %zu files replaced, %.1f MB",
                  utf8_from_path(clean(o.to)).c_str(), s.copied, s.present, s.replaced, double(s.bytes) / 1048576.0);
    std::cout << line << std::endl;
    // The second line appears only when sync_release returned a prune summary.
    if (s.pruned) print_prune(*s.pruned);
    return EXIT_OK;
}

// Picks the command by argv[1] alone and turns each outcome into an exit code. A command word
// further along the line is not recognised, and a call without one is a publish. The entry
// functions report failure by throwing, so the two handlers below are the one place where errors
// are printed.
int run(int argc, char** argv) {
    try {
        if (argc >= 2 && std::string(argv[1]) == "keygen") return keygen_entry(argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "resign") return resign_entry(argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "upload") return upload_entry(argc, argv);
        // Must stand before the plain prune test: both forms begin with the same word, so
        // prune_entry would otherwise get the store form as well.
        if (argc >= 2 && std::string(argv[1]) == "prune" && is_store_prune(argc, argv))
            return store_prune_entry(argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "prune") return prune_entry(argc, argv);
        if (argc >= 2 && std::string(argv[1]) == "sync") return sync_entry(argc, argv);
        // The whole command line is checked before publish() starts, so a usage error costs no
        // packing and leaves the release folder alone.
        const Options options = parse_arguments(argc, argv);
        const Summary s = publish(options);
        char line[400];
        std::snprintf(line, sizeof line,
                      "published %s: %zu files, %.1f MB (packed %.1f MB; %zu packed, %zu reused), %zu news pages, "
                      "in %.2f s",
                      s.patch_key.c_str(), s.files, double(s.raw_bytes) / 1048576.0, double(s.packed_bytes) / 1048576.0,
                      s.packed, s.reused, s.news_pages, s.seconds);
        std::cout << line << "\n";
        // Deltas and removed files are worked out against --previous, so without it these figures
        // say nothing. `line` can be used again because its earlier text has already gone to the
        // stream.
        if (options.previous) {
            std::snprintf(line, sizeof line,
                          "deltas: %zu made, %zu carried over, %.1f MB, saving %.1f MB against the packed forms "
                          "(%zu in segments; %zu not worth it), in %.2f s; %zu files listed removed",
                          s.deltas_made, s.deltas_carried, double(s.delta_bytes) / 1048576.0,
                          double(s.delta_saved) / 1048576.0, s.deltas_segmented, s.deltas_not_paying, s.delta_seconds,
                          s.removed);
            std::cout << line << "\n";
            std::snprintf(line, sizeof line, "steps: %zu listed, %zu of them carried over (%u releases kept)",
                          s.steps, s.steps_carried, options.keep_releases);
            std::cout << line << "\n";
        }
        // An empty public key marks an unsigned release, whose list carries neither serial nor
        // expiry.
        if (!s.public_key.empty())
            std::cout << "patch list signed; public key: " << s.public_key << "; serial " << s.serial << ", expires "
                      << s.expires << "\n";
        std::string kept;
        // Each key brings its own leading comma because the new release's key is printed first:
        // "patch_1.3, patch_1.2", or just "patch_1.3" when no other release is kept.
        for (const std::string& k : s.kept_releases) kept += ", " + k;
        std::cout << "kept releases: " << s.patch_key << kept << "\n";
        std::cout << "release: " << utf8_from_path(clean(options.out)) << std::endl;
        return EXIT_OK;
    } catch (const PublishError& e) {
        // The --help case: the text goes to standard output without the error prefix, and the exit
        // code reports success.
        if (e.code() == EXIT_OK) {
            std::cout << e.what();
            return EXIT_OK;
        }
        std::cerr << "kelmora9-publish: error: " << e.what() << std::endl;
        // The code chosen at the throw becomes the exit status, so a calling script can tell the
        // kinds of failure apart.
        return e.code();
    } catch (const std::exception& e) {
        // Catches what is not a PublishError, such as the filesystem_error that fs::file_size
        // throws in add_patcher. These carry no exit code of their own and share
        // EXIT_WRITE_FAILED.
        std::cerr << "kelmora9-publish: error: " << e.what() << std::endl;
        return EXIT_WRITE_FAILED;
    }
}

}  // namespace
}  // namespace k9::publish

int main(int argc, char** argv) { return k9::publish::run(argc, argv); }
