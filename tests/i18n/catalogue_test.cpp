// The catalogue's data rules, checked over every table.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "i18n/i18n.h"

namespace k9 {
namespace {

// Spelled as its three UTF-8 bytes, because the catalogue texts are searched byte by byte. The
// apostrophe test uses it both to look for the character and to build an expected French text.
const std::string RSQUO = "\xE2\x80\x99";  // U+2019, the typographic apostrophe

// The English reference, in catalogue order.
const std::vector<std::pair<std::string, std::string>> ENGLISH = {
    {"news_title", "Announcements"},
    {"news_loading", "Loading announcements..."},
    {"news_unavailable", "Announcements are currently unavailable."},
    {"start_game", "Start Game"},
    {"updating", "Updating..."},
    {"discord_join", "Join our Discord"},
    {"tip_site", "Website"},
    {"tip_register", "Register"},
    {"tip_folder", "Open game folder"},
    {"tip_settings", "Settings"},
    {"tip_minimize", "Minimize"},
    {"tip_close", "Close"},
    {"file_label", "File"},
    {"total_label", "Total"},
    {"update_complete", "Update complete"},
    {"checking", "Checking files..."},
    {"config_title", "Config"},
    {"config_missing", "config.exe not found:\n{path}"},
    {"launch_error_title", "Launch Error"},
    {"exe_missing", "Executable not found:\n{path}"},
    {"admin_launch_failed", "Could not start as administrator."},
    {"permission_title", "Permission Required"},
    {"permission_msg", "Administrator privileges are required to write to this location."},
    {"game_running_msg",
     "The game is running; {n} file(s) need to be updated.\n"
     "The update cannot be applied while the game is running.\n"
     "\n"
     "Close the game and continue the update?"},
    {"kill_game_btn", "Close game and update"},
    {"wait_game_btn", "I will close it, wait"},
    {"closing_game_msg", "Closing the game..."},
    {"waiting_game_msg", "The update will start once the game is closed..."},
    {"files_failed_msg", "{n} file(s) could not be updated. Close the game and restart the patcher."},
    {"update_failed", "Could not check for updates: {reason}"},
    {"retry_update", "Check for updates again"},
    {"verify_files", "Verify game files"},
    {"list_older_msg", "the server sent an older patch list"},
    {"list_expired_msg", "the patch list has expired"},
    {"patcher_update_failed_msg", "could not update the patcher: {reason}"},
    {"patching", "patching"},
};

// Collects the brace spans of a text in sorted order, so two texts compare equal when they hold
// the same placeholders in any order; a translation may move {n} within its sentence but not drop,
// rename or repeat it. Duplicates are kept, and a text without braces gives an empty list.
std::vector<std::string> placeholders(const std::string& text) {
    std::vector<std::string> found;
    // The search resumes one character after the opening brace, not after the closing one, so a
    // nested brace is reported too: "{a{b}" yields "{a{b}" and "{b}".
    for (std::size_t open = text.find('{'); open != std::string::npos; open = text.find('{', open + 1)) {
        const std::size_t close = text.find('}', open);
        // An unclosed brace takes the rest of the text, so it shows up as a mismatch. The npos
        // case needs its own branch: with the brace at position 0, close - open + 1 would wrap to
        // 0 and give an empty string.
        found.push_back(text.substr(open, close == std::string::npos ? std::string::npos : close - open + 1));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The size comparison must come first, because the unsigned subtraction would wrap for a text
// shorter than the tail and compare() would throw.
bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Splits at line feeds and keeps empty lines, so n line feeds give n + 1 entries: "a\n\nb" becomes
// "a", "" and "b", and an empty text gives one empty line.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t lf; (lf = text.find('\n', start)) != std::string::npos; start = lf + 1)
        out.push_back(text.substr(start, lf - start));
    // After a final line feed start equals the text's size, which substr() accepts, returning an
    // empty last line.
    out.push_back(text.substr(start));
    return out;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong or truncated sequences.
bool valid_utf8(const std::string& s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        // The lead byte's high bits give the sequence length, and 0 marks a byte that cannot start
        // a sequence, such as a continuation byte. For 0xC5 0xBE, 0xC5 >> 5 is 6, so the length is
        // 2, and 0xBE then passes the continuation check.
        const std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The bounds check has to precede the loop below, which reads up to s[i + len - 1]. Lead
        // bytes 0xC0 and 0xC1 are refused because they could only encode characters that fit in
        // one byte.
        if (len == 0 || i + len > s.size() || (len == 2 && c < 0xC2)) return false;
        for (std::size_t k = 1; k < len; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        i += len;
    }
    return true;
}

TEST(Catalogue, HasTheElevenLanguagesInOrder) {
    const std::vector<std::string> expected = {"cz", "en", "fr", "de", "hu", "it", "pl", "pt", "ro", "es", "tr"};
    EXPECT_EQ(LANGS, expected);
    std::vector<std::string> tables;
    for (const auto& [code, table] : STRINGS()) tables.push_back(code);
    // LANGS keeps its own order, while the tables are expected to be visited in ascending order of
    // code, so a sorted copy is compared. A table without a listed language fails here, as does a
    // language without a table.
    std::vector<std::string> sorted_langs = LANGS;
    std::sort(sorted_langs.begin(), sorted_langs.end());
    EXPECT_EQ(tables, sorted_langs);
}

TEST(Catalogue, EnglishTableIsExact) {
    const Table& en = STRINGS().at("en");
    // The keys in ENGLISH are distinct, so equal sizes together with the lookups below also rule
    // out an extra key in the table.
    EXPECT_EQ(en.size(), ENGLISH.size());
    for (const auto& [key, text] : ENGLISH) {
        ASSERT_TRUE(en.count(key)) << key;
        EXPECT_EQ(en.at(key), text) << key;
    }
}

TEST(Catalogue, EveryTableHasTheEnglishKeys) {
    std::set<std::string> english_keys;
    // Whole key sets are compared, so a language fails for a surplus key as well as for a missing
    // one.
    for (const auto& [key, text] : STRINGS().at("en")) english_keys.insert(key);
    for (const auto& [code, table] : STRINGS()) {
        std::set<std::string> keys;
        for (const auto& [key, text] : table) keys.insert(key);
        EXPECT_EQ(keys, english_keys) << code;
    }
}

TEST(Catalogue, StateTextsAreExactInEveryLanguage) {
    // The position in this array selects the column in each row below: index 3 is "checking",
    // which for "de" must read "Dateien werden geprüft...". Reordering the keys means reordering
    // every row.
    const std::array<std::string, 6> keys = {"update_complete", "start_game", "updating",
                                             "checking", "file_label", "total_label"};
    const std::vector<std::pair<std::string, std::array<std::string, 6>>> expected = {
        {"cz", {"Aktualizace dokončena", "Spustit hru", "Aktualizace...", "Kontrola souborů...", "Soubor", "Celkem"}},
        {"en", {"Update complete", "Start Game", "Updating...", "Checking files...", "File", "Total"}},
        {"fr", {"Mise à jour terminée", "Lancer le jeu", "Mise à jour...", "Vérification des fichiers...", "Fichier", "Total"}},
        {"de", {"Update abgeschlossen", "Spiel starten", "Aktualisierung...", "Dateien werden geprüft...", "Datei", "Gesamt"}},
        {"hu", {"Frissítés kész", "Játék indítása", "Frissítés...", "Fájlok ellenőrzése...", "Fájl", "Összesen"}},
        {"it", {"Aggiornamento completato", "Avvia gioco", "Aggiornamento...", "Controllo dei file...", "File", "Totale"}},
        {"pl", {"Aktualizacja zakończona", "Uruchom grę", "Aktualizowanie...", "Sprawdzanie plików...", "Plik", "Razem"}},
        {"pt", {"Atualização concluída", "Iniciar jogo", "Atualizando...", "Verificando arquivos...", "Arquivo", "Total"}},
        {"ro", {"Actualizare finalizată", "Pornește jocul", "Se actualizează...", "Se verifică fișierele...", "Fișier", "Total"}},
        {"es", {"Actualización completada", "Iniciar juego", "Actualizando...", "Comprobando archivos...", "Archivo", "Total"}},
        {"tr", {"Güncelleme tamamlandı", "Oyunu Başlat", "Güncelleniyor...", "Dosyalar kontrol ediliyor...", "Dosya", "Toplam"}},
    };
    ASSERT_EQ(expected.size(), LANGS.size());
    for (const auto& [code, texts] : expected)
        for (std::size_t i = 0; i < keys.size(); ++i)
            EXPECT_EQ(t_in(code, keys[i]), texts[i]) << code << " " << keys[i];
}

TEST(Catalogue, TextsFollowTheEnglishShape) {
    const Table& en = STRINGS().at("en");
    for (const auto& [code, table] : STRINGS()) {
        for (const auto& [key, text] : table) {
            SCOPED_TRACE(code + " " + key + ": " + text);
            // Stops the test before at() is asked for a key that English lacks.
            ASSERT_TRUE(en.count(key));
            const std::string& english = en.at(key);
            EXPECT_FALSE(text.empty());
            EXPECT_TRUE(valid_utf8(text));
            EXPECT_EQ(placeholders(text), placeholders(english));
            // Line breaks are part of the layout: game_running_msg must keep its three line feeds,
            // one of which makes the empty line before the question.
            EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::count(english.begin(), english.end(), '\n'));
            EXPECT_EQ(text.find('\r'), std::string::npos);
            // An action under way ends in three full stops, never in the ellipsis character.
            EXPECT_EQ(text.find("\xE2\x80\xA6"), std::string::npos);
            // Compared for equality, so it works both ways: "Checking files..." needs the stops in
            // every language, and "Start Game" must not gain them.
            EXPECT_EQ(ends_with(text, "..."), ends_with(english, "..."));
            // Four stops also end in three, so the comparison above would let them through.
            EXPECT_FALSE(ends_with(text, "...."));
            // Placed into rich text unescaped.
            EXPECT_EQ(text.find_first_of("<>&"), std::string::npos);
        }
    }
}

TEST(Catalogue, BlanksArePlainAndSingle) {
    for (const auto& [code, table] : STRINGS()) {
        for (const auto& [key, text] : table) {
            SCOPED_TRACE(code + " " + key + ": " + text);
            EXPECT_EQ(text.find("  "), std::string::npos);
            EXPECT_EQ(text.find('\t'), std::string::npos);
            EXPECT_EQ(text.find("\xC2\xA0"), std::string::npos);      // no-break space
            EXPECT_EQ(text.find("\xE2\x80\xAF"), std::string::npos);  // narrow no-break space
            for (const std::string& line : lines(text)) {
                // The empty line inside game_running_msg is legitimate, and front() and back() are
                // undefined on an empty string.
                if (line.empty()) continue;
                // Checked for each line, since a blank next to a line feed would not stand at
                // either end of the whole text.
                EXPECT_NE(line.front(), ' ');
                EXPECT_NE(line.back(), ' ');
            }
        }
    }
}

TEST(Catalogue, FrenchPutsABlankBeforeDoublePunctuation) {
    for (const auto& [code, table] : STRINGS()) {
        for (const auto& [key, text] : table) {
            for (std::size_t i = text.find_first_of(":;?"); i != std::string::npos; i = text.find_first_of(":;?", i + 1)) {
                // The i > 0 test keeps a mark at the very start from reading before the text; it
                // counts as having no blank.
                const bool blank_before = i > 0 && text[i - 1] == ' ';
                // One comparison holds both rules: French must have the blank, and every other
                // language must not. In "introuvable :" the colon follows a space, in "not found:"
                // it follows a letter.
                EXPECT_EQ(blank_before, code == "fr") << code << " " << key << ": " << text;
            }
        }
    }
    EXPECT_EQ(t_in("fr", "config_missing"), "config.exe introuvable :\n{path}");
}

TEST(Catalogue, ApostrophesStandExactlyWhereListed) {
    const std::set<std::pair<std::string, std::string>> typographic = {
        {"fr", "tip_register"},     {"fr", "admin_launch_failed"}, {"fr", "permission_msg"},
        {"fr", "game_running_msg"}, {"fr", "files_failed_msg"},    {"it", "game_running_msg"},
        {"it", "waiting_game_msg"},
    };
    const std::set<std::pair<std::string, std::string>> plain = {{"tr", "files_failed_msg"}};
    for (const auto& [code, table] : STRINGS()) {
        for (const auto& [key, text] : table) {
            // Equality makes the lists exact in both directions: a listed text without the
            // character fails, and so does an unlisted text with it. A translation that gains or
            // loses an apostrophe needs its list entry changed too.
            EXPECT_EQ(text.find(RSQUO) != std::string::npos, typographic.count({code, key}) == 1)
                << code << " " << key << ": " << text;
            EXPECT_EQ(text.find('\'') != std::string::npos, plain.count({code, key}) == 1)
                << code << " " << key << ": " << text;
        }
    }
    EXPECT_EQ(t_in("fr", "tip_register"), "S" + RSQUO + "inscrire");
    EXPECT_NE(t_in("tr", "files_failed_msg").find("patcher'ı"), std::string::npos);
}

// No other status may read as a finished update, whatever the window does with it.
TEST(Catalogue, UpdateCompleteOccursInNoOtherText) {
    for (const auto& [code, table] : STRINGS()) {
        const std::string& done = table.at("update_complete");
        for (const auto& [other_code, other_table] : STRINGS())
            for (const auto& [key, text] : other_table) {
                // Only the text itself is skipped. The completion texts of the other languages are
                // still searched, so no two languages may share one or contain each other's.
                if (other_code == code && key == "update_complete") continue;
                EXPECT_EQ(text.find(done), std::string::npos)
                    << "\"" << done << "\" (" << code << ") inside " << other_code << " " << key;
            }
    }
}

// The failure status carries the worker's failure text as it is, in every language, and a
// reason holding braces or a placeholder's name is not filled again.
TEST(Catalogue, FailureStatusCarriesItsReason) {
    // An ordinary message with a colon and an apostrophe, one that contains other placeholder
    // names, and an empty one, which must leave the surrounding text intact.
    const std::vector<std::string> reasons = {
        "http://127.0.0.1:9/patchlist.json: Couldn't connect to server",
        "patch list {n} is not JSON {path}",
        "",
    };
    for (const std::string& code : LANGS) {
        const std::string unfilled = t_in(code, "update_failed");
        // Exactly one {reason} is required before going on, because the position found below is
        // used for cutting the text.
        ASSERT_EQ(placeholders(unfilled), std::vector<std::string>{"{reason}"}) << code;
        for (const std::string& reason : reasons) {
            const std::string text = t_in(code, "update_failed", {{"reason", reason}});
            SCOPED_TRACE(code + ": " + text);
            const std::size_t at = unfilled.find("{reason}");
            // The expected text is spliced by hand, 8 being the length of "{reason}". In English
            // the placeholder starts at 29 and ends the text, so the result is the first 29
            // characters followed by the reason, with any braces in it untouched.
            EXPECT_EQ(text, unfilled.substr(0, at) + reason + unfilled.substr(at + 8));
            // The status must not read as success or as the button texts.
            for (const char* key : {"update_complete", "start_game", "checking"})
                EXPECT_EQ(text.find(t_in(code, key)), std::string::npos) << key;
        }
        EXPECT_NE(t_in(code, "retry_update"), t_in(code, "tip_settings")) << code;
        // The gear menu's three entries read differently.
        EXPECT_NE(t_in(code, "verify_files"), t_in(code, "retry_update")) << code;
        EXPECT_NE(t_in(code, "verify_files"), t_in(code, "tip_settings")) << code;
    }
}

// The failed elevated start names what did not start: the game. English is fixed as it is.
TEST(Catalogue, AdminLaunchFailureNamesTheGame) {
    // The search is case-sensitive, so each entry holds the word as it is inflected and
    // capitalised in that sentence: Polish has "gry" here but "grę" on the start button.
    const std::vector<std::pair<std::string, std::string>> game_word = {
        {"cz", "Hru"},   {"fr", "le jeu"}, {"de", "Das Spiel"}, {"hu", "a játékot"}, {"it", "il gioco"},
        {"pl", "gry"},   {"pt", "o jogo"}, {"ro", "jocul"},     {"es", "el juego"},  {"tr", "Oyun"},
    };
    // The ten entries plus English must account for all of LANGS, so adding a language fails here
    // until its word is listed.
    ASSERT_EQ(game_word.size() + 1, LANGS.size());
    for (const auto& [code, word] : game_word) {
        const std::string text = t_in(code, "admin_launch_failed");
        EXPECT_NE(text.find(word), std::string::npos) << code << ": " << text;
    }
}

}  // namespace
}  // namespace k9
