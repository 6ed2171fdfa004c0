#include "update/list/kept_list.h"

#include "update/sha256.h"
#include "update/list/signature.h"
#include "util/utf8_path.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace k9 {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view KEPT_MAGIC = "kelmora9 kept patch list 1\n";


bool take_line(std::string_view& rest, std::string& out) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) return false;
    out = std::string(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    return true;
}

bool take_size(std::string_view& rest, std::size_t& out) {
    std::string line;
    if (!take_line(rest, line) || line.empty() || line.size() > 12) return false;
    out = 0;
    for (char c : line) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

std::string digest_of(std::string_view bytes) {
    Sha256 sha;
    sha.update(bytes.data(), bytes.size());
    return sha.hex_final();
}

}  // namespace

bool keepable_validator(const std::string& value) { return value.find_first_of("\r\n") == std::string::npos; }

fs::path kept_list_file(const fs::path& data_dir) { return data_dir / "patchlist.kept"; }

std::optional<KeptList> load_kept_list(const fs::path& data_dir, const std::string& url) {
    std::ifstream in(kept_list_file(data_dir), std::ios::binary);
    if (!in) return std::nullopt;
    std::string all;
    all.reserve(PATCHLIST_MAX_BYTES / 64);
    char buf[1 << 16];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        all.append(buf, static_cast<std::size_t>(in.gcount()));
        if (all.size() > PATCHLIST_MAX_BYTES + SIGNATURE_FILE_LIMIT + 64 * 1024) return std::nullopt;
    }
    std::string_view rest(all);
    if (rest.substr(0, KEPT_MAGIC.size()) != KEPT_MAGIC) return std::nullopt;
    rest.remove_prefix(KEPT_MAGIC.size());
    KeptList kept;
    std::string digest;
    std::size_t signature_size = 0;
    std::size_t list_size = 0;
    if (!take_line(rest, kept.url) || !take_line(rest, kept.etag) || !take_line(rest, kept.last_modified) ||
        !take_line(rest, digest) || !take_size(rest, signature_size) || !take_size(rest, list_size))
        return std::nullopt;
    if (kept.url != url || rest.size() != signature_size + list_size) return std::nullopt;
    kept.signature = std::string(rest.substr(0, signature_size));
    kept.bytes = std::string(rest.substr(signature_size));
    if (digest_of(kept.bytes) != digest) return std::nullopt;
    return kept;
}

void save_kept_list(const fs::path& data_dir, const KeptList& list) {
    if (!keepable_validator(list.url) || !keepable_validator(list.etag) || !keepable_validator(list.last_modified))
        throw std::runtime_error("the list's validators hold a line break");
    const fs::path file = kept_list_file(data_dir);
    fs::path temp = file;
    temp += ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << KEPT_MAGIC << list.url << '\n'
            << list.etag << '\n'
            << list.last_modified << '\n'
            << digest_of(list.bytes) << '\n'
            << list.signature.size() << '\n'
            << list.bytes.size() << '\n';
        out.write(list.signature.data(), static_cast<std::streamsize>(list.signature.size()));
        out.write(list.bytes.data(), static_cast<std::streamsize>(list.bytes.size()));
        out.close();
        if (!out) {
            std::error_code ec;
            fs::remove(temp, ec);
            throw std::runtime_error("cannot write " + utf8_from_path(temp));
        }
    }
    std::error_code ec;
    fs::rename(temp, file, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        throw std::runtime_error("cannot replace " + utf8_from_path(file) + ": " + ec.message());
    }
}

void drop_kept_list(const fs::path& data_dir) noexcept {
    std::error_code ec;
    fs::remove(kept_list_file(data_dir), ec);
}

std::vector<std::string> conditional_headers(const KeptList& kept) {
    std::vector<std::string> headers;
    if (!kept.etag.empty()) headers.push_back("If-None-Match: " + kept.etag);
    if (!kept.last_modified.empty()) headers.push_back("If-Modified-Since: " + kept.last_modified);
    return headers;
}

}  // namespace k9
