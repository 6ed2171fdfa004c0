// The language from the Windows user locale, and from "loca.cfg" beside a program in a
// folder with non-ASCII letters. Run with a pt_BR Unix locale, from which Wine derives
// the Windows user locale.
#include "i18n/i18n.h"
#include "platform/platform.h"
#include "win_test_support.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace k9;
using namespace k9::wintest;
namespace pf = k9::platform;

namespace {
// Checks the language chosen from the Windows user locale inside this process, then the effect of
// a loca.cfg by running a copied program in a fresh folder for each case and reading the first
// line it prints. On Windows both tests skip unless the locale is pt-BR; under Wine they run
// regardless.
fs::path lang_helper() { return pf::own_executable_path().parent_path() / "k9_lang_helper.exe"; }

std::string first_line(const std::string& text) { return text.substr(0, text.find_first_of("\r\n")); }
}  // namespace

TEST(UserLocale, PortugueseBrazilGivesPortuguese) {
    if (!running_under_wine() && pf::user_locale_name() != "pt-BR")
        GTEST_SKIP() << "needs a pt-BR user locale (under Wine: LANG=pt_BR.UTF-8)";
    EXPECT_EQ(pf::user_locale_name(), "pt-BR");
    EXPECT_EQ(_from_os(), "pt");
    // A loca.cfg here would be read before the locale and hide what the next check is about.
    ASSERT_FALSE(fs::exists(pf::own_executable_path().parent_path() / "loca.cfg"));
    EXPECT_EQ(detect_lang(), "pt");
}

struct LocaCase {
    const char* content;  // nullptr: no loca.cfg
    const char* lang;
};

TEST(UserLocale, LocaCfgBesideAProgramInANonAsciiFolderDecidesFirst) {
    if (!running_under_wine() && pf::user_locale_name() != "pt-BR")
        GTEST_SKIP() << "needs a pt-BR user locale (under Wine: LANG=pt_BR.UTF-8)";
    // "1250 CS" gives "cz" despite its capitals, a leading UTF-8 byte order mark is passed over,
    // and "932 ja" or a lone "1252" falls back to the locale's "pt".
    const LocaCase cases[] = {
        {nullptr, "pt"},
        {"1250 CS", "cz"},
        {"\xEF\xBB\xBF" "1252 de", "de"},
        {"932 ja", "pt"},
        {"1252", "pt"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = dir.path() / u8path("Jätékok 日本");
        const fs::path exe = folder / "k9_lang_helper.exe";
        fs::create_directories(folder);
        fs::copy_file(lang_helper(), exe);
        // The temporary stream closes at the end of this statement, so the file is complete before
        // the program starts.
        if (c.content) std::ofstream(folder / "loca.cfg", std::ios::binary) << c.content;
        const auto captured = pf::run_capture(u8text(exe), {});
        ASSERT_TRUE(captured.result) << captured.result.message;
        EXPECT_EQ(first_line(captured.output), c.lang) << (c.content ? c.content : "(no loca.cfg)");
    }
}
