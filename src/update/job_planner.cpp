#include "update/job_planner.h"

#include "platform/platform.h"
#include "update/glob.h"
#include "update/patch_list.h"
#include "update/sha256.h"
#include "util/paths.h"
#include "util/thread_pool.h"
#include "util/utf8_path.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <unordered_map>

namespace k9 {

namespace {

using rapidjson::Value;

std::string_view text_of(const Value& v) { return {v.GetString(), v.GetStringLength()}; }

std::string lower_slashed(std::string_view s) {
    std::string out = platform::lower_case(std::string(s));
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Compact JSON of a value, for failure texts; stops once `out` passes `limit` characters.
// Nesting is bounded by the parse, so the recursion is short.
void append_json(const Value& v, std::string& out, std::size_t limit) {
    if (out.size() > limit) return;
    switch (v.GetType()) {
        case rapidjson::kNullType: out += "null"; return;
        case rapidjson::kFalseType: out += "false"; return;
        case rapidjson::kTrueType: out += "true"; return;
        case rapidjson::kNumberType:
            if (v.IsInt64()) out += std::to_string(v.GetInt64());
            else if (v.IsUint64()) out += std::to_string(v.GetUint64());
            else {
                // Shortest form that reads back, written as the list would write it ("1e30").
                char buf[64];
                const auto end = std::to_chars(buf, buf + sizeof buf, v.GetDouble()).ptr;
                for (const char* c = buf; c != end; ++c)
                    if (!(*c == '+' && c != buf && c[-1] == 'e')) out += *c;
            }
            return;
        case rapidjson::kStringType: {
            out += '"';
            for (char c : text_of(v)) {
                if (c == '"' || c == '\\') out += '\\';
                if (static_cast<unsigned char>(c) < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
                    out += buf;
                } else {
                    out += c;
                }
            }
            out += '"';
            return;
        }
        case rapidjson::kArrayType: {
            out += '[';
            bool first = true;
            for (const Value& e : v.GetArray()) {
                if (!first) out += ',';
                first = false;
                append_json(e, out, limit);
                if (out.size() > limit) return;
            }
            out += ']';
            return;
        }
        case rapidjson::kObjectType: {
            out += '{';
            bool first = true;
            for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                if (!first) out += ',';
                first = false;
                append_json(it->name, out, limit);
                out += ':';
                append_json(it->value, out, limit);
                if (out.size() > limit) return;
            }
            out += '}';
            return;
        }
    }
}

// A value as compact JSON for failure texts, shortened to keep log lines readable.
std::string json_text(const Value& v) {
    constexpr std::size_t LIMIT = 200;
    std::string text;
    append_json(v, text, LIMIT);
    if (text.size() > LIMIT) text = text.substr(0, LIMIT) + "...";
    return text;
}

// The last member of that name: a JSON reader keeps the last of duplicate names.
const Value* find_member(const Value& object, std::string_view name) {
    const Value* found = nullptr;
    for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
        if (text_of(it->name) == name) found = &it->value;
    return found;
}

// Entries keyed by name in first-seen order; a later entry of the same name replaces the
// value in place. Vector plus hash index, so merging n entries costs O(n).
class EntryMap {
public:
    void put(std::string_view name, const Value* value) {
        auto [it, inserted] = index_.try_emplace(name, entries_.size());
        if (inserted)
            entries_.emplace_back(name, value);
        else
            entries_[it->second].second = value;
    }
    void put_all(const Value& object) {
        entries_.reserve(entries_.size() + object.MemberCount());
        index_.reserve(entries_.size() + object.MemberCount());
        for (auto it = object.MemberBegin(); it != object.MemberEnd(); ++it)
            put(text_of(it->name), &it->value);
    }
    const std::vector<std::pair<std::string_view, const Value*>>& entries() const { return entries_; }

private:
    std::vector<std::pair<std::string_view, const Value*>> entries_;
    std::unordered_map<std::string_view, std::size_t> index_;
};

std::string entry_label(std::string_view name) { return "patch list entry \"" + std::string(name) + "\""; }

// An optional text member: absent or an empty value reads as "".
std::string optional_text(const Value& entry, std::string_view member, std::string_view name) {
    const Value* v = find_member(entry, member);
    if (v == nullptr || json_is_empty(*v)) return {};
    if (!v->IsString())
        throw std::runtime_error(entry_label(name) + ": \"" + std::string(member) +
                                 "\" is not a string: " + json_text(*v));
    return std::string(text_of(*v));
}

std::optional<std::int64_t> whole_from_text(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    }
    const auto v = static_cast<std::int64_t>(value);
    return negative ? -v : v;
}

// Whole bytes (fraction dropped), 0 for an absent or empty value; throws on a value that is
// not a number.
std::int64_t entry_size(const Value& entry, std::string_view name) {
    const Value* v = find_member(entry, "size");
    if (v == nullptr || json_is_empty(*v)) return 0;
    if (v->IsInt64()) return v->GetInt64();
    if (v->IsNumber() && !v->IsUint64()) {
        const double d = std::trunc(v->GetDouble());
        if (d > -9.2e18 && d < 9.2e18) return static_cast<std::int64_t>(d);
    } else if (v->IsString()) {
        if (auto whole = whole_from_text(text_of(*v))) return *whole;
    }
    throw std::runtime_error(entry_label(name) + ": size is not a whole number: " + json_text(*v));
}

// Absolute, links resolved where they exist, normal form, without a trailing separator.
fs::path resolved(const fs::path& p) {
    std::error_code ec;
    fs::path r = fs::weakly_canonical(p, ec);
    if (ec) r = p.lexically_normal();
    if (!r.has_filename() && r.has_relative_path()) r = r.parent_path();
    return r;
}

// Resolves job paths below the game root. Folders are resolved once each and cached, so a
// list of many files in few folders costs about one lstat per file.
class PathResolver {
public:
    explicit PathResolver(const fs::path& game_root) {
        std::error_code ec;
        root_ = resolved(fs::absolute(game_root, ec));
    }

    // The local file of `local_rel` (links, "." and ".." resolved) and whether it exists;
    // nothing when it would lie outside the game root. The path is left empty for a file in
    // a missing folder.
    std::optional<std::pair<fs::path, bool>> locate(const std::string& local_rel) {
        // The refusals of resolve_below, made here without a look at the disk: the folder
        // cache below joins the name to a folder itself.
        if (local_rel.empty() || local_rel.front() == '/') return std::nullopt;
        if (local_rel.size() >= 2 && local_rel[1] == ':' &&
            ((local_rel[0] >= 'A' && local_rel[0] <= 'Z') || (local_rel[0] >= 'a' && local_rel[0] <= 'z')))
            return std::nullopt;

        const std::size_t slash = local_rel.rfind('/');
        const std::string_view dir = slash == std::string::npos ? std::string_view{}
                                                                : std::string_view(local_rel).substr(0, slash);
        const std::string_view name = slash == std::string::npos ? std::string_view(local_rel)
                                                                 : std::string_view(local_rel).substr(slash + 1);
        fs::path file;
        if (name.empty() || name == "." || name == "..") {
            const auto below = resolve_below(root_, local_rel);
            if (!below) return std::nullopt;
            file = *below;
        } else {
            const Folder& folder = folder_of(dir);
            if (!folder.inside) return std::nullopt;
            // Nothing exists in a missing folder: a fresh installation needs no look-up per file.
            if (!folder.exists) return std::make_pair(fs::path(), false);
            file = folder.path / path_from_utf8(name);
        }

        std::error_code ec;
        const fs::file_status link = fs::symlink_status(file, ec);
        if (fs::is_symlink(link)) {
            file = resolved(file);
            if (!lies_below(file, root_)) return std::nullopt;
            return std::make_pair(file, fs::exists(fs::status(file, ec)));
        }
        return std::make_pair(file, !ec && fs::exists(link));
    }

private:
    struct Folder {
        fs::path path;
        bool inside = false;
        bool exists = false;
    };
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    const Folder& folder_of(std::string_view dir) {
        auto it = folders_.find(dir);
        if (it != folders_.end()) return it->second;
        Folder folder;
        folder.path = dir.empty() ? root_ : resolved(root_ / path_from_utf8(dir));
        folder.inside = folder.path == root_ || lies_below(folder.path, root_);
        std::error_code ec;
        folder.exists = folder.inside && fs::is_directory(fs::status(folder.path, ec));
        return folders_.emplace(std::string(dir), std::move(folder)).first->second;
    }

    fs::path root_;
    std::unordered_map<std::string, Folder, TextHash, std::equal_to<>> folders_;
};

struct Protection {
    bool off = false;
    std::vector<std::string> patterns;

    explicit Protection(const Settings& settings) : off(settings.repair_mode.value_or(false)) {
        if (off || !settings.protect_globs) return;
        for (const std::string& g : *settings.protect_globs) patterns.push_back(lower_slashed(g));
    }
    bool covers(std::string_view rel) const {
        if (off || patterns.empty()) return false;
        const std::string path = lower_slashed(rel);
        return std::any_of(patterns.begin(), patterns.end(),
                           [&](const std::string& p) { return glob_match(p, path); });
    }
};

}  // namespace

// Whether the protection list (protect_globs, off in repair mode) keeps the planner away
// from the game file `rel`.
bool _is_protected(const std::string& rel, const Settings& settings) {
    return Protection(settings).covers(rel);
}

std::vector<Job> build_jobs(const rapidjson::Value& document, const Context& context) {
    if (!document.IsObject()) throw std::runtime_error("patch list is not a JSON object");

    const std::optional<std::string> key = latest_patch_key(document);
    EntryMap merged;
    if (key) {
        if (const Value* patch = find_member(document, *key)) {
            if (!patch->IsArray() || patch->Empty() || !(*patch)[0].IsObject())
                throw std::runtime_error("patch list member \"" + *key +
                                         "\" is not an array whose first element is an object");
            merged.put_all((*patch)[0]);
        }
    }
    if (const Value* exe = find_member(document, "exe")) {
        if (!exe->IsObject()) throw std::runtime_error("patch list member \"exe\" is not an object");
        merged.put_all(*exe);
    }

    // Locating, the protection test and the digests run on every core; the entries are then
    // judged in planning order, so the jobs and the first failure are those of a plan made
    // one entry at a time.
    enum class State { invalid, outside, missing, protected_file, present };
    struct Item {
        std::string_view name;
        const Value* entry = nullptr;
        std::string local_rel;
        State state = State::invalid;
        std::optional<std::string> digest;  // of a present file; empty when it cannot be read
    };
    const auto& entries = merged.entries();
    std::vector<Item> items(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        Item& item = items[i];
        item.name = entries[i].first;
        item.entry = entries[i].second;
        const Value* path = item.entry->IsObject() ? find_member(*item.entry, "path") : nullptr;
        if (path == nullptr || !path->IsString()) continue;
        item.local_rel = std::string(text_of(*path));
        std::replace(item.local_rel.begin(), item.local_rel.end(), '\\', '/');
        item.state = State::outside;
    }

    const Protection protection(context.settings);
    const std::size_t workers = std::max<std::size_t>(
        1, std::min<std::size_t>(std::thread::hardware_concurrency(), (items.size() + 15) / 16));
    std::vector<PathResolver> resolvers(workers, PathResolver(context.local.game_root));
    run_parallel(items.size(), workers, [&](std::size_t i, std::size_t w) {
        Item& item = items[i];
        if (item.state == State::invalid) return;
        try {
            const auto local = resolvers[w].locate(item.local_rel);
            if (!local) return;
            if (!local->second) {
                item.state = State::missing;
            } else if (protection.covers(item.local_rel)) {
                item.state = State::protected_file;
            } else {
                item.state = State::present;
                item.digest = sha256_file(local->first);
            }
        } catch (...) {
            item.digest.reset();  // an unreadable file is needed
        }
    });

    std::vector<Job> jobs;
    // A size that is not a number fails the plan once it is told (after the summary line);
    // a malformed entry fails it at once.
    std::optional<std::string> size_failure;
    for (Item& item : items) {
        const std::string_view name = item.name;
        const Value& entry = *item.entry;
        if (item.state == State::invalid) {
            if (!entry.IsObject()) throw std::runtime_error(entry_label(name) + " is not an object");
            const Value* path = find_member(entry, "path");
            if (path == nullptr) throw std::runtime_error(entry_label(name) + " has no \"path\"");
            throw std::runtime_error(entry_label(name) + ": \"path\" is not a string: " + json_text(*path));
        }
        if (item.state == State::outside || item.state == State::protected_file) continue;

        Job job;
        job.hash = optional_text(entry, "hash", name);
        const std::string cpath = optional_text(entry, "cpath", name);
        const std::string ctype = optional_text(entry, "ctype", name);
        if (item.state == State::present && item.digest && *item.digest == job.hash) continue;

        job.name = std::string(name);
        job.local_rel = std::move(item.local_rel);
        if (cpath.empty()) {
            job.remote_rel = job.local_rel + ".lz";
            job.ctype = "zip";
        } else {
            job.remote_rel = cpath;
            if (!ctype.empty()) {
                job.ctype = ctype;
            } else {
                std::string lower = cpath;
                for (char& c : lower)
                    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                const auto ends = [&](std::string_view s) {
                    return lower.size() >= s.size() && lower.compare(lower.size() - s.size(), s.size(), s) == 0;
                };
                job.ctype = ends(".lz") || ends(".zip") ? "zip" : "";
            }
        }
        try {
            job.size = entry_size(entry, name);
        } catch (const std::runtime_error& e) {
            if (!size_failure) size_failure = e.what();
        }
        jobs.push_back(std::move(job));
    }

    std::cout << "[build_jobs] selected patch key: " << (key ? *key : std::string("None"))
              << ", jobs: " << jobs.size() << std::endl;
    if (size_failure) throw std::runtime_error(*size_failure);
    return jobs;
}

}  // namespace k9
