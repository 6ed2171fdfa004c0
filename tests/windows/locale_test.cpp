// The user's locale as Windows reports it. Run with a pt_BR Unix locale, from which Wine
// derives the Windows user locale.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <windows.h>

namespace pf = k9::platform;

TEST(UserLocale, GetUserDefaultLocaleNameGivesPortugueseBrazil) {
    EXPECT_EQ(pf::user_locale_name(), "pt-BR");
}
