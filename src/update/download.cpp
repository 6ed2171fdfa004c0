#include "update/download.h"

#include "update/http_client.h"
#include "update/sha256.h"
#include "update/url_path.h"
#include "update/zip_extract.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace k9 {

namespace {

constexpr double WAIT_TIMEOUT_S = 120.0;
constexpr double SAMPLE_INTERVAL_S = 0.4;
const char* const BULLET = " \xE2\x80\xA2 ";  // " • "

double now_s() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::string printf_text(const char* format, double value, const char* unit) {
    int n = std::snprintf(nullptr, 0, format, value, unit);
    std::string out(static_cast<std::size_t>(std::max(n, 0)), '\0');
    std::snprintf(out.data(), out.size() + 1, format, value, unit);
    return out;
}

// The last path component; "/" and the backslash both separate.
std::string last_component(const std::string& rel) {
    auto pos = rel.find_last_of("/\\");
    return pos == std::string::npos ? rel : rel.substr(pos + 1);
}

// Extension from the last "." of the name, lower-cased; leading dots do not start one.
std::string lower_extension(const std::string& name) {
    std::size_t start = name.find_first_not_of('.');
    if (start == std::string::npos) return "";
    auto dot = name.rfind('.');
    if (dot == std::string::npos || dot < start) return "";
    std::string ext = name.substr(dot);
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return ext;
}

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

bool lies_below(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end() && p != path.end();
}

// The game root joined with local_rel and resolved; never a place outside the game root.
fs::path resolve_target(const fs::path& game_root, const std::string& local_rel) {
    const fs::path root = fs::weakly_canonical(fs::absolute(game_root));
    const fs::path target = fs::weakly_canonical(root / fs::path(local_rel).relative_path());
    if (fs::path(local_rel).has_root_path() || !lies_below(target, root))
        throw std::runtime_error("refusing to write outside the game folder: " + local_rel);
    return target;
}

// Puts `from` at `target` in one rename, so the target is either the old file or the new
// one. Across file systems: copy beside the target first, then rename over it.
void move_into_place(const fs::path& from, const fs::path& target) {
    std::error_code ec;
    fs::rename(from, target, ec);
    if (!ec) return;
    if (ec != std::errc::cross_device_link)
        throw std::runtime_error("cannot move " + from.string() + " to " + target.string() + ": " +
                                 ec.message());
    fs::path side = target;
    side += ".k9part";
    fs::copy_file(from, side, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(side, target, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(side, ignored);
        throw std::runtime_error("cannot copy " + from.string() + " to " + target.string() + ": " +
                                 ec.message());
    }
    fs::remove(from, ec);
}

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

std::string hex_digest(EVP_MD_CTX* ctx) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1) throw std::runtime_error("SHA-256 failed");
    static const char* const HEX = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += HEX[md[i] >> 4];
        out += HEX[md[i] & 15];
    }
    return out;
}

void place_file(const fs::path& from, const fs::path& game_root, const std::string& local_rel) {
    const fs::path target = resolve_target(game_root, local_rel);
    fs::create_directories(target.parent_path());
    move_into_place(from, target);
}

}  // namespace

std::string human_size(double num_bytes) {
    static const char* const UNITS[] = {"B", "KB", "MB", "GB", "TB"};
    double value = num_bytes;
    for (int i = 0;; ++i) {
        if (value < 1024 || i == 4) return printf_text("%.1f %s", value, UNITS[i]);
        value /= 1024;
    }
}

std::string format_eta(std::optional<double> seconds) {
    if (!seconds || !(*seconds > 0) || *seconds > 86400) return "ETA --:--";
    long long total = static_cast<long long>(*seconds);
    long long minutes = total / 60;
    long long secs = total % 60;
    char buf[64];
    if (minutes < 60) {
        std::snprintf(buf, sizeof buf, "ETA %lld:%02lld", minutes, secs);
    } else {
        std::snprintf(buf, sizeof buf, "ETA %lld:%02lld:%02lld", minutes / 60, minutes % 60, secs);
    }
    return buf;
}

fs::path temp_download_dir(const fs::path& game_root) { return game_root / "_tmp_dl"; }

bool _download(HttpClient& client, const std::string& url, const fs::path& dest,
               const std::string& label_name, std::int64_t job_size, JobReporter& reporter,
               std::string* digest) {
    std::int64_t size_base = 0;
    std::int64_t received = 0;
    std::int64_t since_sample = 0;
    double last_sample = now_s();
    std::optional<double> smoothed;
    std::ofstream out;
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;

    auto sample = [&](double now) {
        const double instant = static_cast<double>(since_sample) / (now - last_sample);
        smoothed = smoothed ? 0.2 * instant + 0.8 * *smoothed : instant;
        since_sample = 0;
        last_sample = now;

        std::optional<double> eta;
        if (size_base > 0 && *smoothed != 0)
            eta = static_cast<double>(std::max<std::int64_t>(0, size_base - received)) /
                  std::max(*smoothed, 0.000001);
        const double d = size_base > 0 ? static_cast<double>(size_base)
                                       : (received != 0 ? static_cast<double>(received) : 1.0);
        const int percent = static_cast<int>(std::min(100.0, static_cast<double>(received) / d * 100));
        if (reporter.progress_changed)
            reporter.progress_changed(percent, label_name + BULLET + human_size(*smoothed) + "/s" +
                                                   BULLET + format_eta(eta));
        const double total = static_cast<double>(std::max<std::int64_t>(1, reporter.overall_total));
        const double overall = (static_cast<double>(reporter.overall_done) +
                                static_cast<double>(reporter.cur_job_size) * percent / 100.0) *
                               100 / total;
        if (reporter.overall_changed) reporter.overall_changed(static_cast<int>(std::min(100.0, overall)));
    };

    auto on_headers = [&](const ResponseInfo& info) {
        if (info.content_length && *info.content_length > 0)
            size_base = *info.content_length;
        else
            size_base = job_size > 0 ? job_size : 0;
        received = 0;
        since_sample = 0;
        smoothed.reset();
        last_sample = now_s();
        out.open(dest, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot open " + dest.string() + ": " + std::strerror(errno));
        if (digest != nullptr) {
            md.reset(EVP_MD_CTX_new());
            if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1)
                throw std::runtime_error("SHA-256 unavailable");
        }
    };

    auto on_chunk = [&](const char* data, std::size_t size) -> bool {
        if (reporter.running != nullptr && !reporter.running->load()) return false;
        if (size == 0) return true;
        if (!out.write(data, static_cast<std::streamsize>(size)))
            throw std::runtime_error("cannot write " + dest.string() + ": " + std::strerror(errno));
        if (md) EVP_DigestUpdate(md.get(), data, size);
        received += static_cast<std::int64_t>(size);
        since_sample += static_cast<std::int64_t>(size);
        const double now = now_s();
        if (now - last_sample >= SAMPLE_INTERVAL_S) sample(now);
        return true;
    };

    const bool complete = client.get_stream(url, WAIT_TIMEOUT_S, on_headers, on_chunk);
    if (out.is_open()) {
        out.close();
        if (!out && complete)
            throw std::runtime_error("cannot write " + dest.string() + ": " + std::strerror(errno));
    }
    if (complete && digest != nullptr) *digest = md ? hex_digest(md.get()) : std::string();
    return complete;
}

bool download_and_apply(const Job& job, const Context& context, JobReporter& reporter) {
    const fs::path& game_root = context.local.game_root;
    const fs::path tmp_dir = temp_download_dir(game_root);
    fs::create_directories(tmp_dir);

    if (!context.settings.pack_url)
        throw std::runtime_error("setting pack_url is missing");
    const std::string base = strip_trailing_slashes(*context.settings.pack_url);
    const std::string url_lz = join_url(base, job.remote_rel);
    const std::string url_raw = join_url(base, job.local_rel);

    // A file placed as downloaded is digested while it is written; an unpacked one is read
    // back from disk.
    std::string written_digest;
    std::string* const want_digest = job.hash.empty() ? nullptr : &written_digest;
    bool placed = false;
    std::string e_lz;
    try {
        HttpClient& client = get_session();
        const std::string lz_name = last_component(job.remote_rel);
        const fs::path lz_tmp = tmp_dir / lz_name;
        const std::string ext = lower_extension(lz_name);
        const bool unpack = job.ctype == "zip" || ext == ".lz" || ext == ".zip";
        if (!_download(client, url_lz, lz_tmp, job.local_rel, job.size, reporter, unpack ? nullptr : want_digest))
            return false;
        if (unpack) {
            safe_extract_zip(lz_tmp, game_root);
            std::error_code ignored;
            fs::remove(lz_tmp, ignored);
        } else {
            place_file(lz_tmp, game_root, job.local_rel);
        }
        placed = true;
    } catch (const std::exception& e) {
        e_lz = e.what();
    }

    if (!placed) {
        try {
            std::cout << "[fallback] paket indirilemedi (" << e_lz << "); ham dosya deneniyor: " << url_raw
                      << std::endl;
            HttpClient& client = get_session();
            const fs::path raw_tmp = tmp_dir / last_component(job.local_rel);
            written_digest.clear();
            if (!_download(client, url_raw, raw_tmp, job.local_rel, job.size, reporter, want_digest)) return false;
            place_file(raw_tmp, game_root, job.local_rel);
        } catch (const std::exception& e) {
            std::cout << "[error] indirilemedi: " << url_lz << "  ve  " << url_raw << "  -> " << e.what()
                      << std::endl;
            return false;
        }
    }

    if (!job.hash.empty()) {
        std::optional<fs::path> target;
        try {
            target = resolve_target(game_root, job.local_rel);
        } catch (const std::exception&) {
            // Never placed (outside the game folder): a mismatch, not a success.
        }
        try {
            // A folder where the file belongs is a mismatch too, not a digest error.
            if (!target || !fs::is_regular_file(*target) ||
                (written_digest.empty() ? sha256_file(*target) : written_digest) != job.hash) {
                std::cout << "[warn] hash mismatch after apply: " << job.local_rel << std::endl;
                return false;
            }
        } catch (const std::exception& e) {
            std::cout << "[warn] hash check error: " << e.what() << std::endl;
        }
    }

    if (reporter.progress_changed) reporter.progress_changed(100, job.local_rel + BULLET + "done");
    return true;
}

}  // namespace k9
