/*
 * Settles on one language code and looks texts up in that language's table. Detection gathers two
 * candidates, one parsed from a small file beside the executable and one cut from the OS locale
 * name, and the first that leads to a listed language wins. The active code is one process-wide
 * string that starts as "en"; t() reads it on each call, so set_lang() has to run before texts in
 * another language are asked for. A lookup tries the language's table, then the English one, then
 * the key itself, and placeholders are filled only after that.
 */
#include "i18n/i18n.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "platform/platform.h"
#include "util/file_read.h"
#include "util/text.h"
#include "util/utf8_path.h"

namespace k9 {

const std::vector<std::string> LANGS = {"cz", "en", "fr", "de", "hu", "it",
                                        "pl", "pt", "ro", "es", "tr"};

// The game client calls Czech "cz"; the OS calls it "cs".
const std::map<std::string, std::string> ALIAS = {{"cs", "cz"}, {"cz", "cz"}};

namespace {

std::string& active_lang() {
    // Built on the first call, so it is ready even if another static initialiser asks for the
    // language.
    static std::string lang = "en";
    return lang;
}

bool is_catalogue_lang(const std::string& code) {
    return std::find(LANGS.begin(), LANGS.end(), code) != LANGS.end();
}

bool ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// "{name}" placeholders, "{{" and "}}" for literal braces. Empty when the text names a
// value that is not given or its braces do not pair up.
std::optional<std::string> fill(const std::string& text, const Values& values) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // The '}' that ends a placeholder is jumped over below, so one met here is either the
        // start of "}}" or unpaired.
        if (c == '}') {
            if (i + 1 < text.size() && text[i + 1] == '}') {
                out += '}';
                ++i;
                continue;
            }
            return std::nullopt;
        }
        if (c != '{') {
            out += c;
            continue;
        }
        if (i + 1 < text.size() && text[i + 1] == '{') {
            out += '{';
            ++i;
            continue;
        }
        // Stopping at either brace rejects a nested "{a{b}". In "{n} of {{x}}" with n = 3, close
        // is 2 and the name is "n"; i moves to 2, and the result is "3 of {x}".
        const std::size_t close = text.find_first_of("{}", i + 1);
        if (close == std::string::npos || text[close] != '}') return std::nullopt;
        const std::string name = text.substr(i + 1, close - i - 1);
        const auto value = std::find_if(values.begin(), values.end(),
                                        [&](const auto& v) { return v.first == name; });
        if (value == values.end()) return std::nullopt;
        // The value is copied without being scanned, so braces inside it stay as they are. Of two
        // values with the same name, the first is used.
        out += value->second;
        i = close;
    }
    return out;
}

}  // namespace

std::filesystem::path _game_root() {
    const std::filesystem::path exe = platform::own_executable_path();
    return exe.empty() ? std::filesystem::path() : exe.parent_path();
}

const std::string& LANG() { return active_lang(); }

void set_lang(const std::string& code) { active_lang() = is_catalogue_lang(code) ? code : "en"; }

std::string _from_loca_cfg_text(const std::string& raw) {
    std::vector<std::string> pieces;
    std::string piece;
    for (const char c : raw) {
        if (static_cast<unsigned char>(c) > 0x7F) continue;  // also drops a UTF-8 byte-order mark
        if (ascii_space(c)) {
            if (!piece.empty()) pieces.push_back(std::move(piece));
            // A moved-from string has unspecified content, so it is emptied before the next piece
            // starts.
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) pieces.push_back(std::move(piece));

    // The game writes "<code page> <language>", e.g. "1252 en".
    if (pieces.size() >= 2) return ascii_lower(pieces[1]);
    // A lone "1252" fails the letter test and gives an empty code, which leaves the choice to the
    // OS locale.
    if (pieces.size() == 1 && std::all_of(pieces[0].begin(), pieces[0].end(), ascii_letter))
        return ascii_lower(pieces[0]);
    return {};
}

std::string _from_loca_cfg() {
    const std::filesystem::path root = _game_root();
    if (root.empty()) return {};
    // The game writes a few bytes; anything that cannot be read counts as no file.
    const std::filesystem::path file = root / path_from_utf8("loca.cfg");
    const FileRead read = read_small_file(file, 64 * 1024);
    if (read.state == FileRead::State::unreadable)
        std::cout << "[warn] " << utf8_from_path(file) << " cannot be read (" << read.why
                  << "); the language is taken from the system" << std::endl;
    if (read.state != FileRead::State::read) return {};
    return _from_loca_cfg_text(read.bytes);
}

std::string _from_locale_name(const std::string& name) {
    // Windows gives "pt-BR", POSIX "pt_BR.UTF-8" or "de_DE@euro": the language comes first.
    return ascii_lower(name.substr(0, name.find_first_of("-_.@")));
}

std::string _from_os() { return _from_locale_name(platform::user_locale_name()); }

std::string choose_lang(const std::string& loca_code, const std::string& os_code) {
    // The order is the priority: "cs" and "de" give "cz", while "ja" and "de" give "de". An empty
    // code matches no language and is passed over.
    for (const std::string* candidate : {&loca_code, &os_code}) {
        const auto alias = ALIAS.find(*candidate);
        const std::string& code = alias == ALIAS.end() ? *candidate : alias->second;
        if (is_catalogue_lang(code)) return code;
    }
    return "en";
}

std::string detect_lang() { return choose_lang(_from_loca_cfg(), _from_os()); }

std::string t_in(const std::string& lang, const std::string& key, const Values& values) {
    const auto& strings = STRINGS();
    // at() throws if there is no "en" table, so that table has to exist whatever language is
    // active.
    const Table& english = strings.at("en");
    const auto table = strings.find(lang);
    const Table& chosen = table == strings.end() ? english : table->second;

    // A key no table holds is shown as it is, and filled like any text.
    const std::string* text = &key;
    if (const auto found = chosen.find(key); found != chosen.end()) text = &found->second;
    else if (const auto fallback = english.find(key); fallback != english.end()) text = &fallback->second;

    if (values.empty()) return *text;
    // When filling fails, the player sees the text with its placeholders still in it.
    return fill(*text, values).value_or(*text);
}

std::string t(const std::string& key, const Values& values) { return t_in(LANG(), key, values); }

}  // namespace k9
