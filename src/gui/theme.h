#pragma once
// Look constants of the launcher window: size, corner radius, palette and font.
// Colours are style-sheet texts, handed to Qt exactly as written.

namespace k9 {

// The window's width and height in pixels, and the radius of its rounded corners.
inline constexpr int W = 1100;
inline constexpr int H = 640;
inline constexpr int RADIUS = 16;

inline constexpr const char* ACCENT = "#4fd1ff";
inline constexpr const char* ACCENT_DARK = "#1fa9d6";
inline constexpr const char* GOLD = "#d7b35a";
inline constexpr const char* TEXT = "#e9eff6";
inline constexpr const char* MUTED = "#9fb0c3";
inline constexpr const char* PANEL = "rgba(8, 14, 26, 178)";
inline constexpr const char* FONT = "Segoe UI";

}  // namespace k9
