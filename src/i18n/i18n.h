#pragma once
// Language detection and the lookup of the player's texts.

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace k9 {

// The eleven catalogue languages, in order.
extern const std::vector<std::string> LANGS;

// key -> text, per language code.
using Table = std::map<std::string, std::string>;
const std::map<std::string, Table>& STRINGS();

// "cs" -> "cz", "cz" -> "cz".
extern const std::map<std::string, std::string> ALIAS;

// The active language, set once at start-up by set_lang(detect_lang()).
const std::string& LANG();
// A code outside LANGS sets "en".
void set_lang(const std::string& code);

// Chooses the language: "loca.cfg" beside the program, then the OS locale, then "en".
std::string detect_lang();
// The same choice from explicit inputs (used by detect_lang and by tests).
std::string choose_lang(const std::string& loca_code, const std::string& os_code);
std::filesystem::path _game_root();                 // folder of the program's own file
std::string _from_loca_cfg();                        // reads _game_root()/loca.cfg
std::string _from_loca_cfg_text(const std::string&); // the parsing alone
std::string _from_os();                              // the OS locale's language code
std::string _from_locale_name(const std::string&);   // "pt_BR"/"pt-BR" -> "pt"

// Named values for t(): {"n", "3"}, {"path", "C:/x"}.
using Values = std::vector<std::pair<std::string, std::string>>;

// The text of `key` in LANG (English, then the key itself, as fallbacks), with the
// placeholders filled when values are given; unfilled when filling fails.
std::string t(const std::string& key, const Values& values = {});
// Same, for an explicit language (tests, tools).
std::string t_in(const std::string& lang, const std::string& key, const Values& values = {});

}  // namespace k9
