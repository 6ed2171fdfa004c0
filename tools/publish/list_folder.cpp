#include "list_folder.h"

#include "files.h"
#include "publish_error.h"
#include "release_layout.h"
#include "signing.h"
#include "update/sha256.h"
#include "update/signature.h"
#include "util/text.h"
#include "util/utf8_path.h"

#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>

#include <algorithm>
#include <regex>

namespace k9::publish {

PatcherFacts add_patcher(const fs::path& patcher, const fs::path& list_dir) {
    const std::string name = utf8_from_path(patcher.filename());
    if (!valid_utf8(name))
        throw PublishError(EXIT_BAD_NAME, "patcher file name is not UTF-8: " + in_quotes(patcher));
    const fs::path dir = list_dir / path_from_utf8(release::PATCHER_SUBDIR);
    create_dirs(dir);
    const fs::path copy = dir / path_from_utf8(name);
    copy_file_checked(patcher, copy);
    PatcherFacts facts;
    facts.hash = sha256_file(copy);
    facts.path = std::string(release::PATCHER_SUBDIR) + "/" + name;
    facts.size = fs::file_size(copy);
    return facts;
}

std::size_t add_news(const fs::path& news, const fs::path& list_dir, bool from_previous) {
    static const std::regex PAGE("news_[a-z]{2}\\.html");
    const fs::path dest_dir = list_dir / path_from_utf8("news");
    create_dirs(dest_dir);
    std::vector<fs::path> pages;
    std::error_code ec;
    for (fs::directory_iterator it(news, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = utf8_from_path(it->path().filename());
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
        if (!valid_utf8(text))
            note("warning: " + in_quotes(page) + " is not UTF-8; the patcher shows bad bytes as \xEF\xBF\xBD");
        copy_file_checked(page, dest_dir / page.filename());
        english = english || page.filename() == path_from_utf8("news_en.html");
    }
    if (!english && !from_previous)
        note("warning: no news_en.html in " + in_quotes(news) +
             "; players whose language has no page will see 'unavailable'");
    return pages.size();
}

std::string patch_list_json(const std::string& key, const std::optional<PatcherFacts>& patcher,
                            const std::vector<ClientFile>& files,
                            const std::vector<std::pair<std::string, std::string>>& removed) {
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
        if (!f.deltas.empty()) {
            w.Key("deltas");
            w.StartArray();
            for (const DeltaEntry& d : f.deltas) {
                w.StartObject();
                w.Key("from");
                w.String(d.from.c_str());
                w.Key("path");
                w.String(d.path.c_str(), static_cast<rapidjson::SizeType>(d.path.size()));
                w.Key("size");
                w.Int64(d.size);
                w.EndObject();
            }
            w.EndArray();
        }
        w.EndObject();
    }
    w.EndObject();
    w.EndArray();
    if (!removed.empty()) {
        w.Key("removed");
        w.StartObject();
        for (const auto& [path, hash] : removed) {
            w.Key(path.c_str(), static_cast<rapidjson::SizeType>(path.size()));
            w.String(hash.c_str());
        }
        w.EndObject();
    }
    w.EndObject();
    return std::string(buf.GetString(), buf.GetSize()) + "\n";
}

void write_list(const fs::path& list_dir, const std::string& list_text, const SigningKey* key) {
    write_text(list_dir / path_from_utf8("patchlist.json"), list_text);
    if (key) write_text(list_dir / path_from_utf8("patchlist.json.sig"), base64_encode(key->sign(list_text)) + "\n");
}

}  // namespace k9::publish
