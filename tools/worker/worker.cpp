// The self-update worker. The patcher starts it from its own folder, without arguments,
// when its digest differs from the patch list's, and watches only its first 8 seconds:
// a failure found early in that watch (patch list, download, digest) ends the worker with a
// non-zero code at once, so the patcher goes on as it is. Otherwise it waits for the
// patcher to end, puts the new file in place and starts it again. A failure after the
// patcher may have quit still ends with a patcher started: the current one, kept as it was,
// told with "--self-update-failed <why>" that its update failed, so that it hands over no
// more in that run.

#include "exit_error.h"
#include "config/local_state.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "update/list/list_fetch.h"
#include "update/net/http_client.h"
#include "update/list/patch_list.h"
#include "update/pass/self_update.h"
#include "update/sha256.h"
#include "update/list/signature.h"
#include "update/net/url_path.h"
#include "util/errno_text.h"
#include "util/text.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#ifndef K9_PATCHER_FILE
#error "K9_PATCHER_FILE (the patcher's file name) must be defined by the build"
#endif

namespace fs = std::filesystem;

namespace {

enum ExitCode : int {
    EXIT_OK = 0,
    EXIT_FAILED = 1,           // anything unforeseen
    EXIT_NO_PATCH_LIST = 2,    // patch list unreachable, not JSON, or without a usable patcher entry
    EXIT_DOWNLOAD = 3,         // the new patcher could not be downloaded
    EXIT_DIGEST = 4,           // the download does not have the listed digest
    EXIT_STILL_RUNNING = 5,    // the patcher did not end within the wait
    EXIT_REPLACE = 6,          // the new file could not be put in place
    EXIT_START = 7,            // the new patcher could not be started
    EXIT_NO_PATCHER = 8,       // no patcher file beside the worker
};

// Short enough that an unreachable server fails within the patcher's 8-second watch.
constexpr double NET_TIMEOUT_S = 6.0;
// The new patcher comes under the rules of the pass's transfers: no byte for this long, or
// less than SPEED_FLOOR_BYTES_PER_S over a whole SPEED_FLOOR_WINDOW_S, ends it. And the
// hand-over as a whole (list and download, from the worker's start) ends at its deadline, so
// a server that drips just above the floor cannot leave the player without a launcher.
constexpr double DOWNLOAD_WAIT_S = 120.0;
constexpr double HANDOVER_DEADLINE_S = 300.0;
// Test builds shorten the download's limits and the deadline with this (1 for players).
#ifndef K9_WORKER_TIME_SCALE
#define K9_WORKER_TIME_SCALE 1.0
#endif
constexpr double TIME_SCALE = K9_WORKER_TIME_SCALE;
using k9::SELF_UPDATE_FAILED_ARG;
constexpr double PATCHER_EXIT_WAIT_S = 60.0;
constexpr int RENAME_ATTEMPTS = 10;  // an antivirus scan may hold a fresh file briefly
// The patcher reads the worker's end only within its first 8 seconds, polled every 0.5 s.
// A failure before this mark ends the worker at once and the watching patcher goes on; from
// it on, the patcher may take the worker's run as a hand-over and quit. The 2 s to spare
// cover the worker's own start and the patcher's last poll.
constexpr double FAIL_FAST_S = 6.0;

void log(const std::string& line) { std::cout << "[worker] " << line << std::endl; }

bool is_sha256_hex(const std::string& s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Carries one of the codes above.
using Failure = k9::ExitError;

struct PatcherEntry {
    std::string hash;  // lower case
    std::string url;
    std::int64_t size_cap = 0;  // the most bytes the download may bring
};

// The download's bound when the list gives no size: no patcher program comes near it.
constexpr std::int64_t UNSIZED_PATCHER_MAX = 512ll << 20;

using k9::path_from_utf8;
using k9::utf8_from_path;

// The patcher file's URL: its `path` below the patch list's folder, each segment encoded.
std::string patcher_url(const std::string& list_url, const std::string& path) {
    return k9::join_url(list_url.substr(0, list_url.rfind('/')), path);
}

PatcherEntry read_patch_list(k9::HttpSession& http, const k9::Settings& settings, const fs::path& data_dir) {
    const std::string list_url = settings.patchlist_url.value_or("");
    log("fetching the patch list: " + list_url);
    k9::PatchList list;
    try {
        // A server that sends a byte now and then must not outlast the patcher's watch.
        const k9::ClientBounds bounds(http.client(), nullptr, NET_TIMEOUT_S);
        list = k9::read_patch_list(http.client(), settings, list_url, NET_TIMEOUT_S, data_dir);
    } catch (const std::exception& e) {
        throw Failure(EXIT_NO_PATCH_LIST, std::string("cannot read the patch list: ") + e.what());
    }
    if (!list.patcher)
        throw Failure(EXIT_NO_PATCH_LIST, "the patch list " + list_url + " has no patcher entry");
    const k9::PatcherEntry& p = *list.patcher;
    if (!is_sha256_hex(p.hash))
        throw Failure(EXIT_NO_PATCH_LIST, "the patch list's patcher.hash is not a SHA-256 digest");
    if (p.path.empty())
        throw Failure(EXIT_NO_PATCH_LIST, "the patch list's patcher entry has no path to download from");
    return {k9::ascii_lower(p.hash), patcher_url(list_url, p.path), p.size ? *p.size : UNSIZED_PATCHER_MAX};
}

using Clock = std::chrono::steady_clock;

std::string seconds_text(double s) {
    std::string text = std::to_string(s);
    text.erase(text.find_last_not_of('0') + 1);
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

void download(k9::HttpClient& client, const std::string& url, std::int64_t cap, const fs::path& dest,
              Clock::time_point deadline) {
    log("downloading the new patcher: " + url);
    std::ofstream out(dest, std::ios::binary | std::ios::trunc);
    if (!out) {
        const int err = errno;
        throw Failure(EXIT_DOWNLOAD, "cannot write " + utf8_from_path(dest) + ": " + k9::errno_text(err));
    }
    std::int64_t received = 0;
    bool too_large = false;
    bool write_failed = false;
    std::optional<k9::TransferPool::Outcome> outcome;
    try {
        k9::TransferPool pool(client, 1);
        k9::TransferPool::Request request;
        request.url = url;
        request.timeout_s = DOWNLOAD_WAIT_S;
        request.on_headers = [&](const k9::ResponseInfo& info) {
            received = 0;
            out.seekp(0);
            too_large = info.content_length && *info.content_length > cap;
        };
        request.on_chunk = [&](const char* data, std::size_t size) {
            // Nothing past the listed size reaches the disk.
            if (too_large || static_cast<std::int64_t>(size) > cap - received) {
                too_large = true;
                return false;
            }
            received += static_cast<std::int64_t>(size);
            if (!out.write(data, static_cast<std::streamsize>(size))) write_failed = true;
            return !write_failed;
        };
        pool.start(std::move(request), [&](const k9::TransferPool::Outcome& o) { outcome = o; });
        while (!outcome) {
            if (Clock::now() >= deadline) {
                pool.abort_all();
                throw Failure(EXIT_DOWNLOAD, "cannot download the new patcher: " + url + ": not complete within the " +
                                                 seconds_text(HANDOVER_DEADLINE_S * TIME_SCALE) +
                                                 " s the hand-over may take (" + std::to_string(received) +
                                                 " bytes received)");
            }
            pool.run(0.25);
        }
    } catch (const Failure&) {
        throw;
    } catch (const std::exception& e) {
        throw Failure(EXIT_DOWNLOAD, std::string("cannot download the new patcher: ") + e.what());
    }
    out.close();
    if (too_large)
        throw Failure(EXIT_DOWNLOAD, "the new patcher at " + url + " is larger than its listed size of " +
                                         std::to_string(cap) + " bytes; keeping the current patcher");
    if (write_failed || (outcome->complete && !out)) {
        const int err = errno;
        throw Failure(EXIT_DOWNLOAD, "cannot write " + utf8_from_path(dest) + ": " + k9::errno_text(err));
    }
    if (!outcome->complete) throw Failure(EXIT_DOWNLOAD, "cannot download the new patcher: " + outcome->error);
}

// The failure in a few words, for the patcher's window: no addresses, no digests.
std::string brief(const std::exception& e) {
    const auto* failure = dynamic_cast<const Failure*>(&e);
    if (failure != nullptr && failure->code() == EXIT_DIGEST) return "the download does not have the listed digest";
    std::string text = std::regex_replace(e.what(), std::regex(R"([A-Za-z][A-Za-z0-9+.-]*://[^ ]*?: )"), "");
    for (const char* noise : {"cannot download the new patcher: ", "; keeping the current patcher"})
        if (const std::size_t at = text.find(noise); at != std::string::npos) text.erase(at, std::strlen(noise));
    return text;
}

// The platform layer retries a file held by another process for a moment; the patcher
// that just quit may hold its own file for longer.
bool rename_with_retries(const fs::path& from, const fs::path& to, std::string& why) {
    for (int i = 0; i < RENAME_ATTEMPTS; ++i) {
        const k9::platform::Result r = k9::platform::replace_file(from, to);
        if (r) return true;
        why = r.message;
        k9::platform::sleep_seconds(0.5);
    }
    return false;
}

// Removes the backup. Windows will not delete a read-only file, and a backup of a read-only
// patcher is one (a hard link shares its attributes): write access is given back first.
void remove_backup(const fs::path& backup, std::error_code& ec) {
    fs::remove(backup, ec);
    if (!ec) return;
    std::error_code ignored;
    fs::permissions(backup, fs::perms::owner_write, fs::perm_options::add, ignored);
    fs::remove(backup, ec);
}

// The new file goes in by one rename over the old one; the old one is kept as a backup
// until the new one is in place and checked, and comes back when anything fails.
void replace(const fs::path& patcher, const fs::path& fresh, const fs::path& backup, const std::string& hash) {
    std::error_code ec;
    const auto mode = fs::status(patcher, ec).permissions();
    fs::permissions(fresh, ec ? (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec)
                              : mode,
                    ec);
    remove_backup(backup, ec);
    fs::create_hard_link(patcher, backup, ec);
    if (ec) fs::copy_file(patcher, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Failure(EXIT_REPLACE, "cannot keep a backup of " + utf8_from_path(patcher) + " as " + utf8_from_path(backup) + ": " + ec.message());

    std::string why;
    if (!rename_with_retries(fresh, patcher, why)) {
        fs::remove(fresh, ec);
        remove_backup(backup, ec);
        throw Failure(EXIT_REPLACE, why + "; the current patcher stays");
    }
    std::string placed;
    try {
        placed = k9::sha256_file(patcher);
    } catch (const std::exception& e) {
        placed = e.what();
    }
    if (placed != hash) {
        why.clear();
        const bool back = rename_with_retries(backup, patcher, why);
        throw Failure(EXIT_REPLACE, "the replaced " + utf8_from_path(patcher) + " does not read back with the listed digest (" +
                                        placed + "); the previous patcher was put back" +
                                        (back ? "" : " but failed: " + why));
    }
    remove_backup(backup, ec);
    if (ec) log("note: cannot remove the backup " + utf8_from_path(backup) + ": " + ec.message());
}

// After a failure that came too late for the patcher to notice: once the patcher has ended,
// starts it again as it is, so the player is never left without a launcher.
void start_current_patcher(const fs::path& patcher, const fs::path& folder, const std::string& name,
                           const std::string& why) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(PATCHER_EXIT_WAIT_S);
    while (k9::platform::process_running(name)) {
        if (std::chrono::steady_clock::now() > deadline) {
            log(name + " is still running; it stays the launcher");
            return;
        }
        k9::platform::sleep_seconds(0.25);
    }
    auto started = k9::platform::start_program(patcher, {SELF_UPDATE_FAILED_ARG, why}, folder);
    if (!started.result) {
        log("cannot start the current patcher " + utf8_from_path(patcher) + " again: " + started.result.message);
        return;
    }
    log("started the current patcher " + utf8_from_path(patcher) + " again, told that its update failed: " + why);
}

int run() {
    const auto began = std::chrono::steady_clock::now();
    fs::path folder = k9::platform::own_executable_path().parent_path();
    if (folder.empty()) folder = fs::current_path();
    const std::string name = K9_PATCHER_FILE;
    const fs::path patcher = folder / path_from_utf8(name);
    const fs::path fresh = folder / path_from_utf8(name + ".new");
    const fs::path backup = folder / path_from_utf8(name + ".old");
    log("self-update of " + utf8_from_path(patcher));

    std::error_code ec;
    if (!fs::is_regular_file(patcher, ec))
        throw Failure(EXIT_NO_PATCHER, "no patcher " + utf8_from_path(patcher) + " beside the worker; nothing to replace");

    k9::Settings settings = k9::build_settings(k9::compiled_deployment());
    // With keys, the data folder keeps the newest accepted list's serial and the retired keys,
    // shared with the patcher.
    fs::path data_dir;
    if (settings.patch_list_public_keys && !settings.patch_list_public_keys->empty()) {
        k9::Settings local = settings;
        data_dir = k9::settle_local_state(local).data_dir;
    }
    k9::HttpSession http;
    k9::HttpOptions download_options;
    download_options.timeout_scale = TIME_SCALE;
    k9::HttpSession download_http(download_options);
    const Clock::time_point handover_deadline =
        began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(HANDOVER_DEADLINE_S * TIME_SCALE));

    try {
        const PatcherEntry entry = read_patch_list(http, settings, data_dir);
        download(download_http.client(), entry.url, entry.size_cap, fresh, handover_deadline);
        const std::string got = k9::sha256_file(fresh);
        if (got != entry.hash)
            throw Failure(EXIT_DIGEST, "digest mismatch for " + entry.url + ": listed " + entry.hash + ", received " + got +
                                           "; keeping the current patcher");
        log("digest verified: " + got);

        log("waiting for " + name + " to end");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(PATCHER_EXIT_WAIT_S);
        while (k9::platform::process_running(name)) {
            if (std::chrono::steady_clock::now() > deadline)
                throw Failure(EXIT_STILL_RUNNING, name + " is still running after " +
                                                      std::to_string(static_cast<int>(PATCHER_EXIT_WAIT_S)) +
                                                      " s; keeping the current patcher");
            k9::platform::sleep_seconds(0.25);
        }
        replace(patcher, fresh, backup, entry.hash);
        log("replaced " + utf8_from_path(patcher));
    } catch (const std::exception& e) {
        // Whatever failed, the half-made file goes.
        fs::remove(fresh, ec);
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() < FAIL_FAST_S) throw;
        const auto* failure = dynamic_cast<const Failure*>(&e);
        log(std::string("failed: ") + e.what());
        start_current_patcher(patcher, folder, name, brief(e));
        return failure != nullptr ? failure->code() : EXIT_FAILED;
    }

    auto started = k9::platform::start_program(patcher, {}, folder);
    if (!started.result)
        throw Failure(EXIT_START, "cannot start " + utf8_from_path(patcher) + ": " + started.result.message);
    log("started " + utf8_from_path(patcher));
    return EXIT_OK;
}

}  // namespace

int main() {
    try {
        return run();
    } catch (const Failure& e) {
        log(std::string("failed: ") + e.what());
        return e.code();
    } catch (const std::exception& e) {
        log(std::string("failed: ") + e.what());
        return EXIT_FAILED;
    }
}
