// Language choice from "loca.cfg" and the locale, and the lookup t().
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "i18n/i18n.h"
#include "platform/platform.h"

namespace k9 {
namespace {

// Kept as its own string so the "1252" that follows is joined at run time: inside one literal, the
// hex escape would take in those digits as well. Its three bytes are all above 0x7F, so they are
// dropped like other such bytes.
const std::string BOM = "\xEF\xBB\xBF";

struct LocaCase {
    std::string content;
    std::string code;
};

// Text is expected in lower case, but a code is not checked against the catalogue here: "CS" gives
// "cs", not "cz", and "ja" comes back as it is. Both are settled later in choose_lang. A number
// alone, such as "1252", names no language and gives "".
TEST(LocaCfg, TakesTheLanguagePiece) {
    const std::vector<LocaCase> cases = {
        {"1252 en", "en"},
        {"1250 CS", "cs"},
        {"tr", "tr"},
        {"EN", "en"},
        {"1252", ""},
        {"1252 de extra", "de"},
        {BOM + "1252 en", "en"},
        {"1252\r\nfr\r\n", "fr"},
        {"\t 1252 \t\n  it  \n", "it"},
        {"1252 ja", "ja"},
        {"1252 12", "12"},  // the second piece is taken whatever it holds
        {"", ""},
        {" \r\n\t", ""},
        {"en-US", ""},
        {"de\xC3\xA9", "de"},  // bytes above 0x7F are dropped, even inside a piece
        {"\xC3\xA9", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(_from_loca_cfg_text(c.content), c.code) << "loca.cfg: " << c.content;
}

// What follows the first "-" or "_" is cut off, so "zh-Hans-CN" gives "zh". An empty name gives an
// empty code, which choose_lang takes as no preference.
TEST(LocaleName, TakesTheLanguagePart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pt-BR", "pt"},      {"pt_BR", "pt"},      {"cs-CZ", "cs"},        {"zh-Hans-CN", "zh"},
        {"pt_BR.UTF-8", "pt"}, {"de_DE@euro", "de"}, {"tr_TR.ISO-8859-9", "tr"}, {"EN-us", "en"},
        {"fr", "fr"},         {"", ""},
    };
    for (const auto& [name, code] : cases) EXPECT_EQ(_from_locale_name(name), code) << "locale: " << name;
}

struct ChoiceCase {
    std::string loca_cfg;  // file content; empty also stands for no file
    std::string locale;
    std::string lang;
};

// Each source is tried in turn, and a code outside the catalogue counts as none. With "1252 ja"
// and "cs-CZ", "ja" is passed over and "cs" becomes "cz"; with "ja-JP" as the locale nothing is
// left and English is chosen. Adding "ja" or "zh" to the catalogue means changing these rows.
TEST(ChooseLang, LocaCfgThenLocaleThenEnglish) {
    const std::vector<ChoiceCase> cases = {
        {"1252 en", "de-DE", "en"},
        {"1250 CS", "", "cz"},
        {"1250 cz", "", "cz"},
        {"tr", "fr-FR", "tr"},
        {"1252", "de-DE", "de"},
        {"1252", "", "en"},
        {"1252 de extra", "es-ES", "de"},
        {"1252 ja", "cs-CZ", "cz"},
        {"1252 ja", "ja-JP", "en"},
        {BOM + "1252 en", "fr-FR", "en"},
        {"", "pt-BR", "pt"},
        {"", "pt_BR.UTF-8", "pt"},
        {"", "zh-Hans-CN", "en"},
        {"", "", "en"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(choose_lang(_from_loca_cfg_text(c.loca_cfg), _from_locale_name(c.locale)), c.lang)
            << "loca.cfg: " << c.loca_cfg << ", locale: " << c.locale;
}

TEST(ChooseLang, AlwaysGivesACatalogueLanguage) {
    // Every code in LANGS must map to itself. "cs" is only another spelling of "cz", so putting
    // "cs" into LANGS would contradict the next check.
    for (const std::string& code : LANGS) EXPECT_EQ(choose_lang(code, ""), code);
    EXPECT_EQ(choose_lang("cs", "fr"), "cz");
    EXPECT_EQ(choose_lang("xx", "cs"), "cz");
    EXPECT_EQ(choose_lang("xx", "yy"), "en");
}

// Sets environment variables for one scope (empty value: unset), restoring them afterwards.
class ScopedEnv {
public:
    explicit ScopedEnv(const std::vector<std::pair<std::string, std::string>>& vars) {
        for (const auto& [name, value] : vars) {
            const char* old = std::getenv(name.c_str());
            // The old value is copied into a string before set() runs, because the pointer from
            // getenv may stop being valid once the variable changes.
            saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
            set(name, value.empty() ? std::nullopt : std::optional<std::string>(value));
        }
    }
    ~ScopedEnv() {
        for (const auto& [name, value] : saved_) set(name, value);
    }
    // A copy would restore the variables a second time, at the end of its own life.
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    static void set(const std::string& name, const std::optional<std::string>& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    // No value means the variable was not set, which differs from set but empty, so the destructor
    // can bring back either state.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole detection needs "loca.cfg" beside the running program: each row runs a copy
// of this test program in its own folder, which reports what it detected.
const char* const REPORT_VAR = "K9_I18N_REPORT_DETECTED";

TEST(DetectLang, LocaCfgBesideTheProgramThenLocale) {
    // True only in a copy started by the loop below. It must report and return before that loop,
    // or each copy would start further copies.
    if (std::getenv(REPORT_VAR)) {
        std::cout << "detected=" << detect_lang() << "\nroot=" << _game_root().string() << std::endl;
        return;
    }
    struct Case {
        std::optional<std::string> loca_cfg;  // nothing: no file
        std::string lc_all, lang, expected;
    };
    const std::vector<Case> cases = {
        {"1252 en", "de_DE.UTF-8", "", "en"},
        {BOM + "1252 en\r\n", "fr_FR.UTF-8", "", "en"},
        {"1250 CS", "", "", "cz"},
        {"1252 de extra", "es_ES.UTF-8", "", "de"},
        {"1252 ja", "cs_CZ.UTF-8", "", "cz"},
        {"1252", "", "tr_TR.UTF-8", "tr"},
        {std::nullopt, "pt_BR.UTF-8", "", "pt"},
        {std::nullopt, "zh_CN.UTF-8", "", "en"},
        {std::nullopt, "", "C", "en"},
    };

    namespace fs = std::filesystem;
    const fs::path self = platform::own_executable_path();
    ASSERT_FALSE(self.empty());
    const fs::path base = fs::temp_directory_path() / ("k9_i18n_detect_" + std::to_string(std::random_device{}()));
    // Declared before the first folder is made, and run by the destructor, so the folders also go
    // when an ASSERT leaves the test early. The error_code form keeps a failed removal from
    // throwing out of the destructor.
    struct RemoveAtEnd {
        fs::path path;
        ~RemoveAtEnd() {
            std::error_code ignored;
            fs::remove_all(path, ignored);
        }
    } cleanup{base};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE("row " + std::to_string(i) + ": " + c.loca_cfg.value_or("(no loca.cfg)") + " | " + c.lc_all +
                     " | " + c.lang);
        // One folder per row, so a "loca.cfg" written for one row cannot be found by a later row
        // that expects none.
        const fs::path dir = base / std::to_string(i);
        fs::create_directories(dir);
        const fs::path probe = dir / "i18n_probe";
        fs::copy_file(self, probe);
        // The temporary stream is closed at the end of this statement, so the content is on file
        // before the copy starts.
        if (c.loca_cfg) std::ofstream(dir / "loca.cfg", std::ios::binary) << *c.loca_cfg;

        // The child inherits these. LC_MESSAGES is cleared so the tester's own setting cannot
        // decide a row, and an empty LC_ALL is unset so that LANG gets its turn, as in the
        // "tr_TR.UTF-8" row.
        ScopedEnv env({{REPORT_VAR, "1"}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", ""}, {"LANG", c.lang}});
        // The filter repeats this test's name and must change with it; otherwise the copy runs no
        // test and prints no "detected=" line.
        const auto run = platform::run_capture(probe.string(), {"--gtest_filter=DetectLang.LocaCfgBesideTheProgramThenLocale"});
        ASSERT_TRUE(run.result.ok) << run.result.message;
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // The closing newline makes the whole code match, not just its beginning.
        EXPECT_NE(run.output.find("detected=" + c.expected + "\n"), std::string::npos) << run.output;
        // canonical() resolves links in the temporary folder's path, so the reported root has to
        // be the resolved one.
        EXPECT_NE(run.output.find("root=" + fs::canonical(dir).string() + "\n"), std::string::npos) << run.output;
    }
}

// set_lang changes process state: restore English after each test.
class Lookup : public ::testing::Test {
protected:
    void TearDown() override { set_lang("en"); }
};

TEST_F(Lookup, SetLangKeepsACatalogueLanguage) {
    set_lang("tr");
    EXPECT_EQ(LANG(), "tr");
    // An unknown code does not leave the previous choice in place: after "tr" the result is
    // English.
    set_lang("ja");
    EXPECT_EQ(LANG(), "en");
    set_lang("");
    EXPECT_EQ(LANG(), "en");
}

TEST_F(Lookup, UsesTheActiveLanguage) {
    set_lang("tr");
    EXPECT_EQ(t("checking"), "Dosyalar kontrol ediliyor...");
    EXPECT_EQ(t("updating"), "Güncelleniyor...");
    EXPECT_EQ(t("update_complete"), "Güncelleme tamamlandı");
    EXPECT_EQ(t("start_game"), "Oyunu Başlat");
    set_lang("cz");
    EXPECT_EQ(t("start_game"), "Spustit hru");
}

TEST_F(Lookup, UnknownLanguageOrKeyFallsBack) {
    EXPECT_EQ(t_in("xx", "start_game"), "Start Game");
    // A missing key is returned as its own text, with no error, even when the language is known.
    EXPECT_EQ(t_in("de", "no_such_key"), "no_such_key");
    EXPECT_EQ(t("no_such_key"), "no_such_key");
    EXPECT_EQ(t(""), "");
}

TEST_F(Lookup, FillsNamedValues) {
    EXPECT_EQ(t("exe_missing", {{"path", "C:/Games/Kelmora9/Kelmora9DX11.bin"}}),
              "Executable not found:\nC:/Games/Kelmora9/Kelmora9DX11.bin");
    EXPECT_EQ(t("game_running_msg", {{"n", "3"}}),
              "The game is running; 3 file(s) need to be updated.\n"
              "The update cannot be applied while the game is running.\n"
              "\n"
              "Close the game and continue the update?");
    // Values the text does not use are ignored, here "path".
    EXPECT_EQ(t_in("pl", "files_failed_msg", {{"n", "12"}, {"path", "unused"}}),
              "Nie udało się zaktualizować plików: 12. Zamknij grę i uruchom patcher ponownie.");
    EXPECT_EQ(t("start_game", {{"n", "3"}}), "Start Game");
    // A value holding braces is inserted as it is, not filled again.
    EXPECT_EQ(t("config_missing", {{"path", "C:/{n}/config.exe"}}), "config.exe not found:\nC:/{n}/config.exe");
}

TEST_F(Lookup, ReturnsTheTextUnfilledWhenFillingFails) {
    EXPECT_EQ(t("exe_missing"), "Executable not found:\n{path}");
    EXPECT_EQ(t("game_running_msg", {{"path", "C:/x"}}), t("game_running_msg"));
    // Without this, the check above would also pass if both calls lost the placeholder.
    EXPECT_NE(t("game_running_msg", {{"path", "C:/x"}}).find("{n}"), std::string::npos);
    // Value names are matched by case, so "N" does not fill {n}.
    EXPECT_EQ(t_in("fr", "files_failed_msg", {{"N", "2"}}), t_in("fr", "files_failed_msg"));
}

// A key that no table holds is its own text, so it exercises the placeholder syntax.
TEST_F(Lookup, PlaceholderSyntax) {
    // Filling is all or nothing. In "{missing} {n}" the known n stays unfilled too, and in "{{n}"
    // the doubled brace is not reduced to one. Only when the whole text is well formed and every
    // name is given do doubled braces become single: "{{n}} is {n}" gives "{n} is 2".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"{n} of {total}", "2 of 9"},
        {"{n}{n}", "22"},
        {"{{n}} is {n}", "{n} is 2"},
        {"no placeholders", "no placeholders"},
        {"{n", "{n"},                // unclosed
        {"n}", "n}"},                // stray closing brace
        {"{n} }", "{n} }"},          // stray closing brace after a good placeholder
        {"{{n}", "{{n}"},            // escaped opening, stray closing
        {"{a{n}}", "{a{n}}"},        // brace inside a name
        {"{}", "{}"},                // empty name: not a given value
        {"{missing} {n}", "{missing} {n}"},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(t(text, {{"n", "2"}, {"total", "9"}}), expected) << text;
}

}  // namespace
}  // namespace k9
