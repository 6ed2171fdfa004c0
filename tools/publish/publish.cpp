#include "publish.h"

#include "release_layout.h"
#include "signing.h"
#include "util/utf8_path.h"
#include "update/patch_list.h"
#include "update/sha256.h"
#include "update/signature.h"

#include <archive.h>
#include <archive_entry.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

namespace k9::publish {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t BLOCK = 524288;

const char* const USAGE =
    "usage: kelmora9-publish --client DIR --version MAJOR.MINOR --out DIR\n"
    "                        [--patcher FILE] [--news DIR] [--previous DIR] [--sign-key FILE] [--threads N]\n"
    "       kelmora9-publish keygen --out DIR\n"
    "\n"
    "  --client DIR      the game client folder to publish (every regular file in it)\n"
    "  --version M.N     the client version; the patch list key becomes patch_M.N\n"
    "  --out DIR         the release folder, served as the patch server's root; replaced whole\n"
    "  --patcher FILE    the patcher program players must run; its digest drives self-update\n"
    "  --news DIR        folder with the announcement pages news_<lang>.html\n"
    "  --previous DIR    an earlier release: unchanged files reuse its packed forms\n"
    "  --sign-key FILE   Ed25519 private key (PEM): signs the patch list into patchlist.json.sig\n"
    "  --threads N       packing threads (default: every core)\n"
    "\n"
    "  keygen --out DIR  writes a new Ed25519 key to DIR/signing-key.pem (mode 0600, never over an\n"
    "                    existing one) and prints its public key, the patcher's PATCH_LIST_PUBLIC_KEY\n";

void note(const std::string& text) { std::cerr << "kelmora9-publish: " << text << std::endl; }

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }
std::string in_quotes(const fs::path& p) { return in_quotes(p.string()); }

std::string errno_text(int err) { return err == 0 ? "I/O error" : std::generic_category().message(err); }

// A path made absolute and normal, without a trailing separator.
fs::path clean(const fs::path& p) {
    fs::path out = fs::absolute(p).lexically_normal();
    if (out.filename().empty() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
    return out;
}

// `inner` equals `outer` or lies below it (both already resolved).
bool is_within(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    return ec ? clean(p) : clean(r);
}

struct ClientFile {
    std::string rel;  // "/"-separated, UTF-8
    fs::path source;
    std::uintmax_t size = 0;
    // Filled by the packing step.
    std::string hash;
    std::uintmax_t packed_size = 0;
    bool reused = false;
};

struct PreviousEntry {
    std::string hash;
    std::uintmax_t size = 0;
};

struct Previous {
    fs::path root;
    std::map<std::string, PreviousEntry> entries;  // by relative path
    std::string patcher_path;                      // its patcher, below the list's folder
};

std::string read_whole(const fs::path& file, int error_code) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw PublishError(error_code, "cannot read " + in_quotes(file) + ": " + errno_text(errno));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw PublishError(error_code, "cannot read " + in_quotes(file) + ": " + errno_text(errno));
    return text;
}

Previous load_previous(const fs::path& root) {
    const fs::path list = root / std::string(release::LIST_FILE);
    std::error_code ec;
    if (!fs::is_regular_file(list, ec))
        throw PublishError(EXIT_MISSING_INPUT, "--previous " + in_quotes(root) + " is not a release: no " +
                                                   std::string(release::LIST_FILE) + " in it");
    Previous prev;
    prev.root = root;
    try {
        const rapidjson::Document doc = parse_patchlist(read_whole(list, EXIT_MISSING_INPUT));
        if (doc.IsObject() && doc.HasMember("patcher") && doc["patcher"].IsObject()) {
            const rapidjson::Value& p = doc["patcher"];
            if (p.HasMember("path") && p["path"].IsString()) prev.patcher_path = p["path"].GetString();
        }
        const auto key = latest_patch_key(doc);
        if (!key || !doc.HasMember(key->c_str())) return prev;
        const rapidjson::Value& versions = doc[key->c_str()];
        if (!versions.IsArray() || versions.Empty() || !versions[0].IsObject()) return prev;
        for (auto it = versions[0].MemberBegin(); it != versions[0].MemberEnd(); ++it) {
            const rapidjson::Value& e = it->value;
            if (!e.IsObject() || !e.HasMember("path") || !e["path"].IsString() || !e.HasMember("hash") ||
                !e["hash"].IsString())
                continue;
            PreviousEntry entry;
            entry.hash = e["hash"].GetString();
            if (e.HasMember("size") && e["size"].IsUint64()) entry.size = e["size"].GetUint64();
            prev.entries[e["path"].GetString()] = entry;
        }
    } catch (const PublishError&) {
        throw;
    } catch (const std::exception& e) {
        throw PublishError(EXIT_MISSING_INPUT, "--previous " + in_quotes(root) + ": " + e.what());
    }
    return prev;
}

// Every regular file below the client folder, sorted by relative path. Links are not
// followed: a link could lead out of the client and publish files nobody meant to.
std::vector<ClientFile> scan_client(const fs::path& client) {
    std::vector<ClientFile> files;
    std::error_code ec;
    fs::recursive_directory_iterator it(client, fs::directory_options::none, ec);
    if (ec) throw PublishError(EXIT_UNREADABLE, "cannot list " + in_quotes(client) + ": " + ec.message());
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) throw PublishError(EXIT_UNREADABLE, "cannot list " + in_quotes(it->path()) + ": " + ec.message());
        const fs::path& p = it->path();
        const std::string rel = p.lexically_relative(client).generic_string();
        const fs::file_status st = it->symlink_status(ec);
        if (ec) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(p) + ": " + ec.message());
        if (fs::is_symlink(st)) {
            note("skipping symbolic link " + rel + " (links are not followed)");
            continue;
        }
        if (fs::is_directory(st)) continue;
        if (!fs::is_regular_file(st)) {
            note("skipping " + rel + ": not a regular file");
            continue;
        }
        if (!release::valid_utf8(rel))
            throw PublishError(EXIT_BAD_NAME, "file name is not UTF-8: " + in_quotes(p));
        if (rel.find('\\') != std::string::npos)
            throw PublishError(EXIT_BAD_NAME, "file name holds a backslash, which the patcher reads as a "
                                              "folder separator: " + in_quotes(p));
        if (rel.find(':') != std::string::npos)
            throw PublishError(EXIT_BAD_NAME, "file name holds a colon, which Windows reads as a drive or a "
                                              "stream and the patcher never writes: " + in_quotes(p));
        ClientFile f;
        f.rel = rel;
        f.source = p;
        f.size = it->file_size(ec);
        if (ec) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(p) + ": " + ec.message());
        files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(), [](const ClientFile& a, const ClientFile& b) { return a.rel < b.rel; });

    // A packed form lies beside the raw files: "a.bin.lz" would be both a.bin's packed form
    // and the raw form of a client file of that name.
    std::map<std::string, const ClientFile*> by_rel;
    std::map<std::string, std::string> by_folded;
    for (const auto& f : files) by_rel[f.rel] = &f;
    for (const auto& f : files) {
        const std::string packed = f.rel + std::string(release::PACKED_SUFFIX);
        if (by_rel.count(packed))
            throw PublishError(EXIT_BAD_NAME, "client files " + f.rel + " and " + packed +
                                                  " cannot both be published: the packed form of the first "
                                                  "has the name of the second");
        std::string folded = f.rel;
        std::transform(folded.begin(), folded.end(), folded.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        auto [pos, fresh] = by_folded.emplace(folded, f.rel);
        if (!fresh)
            note("warning: " + pos->second + " and " + f.rel +
                 " differ only in case; on Windows they are one file and both are fetched on every update");
    }
    return files;
}

// Copies a file, telling a read failure (the source) from a write failure (the release).
void copy_file_checked(const fs::path& from, const fs::path& to) {
    std::ifstream in(from, std::ios::binary);
    if (!in) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(from) + ": " + errno_text(errno));
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(to) + ": " + errno_text(errno));
    std::vector<char> buf(BLOCK);
    for (;;) {
        errno = 0;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0 && !out.write(buf.data(), got))
            throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(to) + ": " + errno_text(errno));
        if (in.eof()) break;
        if (!in) throw PublishError(EXIT_UNREADABLE, "cannot read " + in_quotes(from) + ": " + errno_text(errno));
    }
    out.close();
    if (!out) throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(to) + ": " + errno_text(errno));
}

void link_or_copy(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::create_hard_link(from, to, ec);
    if (!ec) return;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot copy " + in_quotes(from) + " to " + in_quotes(to) + ": " + ec.message());
}

struct ArchiveFree {
    void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The packed form: a ZIP archive with one deflate member named by the relative path.
// The member keeps whether the client file is a program (0755) or not (0644), for
// extractors that honour ZIP's Unix modes.
void pack_file(const fs::path& raw, const std::string& rel, bool executable, const fs::path& dest,
               std::atomic<std::uintmax_t>& progress) {
    std::unique_ptr<archive, ArchiveFree> a(archive_write_new());
    auto fail = [&](const std::string& what) -> PublishError {
        const char* text = archive_error_string(a.get());
        return PublishError(EXIT_WRITE_FAILED,
                            "cannot pack " + rel + " into " + in_quotes(dest) + ": " + what + (text ? ": " : "") + (text ? text : ""));
    };
    if (!a || archive_write_set_format_zip(a.get()) != ARCHIVE_OK ||
        archive_write_zip_set_compression_deflate(a.get()) != ARCHIVE_OK ||
        archive_write_set_options(a.get(), "zip:hdrcharset=UTF-8") != ARCHIVE_OK ||
        archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK)
        throw fail("ZIP writer set-up");
    if (archive_write_open_filename(a.get(), dest.c_str()) != ARCHIVE_OK) throw fail("open");

    std::ifstream in(raw, std::ios::binary);
    if (!in) throw PublishError(EXIT_WRITE_FAILED, "cannot read back " + in_quotes(raw) + ": " + errno_text(errno));
    std::error_code ec;
    const auto size = fs::file_size(raw, ec);
    if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot read back " + in_quotes(raw) + ": " + ec.message());

    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_set_pathname_utf8(entry.get(), rel.c_str());
    archive_entry_set_filetype(entry.get(), AE_IFREG);
    archive_entry_set_perm(entry.get(), executable ? 0755 : 0644);
    archive_entry_set_size(entry.get(), static_cast<la_int64_t>(size));
    struct stat st {};
    if (::stat(raw.c_str(), &st) == 0) archive_entry_set_mtime(entry.get(), st.st_mtime, 0);
    if (archive_write_header(a.get(), entry.get()) != ARCHIVE_OK) throw fail("member header");

    std::vector<char> buf(BLOCK);
    for (;;) {
        errno = 0;
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        const std::streamsize got = in.gcount();
        if (got > 0) {
            if (archive_write_data(a.get(), buf.data(), static_cast<std::size_t>(got)) != got) throw fail("deflate");
            progress += static_cast<std::uintmax_t>(got);
        }
        if (in.eof()) break;
        if (!in) throw PublishError(EXIT_WRITE_FAILED, "cannot read back " + in_quotes(raw) + ": " + errno_text(errno));
    }
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw fail("close");
}

class ProgressBar {
public:
    explicit ProgressBar(std::uintmax_t total_bytes, std::size_t total_files)
        : total_bytes_(total_bytes), total_files_(total_files), enabled_(isatty(STDERR_FILENO) == 1) {}

    void draw(std::uintmax_t bytes, std::size_t files) {
        if (!enabled_) return;
        const double frac = total_bytes_ > 0 ? std::min(1.0, double(bytes) / double(total_bytes_))
                                             : (total_files_ > 0 ? double(files) / double(total_files_) : 1.0);
        constexpr int WIDTH = 30;
        const int filled = static_cast<int>(frac * WIDTH);
        char line[160];
        std::snprintf(line, sizeof line, "\r[%s%s] %3d%%  %zu/%zu files  %.1f/%.1f MB ",
                      std::string(static_cast<std::size_t>(filled), '#').c_str(),
                      std::string(static_cast<std::size_t>(WIDTH - filled), '.').c_str(), int(frac * 100), files,
                      total_files_, double(bytes) / 1048576.0, double(total_bytes_) / 1048576.0);
        std::cerr << line << std::flush;
        drawn_ = true;
    }
    void finish() {
        if (drawn_) std::cerr << "\n" << std::flush;
    }

private:
    std::uintmax_t total_bytes_;
    std::size_t total_files_;
    bool enabled_;
    bool drawn_ = false;
};

// Runs `work(i)` for every file on a pool of threads; the first failure stops the others.
template <typename Work>
void run_pool(std::vector<ClientFile>& files, unsigned threads, std::atomic<std::uintmax_t>& bytes_done,
              std::atomic<std::size_t>& files_done, ProgressBar& bar, Work work) {
    // Largest first, so one big file does not start last and run alone.
    std::vector<std::size_t> order(files.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });

    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<PublishError> error;
    std::atomic<unsigned> running{0};

    auto worker = [&] {
        for (;;) {
            if (failed) break;
            const std::size_t k = next++;
            if (k >= order.size()) break;
            try {
                work(files[order[k]]);
                ++files_done;
            } catch (const PublishError& e) {
                std::lock_guard lock(error_mutex);
                if (!error) error = e;
                failed = true;
            } catch (const std::exception& e) {
                std::lock_guard lock(error_mutex);
                if (!error) error = PublishError(EXIT_WRITE_FAILED, files[order[k]].rel + ": " + e.what());
                failed = true;
            }
        }
        --running;
    };

    const unsigned n = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(files.size())));
    std::vector<std::thread> pool;
    running = n;
    for (unsigned i = 0; i < n; ++i) pool.emplace_back(worker);
    while (running > 0) {
        bar.draw(bytes_done, files_done);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    for (auto& t : pool) t.join();
    bar.draw(bytes_done, files_done);
    bar.finish();
    if (error) throw *error;
}

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot create " + in_quotes(dir) + ": " + ec.message());
}

struct PatcherFacts {
    std::string hash;
    std::string path;  // below the patch list's folder
    std::uintmax_t size = 0;
};

PatcherFacts add_patcher(const fs::path& patcher, const fs::path& list_dir) {
    const std::string name = patcher.filename().string();
    if (!release::valid_utf8(name))
        throw PublishError(EXIT_BAD_NAME, "patcher file name is not UTF-8: " + in_quotes(patcher));
    const fs::path dir = list_dir / std::string(release::PATCHER_SUBDIR);
    create_dirs(dir);
    const fs::path copy = dir / name;
    copy_file_checked(patcher, copy);
    PatcherFacts facts;
    facts.hash = sha256_file(copy);
    facts.path = std::string(release::PATCHER_SUBDIR) + "/" + name;
    facts.size = fs::file_size(copy);
    return facts;
}

std::size_t add_news(const fs::path& news, const fs::path& list_dir, bool from_previous) {
    static const std::regex PAGE("news_[a-z]{2}\\.html");
    const fs::path dest_dir = list_dir / "news";
    create_dirs(dest_dir);
    std::vector<fs::path> pages;
    std::error_code ec;
    for (fs::directory_iterator it(news, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!std::regex_match(name, PAGE)) {
            if (!from_previous)
                note("ignoring " + in_quotes(it->path()) + ": announcement pages are named news_<lang>.html");
            continue;
        }
        if (!it->is_regular_file()) {
            note("ignoring " + in_quotes(it->path()) + ": not a regular file");
            continue;
        }
        pages.push_back(it->path());
    }
    if (ec) throw PublishError(EXIT_UNREADABLE, "cannot list " + in_quotes(news) + ": " + ec.message());
    std::sort(pages.begin(), pages.end());
    bool english = false;
    for (const auto& page : pages) {
        const std::string text = read_whole(page, EXIT_UNREADABLE);
        if (!release::valid_utf8(text))
            note("warning: " + in_quotes(page) + " is not UTF-8; the patcher shows bad bytes as \xEF\xBF\xBD");
        copy_file_checked(page, dest_dir / page.filename());
        english = english || page.filename() == "news_en.html";
    }
    if (!english && !from_previous)
        note("warning: no news_en.html in " + in_quotes(news) +
             "; players whose language has no page will see 'unavailable'");
    return pages.size();
}

std::string patch_list_json(const std::string& key, const std::optional<PatcherFacts>& patcher,
                            const std::vector<ClientFile>& files) {
    rapidjson::StringBuffer buf;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> w(buf);
    w.SetIndent(' ', 2);
    w.StartObject();
    if (patcher) {
        w.Key("patcher");
        w.StartObject();
        w.Key("hash");
        w.String(patcher->hash.c_str());
        w.Key("path");
        w.String(patcher->path.c_str());
        w.Key("size");
        w.Uint64(patcher->size);
        w.EndObject();
    }
    w.Key(key.c_str());
    w.StartArray();
    w.StartObject();
    for (const auto& f : files) {
        w.Key(f.rel.c_str(), static_cast<rapidjson::SizeType>(f.rel.size()));
        w.StartObject();
        w.Key("path");
        w.String(f.rel.c_str(), static_cast<rapidjson::SizeType>(f.rel.size()));
        w.Key("hash");
        w.String(f.hash.c_str());
        w.Key("size");
        w.Uint64(f.size);
        w.EndObject();
    }
    w.EndObject();
    w.EndArray();
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

void write_text(const fs::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())) || (out.close(), !out))
        throw PublishError(EXIT_WRITE_FAILED, "cannot write " + in_quotes(file) + ": " + errno_text(errno));
}

// An existing --out must be a release (or empty): it is replaced whole.
void check_replaceable(const fs::path& out) {
    std::error_code ec;
    const auto st = fs::symlink_status(out, ec);
    if (ec || !fs::exists(st)) return;
    if (!fs::is_directory(st))
        throw PublishError(EXIT_OUT_NOT_RELEASE, "--out " + in_quotes(out) + " exists and is not a folder");
    if (fs::is_empty(out, ec)) return;
    if (!fs::is_regular_file(out / std::string(release::LIST_FILE), ec))
        throw PublishError(EXIT_OUT_NOT_RELEASE,
                           "--out " + in_quotes(out) + " exists and holds no " + std::string(release::LIST_FILE) +
                               "; a release folder is replaced whole, so only an empty folder or an earlier "
                               "release may be named");
}

// Puts the new tree in place of `out`: old away, new in, old removed; the old one comes
// back when the new one cannot be moved in.
void swap_in(const fs::path& fresh, const fs::path& out, const fs::path& old) {
    std::error_code ec;
    const bool had_old = fs::exists(fs::symlink_status(out, ec));
    if (had_old) {
        fs::rename(out, old, ec);
        if (ec) throw PublishError(EXIT_WRITE_FAILED, "cannot move the current release " + in_quotes(out) + " aside: " + ec.message());
    }
    fs::rename(fresh, out, ec);
    if (ec) {
        const std::string why = ec.message();
        if (had_old) fs::rename(old, out, ec);
        throw PublishError(EXIT_WRITE_FAILED, "cannot move the new release into " + in_quotes(out) + ": " + why);
    }
    if (had_old) {
        fs::remove_all(old, ec);
        if (ec) note("warning: cannot remove the replaced release " + in_quotes(old) + ": " + ec.message());
    }
}

// Leftovers of runs that were killed: a half-built ".NAME.new-PID" is removed; a
// ".NAME.old-PID" is the previous release moved aside, and comes back when NAME is gone.
void recover_stale(const fs::path& out) {
    const std::string name = out.filename().string();
    const std::string fresh_prefix = "." + name + ".new-", old_prefix = "." + name + ".old-";
    std::error_code ec;
    std::vector<fs::path> fresh, old;
    for (fs::directory_iterator it(out.parent_path(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string n = it->path().filename().string();
        const auto pid_of = [&](const std::string& prefix) -> long {
            if (n.rfind(prefix, 0) != 0) return -1;
            const std::string digits = n.substr(prefix.size());
            if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
                return -1;
            return std::stol(digits);
        };
        for (auto [prefix, list] : {std::pair{&fresh_prefix, &fresh}, std::pair{&old_prefix, &old}}) {
            const long pid = pid_of(*prefix);
            // Only leftovers of runs that no longer live.
            if (pid > 0 && pid != getpid() && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
                list->push_back(it->path());
        }
    }
    if (!old.empty() && !fs::exists(fs::symlink_status(out, ec))) {
        fs::rename(old.front(), out, ec);
        if (!ec) note("restored the release that an interrupted run had moved aside to " + in_quotes(old.front()));
        old.erase(old.begin());
    }
    for (const auto& p : fresh) fs::remove_all(p, ec);
    for (const auto& p : old) fs::remove_all(p, ec);
}

}  // namespace

std::string patch_key_for(const std::string& version) {
    static const std::regex FORM("([0-9]{1,9})\\.([0-9]{1,9})");
    std::smatch m;
    if (!std::regex_match(version, m, FORM))
        throw PublishError(EXIT_BAD_VERSION, "--version " + in_quotes(version) +
                                                 " is not MAJOR.MINOR (two whole numbers, for example 1.5)");
    // The patcher rebuilds the key from the numbers: "01.5" must be written "patch_1.5".
    return "patch_" + std::to_string(std::stoul(m[1].str())) + "." + std::to_string(std::stoul(m[2].str()));
}

Options parse_arguments(int argc, char** argv) {
    Options o;
    bool have_client = false, have_version = false, have_out = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") throw PublishError(EXIT_OK, USAGE);
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw PublishError(EXIT_USAGE, "option " + arg + " needs a value\n" + USAGE);
            return argv[++i];
        };
        if (arg == "--client") {
            o.client = value();
            have_client = true;
        } else if (arg == "--version") {
            o.version = value();
            have_version = true;
        } else if (arg == "--out") {
            o.out = value();
            have_out = true;
        } else if (arg == "--patcher") {
            o.patcher = fs::path(value());
        } else if (arg == "--news") {
            o.news = fs::path(value());
        } else if (arg == "--previous") {
            o.previous = fs::path(value());
        } else if (arg == "--sign-key") {
            o.sign_key = path_from_utf8(value());
        } else if (arg == "--threads") {
            const std::string v = value();
            if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 4)
                throw PublishError(EXIT_USAGE, "--threads " + in_quotes(v) + " is not a whole number");
            o.threads = static_cast<unsigned>(std::stoul(v));
        } else {
            throw PublishError(EXIT_USAGE, "unknown argument " + in_quotes(arg) + "\n" + USAGE);
        }
    }
    if (!have_client || !have_version || !have_out)
        throw PublishError(EXIT_USAGE, std::string("--client, --version and --out are required\n") + USAGE);
    if (o.client.empty() || o.out.empty()) throw PublishError(EXIT_USAGE, std::string("empty folder name\n") + USAGE);
    return o;
}

Summary publish(const Options& options) {
    const auto started = Clock::now();
    Summary summary;
    summary.patch_key = patch_key_for(options.version);

    std::error_code ec;
    if (!fs::is_directory(options.client, ec))
        throw PublishError(EXIT_NO_CLIENT, "client folder " + in_quotes(options.client) +
                                               (fs::exists(options.client, ec) ? " is not a folder" : " does not exist"));
    const fs::path client = resolved(options.client);
    const fs::path out = clean(options.out);
    const fs::path out_resolved = resolved(options.out);
    if (out.filename().empty())
        throw PublishError(EXIT_USAGE, "--out " + in_quotes(options.out) + " cannot be a file system root");
    if (is_within(out_resolved, client))
        throw PublishError(EXIT_OUT_OVERLAPS, "--out " + in_quotes(options.out) + " lies inside the client folder " +
                                                  in_quotes(options.client) + "; it would publish itself");
    if (is_within(client, out_resolved))
        throw PublishError(EXIT_OUT_OVERLAPS, "the client folder " + in_quotes(options.client) + " lies inside --out " +
                                                  in_quotes(options.out) + ", which is replaced whole");
    // Read before anything is built: a key that cannot sign publishes nothing.
    std::optional<SigningKey> key;
    if (options.sign_key) key = SigningKey::load(*options.sign_key);

    recover_stale(out);
    check_replaceable(out);

    if (options.patcher && !fs::is_regular_file(*options.patcher, ec))
        throw PublishError(EXIT_MISSING_INPUT, "--patcher " + in_quotes(*options.patcher) + " is not a file");
    if (options.patcher && is_within(resolved(*options.patcher), client))
        note("warning: the patcher " + in_quotes(*options.patcher) +
             " is also a game file of the client; the update pass would try to replace the running patcher");
    if (options.news && !fs::is_directory(*options.news, ec))
        throw PublishError(EXIT_MISSING_INPUT, "--news " + in_quotes(*options.news) + " is not a folder");
    std::optional<Previous> previous;
    if (options.previous) {
        if (!fs::is_directory(*options.previous, ec))
            throw PublishError(EXIT_MISSING_INPUT, "--previous " + in_quotes(*options.previous) + " is not a folder");
        previous = load_previous(clean(*options.previous));
        if (!key && fs::exists(clean(*options.previous) / path_from_utf8(release::SIGNATURE_FILE), ec))
            note("warning: --previous is signed, this release is not (no --sign-key): patchers built with a "
                 "public key will refuse it");
    }

    std::vector<ClientFile> files = scan_client(client);
    if (files.empty()) note("warning: the client folder " + in_quotes(options.client) + " holds no files");

    // Built beside --out (same file system), so the swap is two renames.
    const std::string tag = std::to_string(getpid());
    const fs::path fresh = out.parent_path() / ("." + out.filename().string() + ".new-" + tag);
    const fs::path old = out.parent_path() / ("." + out.filename().string() + ".old-" + tag);
    create_dirs(out.parent_path());
    fs::remove_all(fresh, ec);
    try {
        const fs::path list_dir = fresh / std::string(release::LIST_DIR);
        const fs::path pack_dir = fresh / std::string(release::PACK_DIR);
        create_dirs(list_dir);
        create_dirs(pack_dir);
        // Folders first, on this thread, so the pool never races to create one.
        for (const auto& f : files) create_dirs((pack_dir / f.rel).parent_path());

        // Without --patcher or --news, a new release keeps those of the previous one, so
        // publishing a game update does not silently drop self-update or the announcements.
        std::optional<PatcherFacts> patcher;
        if (options.patcher) {
            patcher = add_patcher(*options.patcher, list_dir);
        } else if (previous && !previous->patcher_path.empty()) {
            const fs::path prev_patcher = previous->root / std::string(release::LIST_DIR) / previous->patcher_path;
            if (fs::is_regular_file(prev_patcher, ec)) {
                note("keeping the patcher of --previous: " + previous->patcher_path);
                patcher = add_patcher(prev_patcher, list_dir);
            }
        }
        if (options.news) {
            summary.news_pages = add_news(*options.news, list_dir, false);
        } else if (previous && fs::is_directory(previous->root / std::string(release::NEWS_DIR), ec)) {
            summary.news_pages = add_news(previous->root / std::string(release::NEWS_DIR), list_dir, true);
            if (summary.news_pages > 0) note("keeping the announcement pages of --previous");
        }

        std::uintmax_t total = 0;
        for (const auto& f : files) total += f.size;
        std::atomic<std::uintmax_t> bytes_done{0};
        std::atomic<std::size_t> files_done{0};
        ProgressBar bar(total, files.size());
        const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());

        run_pool(files, threads, bytes_done, files_done, bar, [&](ClientFile& f) {
            const fs::path raw = pack_dir / f.rel;
            const fs::path packed = fs::path(raw.string() + std::string(release::PACKED_SUFFIX));
            std::string digest;
            try {
                digest = sha256_file(f.source);
            } catch (const std::exception& e) {
                throw PublishError(EXIT_UNREADABLE, e.what());
            }
            if (previous) {
                auto it = previous->entries.find(f.rel);
                const fs::path prev_raw = previous->root / std::string(release::PACK_DIR) / f.rel;
                const fs::path prev_packed = fs::path(prev_raw.string() + std::string(release::PACKED_SUFFIX));
                std::error_code pec;
                if (it != previous->entries.end() && it->second.hash == digest && it->second.size == f.size &&
                    fs::file_size(prev_raw, pec) == f.size && !pec && fs::is_regular_file(prev_packed, pec)) {
                    link_or_copy(prev_raw, raw);
                    link_or_copy(prev_packed, packed);
                    f.hash = digest;
                    f.reused = true;
                    f.packed_size = fs::file_size(packed);
                    bytes_done += f.size;
                    return;
                }
            }
            // The served bytes are the copy's: digest and pack are taken from it, so a file
            // changing under us cannot leave a list that disagrees with the server.
            copy_file_checked(f.source, raw);
            f.hash = sha256_file(raw);
            f.size = fs::file_size(raw);
            std::error_code mode_ec;
            const auto mode = fs::status(f.source, mode_ec).permissions();
            const bool executable = (mode & (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec)) != fs::perms::none;
            pack_file(raw, f.rel, executable, packed, bytes_done);
            f.packed_size = fs::file_size(packed);
        });

        for (const auto& f : files) {
            ++summary.files;
            (f.reused ? summary.reused : summary.packed) += 1;
            summary.raw_bytes += f.size;
            summary.packed_bytes += f.packed_size;
        }
        const std::string list_text = patch_list_json(summary.patch_key, patcher, files);
        write_text(list_dir / "patchlist.json", list_text);
        if (key) {
            write_text(list_dir / path_from_utf8("patchlist.json.sig"), base64_encode(key->sign(list_text)) + "\n");
            summary.public_key = key->public_key_base64();
        }
        swap_in(fresh, out, old);
    } catch (...) {
        fs::remove_all(fresh, ec);
        throw;
    }
    summary.seconds = std::chrono::duration<double>(Clock::now() - started).count();
    return summary;
}

static int keygen_entry(int argc, char** argv) {
    std::optional<fs::path> dir;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--out" && i + 1 < argc) {
            dir = path_from_utf8(argv[++i]);
        } else {
            throw PublishError(EXIT_USAGE, "keygen: unknown or incomplete argument " + in_quotes(arg) + "\n" + USAGE);
        }
    }
    if (!dir || dir->empty()) throw PublishError(EXIT_USAGE, std::string("keygen: --out DIR is required\n") + USAGE);
    const std::string public_key = keygen(*dir);
    note("wrote the private key " + in_quotes(utf8_from_path(*dir / path_from_utf8(KEY_FILE_NAME))) +
         "; keep it offline. Build the patcher with -DPATCH_LIST_PUBLIC_KEY=" + public_key);
    std::cout << public_key << std::endl;
    return EXIT_OK;
}

int main_entry(int argc, char** argv) {
    try {
        if (argc >= 2 && std::string(argv[1]) == "keygen") return keygen_entry(argc, argv);
        const Options options = parse_arguments(argc, argv);
        const Summary s = publish(options);
        char line[400];
        std::snprintf(line, sizeof line,
                      "published %s: %zu files, %.1f MB (packed %.1f MB; %zu packed, %zu reused), %zu news pages, "
                      "in %.2f s",
                      s.patch_key.c_str(), s.files, double(s.raw_bytes) / 1048576.0, double(s.packed_bytes) / 1048576.0,
                      s.packed, s.reused, s.news_pages, s.seconds);
        std::cout << line << "\n";
        if (!s.public_key.empty()) std::cout << "patch list signed; public key: " << s.public_key << "\n";
        std::cout << "release: " << clean(options.out).string() << std::endl;
        return EXIT_OK;
    } catch (const PublishError& e) {
        if (e.code() == EXIT_OK) {
            std::cout << e.what();
            return EXIT_OK;
        }
        std::cerr << "kelmora9-publish: error: " << e.what() << std::endl;
        return e.code();
    } catch (const std::exception& e) {
        std::cerr << "kelmora9-publish: error: " << e.what() << std::endl;
        return EXIT_WRITE_FAILED;
    }
}

}  // namespace k9::publish
