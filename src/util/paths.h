#pragma once
// Where a path lies relative to a root folder. Guards one security property: nothing named
// by a patch list, an archive or a release may lead outside its folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace k9 {

// True when `path` lies strictly below `root`, compared component by component. Lexical:
// callers pass paths whose links and dot components are resolved already.
bool lies_below(const std::filesystem::path& path, const std::filesystem::path& root);

// The file `rel` (UTF-8, "/" or "\" separated) names below `root`, with links, "." and
// ".." resolved; nothing when `rel` is empty, absolute, rooted ("/x", "\x") or has a drive
// ("C:x"), or when the result does not lie strictly below the resolved root.
std::optional<std::filesystem::path> resolve_below(const std::filesystem::path& root, std::string_view rel);

// True for one path component (UTF-8) that Windows does not keep as it is named: a device
// name (CON, PRN, AUX, NUL, COM0-9, LPT0-9 and their superscript forms, CONIN$, CONOUT$;
// any case, alone or before an extension, "aux.txt"), or a name ending in "." or a blank,
// which Windows drops, so "readme." would be written as "readme".
bool windows_reserved_name(std::string_view part);

// The folder below the game root where the update pass keeps its downloads in flight. It is
// the pass's own: nothing a patch list or an archive names may lie in it.
inline constexpr std::string_view DOWNLOAD_FOLDER = "_tmp_dl";

// True when `rel` ("/" or "\" separated; "." and ".." taken as written) names the download
// folder or anything in it. ASCII case is ignored, as Windows ignores it.
bool in_download_folder(std::string_view rel);

// The place `rel` names, as text: its parts ("/" and "\" alike, "." and empty parts dropped,
// ".." kept as written) joined by "/". Two spellings of one listed place give the same text.
std::string lexical_place(std::string_view rel);

// `text` without the "/" and "\" it ends with; a lone root ("/") is kept.
std::string strip_trailing_separators(std::string_view text);

}  // namespace k9
