#pragma once
// The colours of Kelmora's dark look, as RGB hex texts, without any toolkit: the palette and the style
// sheet (theme.cpp, kelmora.qss) and the chart drawings (chart_palette.hpp) take them from here.

namespace kelmora::ui {

// Colours of the look, as RGB hex texts. The style sheet (kelmora.qss) names them between at signs
// (@PANEL@); the palette and the widgets that paint themselves take them from here.
namespace colour {
inline constexpr const char* WINDOW = "#071320";  // window and frame background
inline constexpr const char* PANEL = "#102944";   // panels, cards, default widget background
inline constexpr const char* FIELD = "#071a2c";   // entry fields
inline constexpr const char* TEXT = "#f4f8fc";    // main text
inline constexpr const char* TEXT_SECONDARY = "#b5c9db";
inline constexpr const char* ACCENT = "#4fc3a1";  // card values
inline constexpr const char* BUTTON = "#21689a";
inline constexpr const char* BUTTON_ACTIVE = "#2d7eb4";  // button under the pointer
inline constexpr const char* BUTTON_PRESSED = "#1a5580";
inline constexpr const char* TABLE = "#081a2b";
inline constexpr const char* TABLE_SELECTED = "#21689a";
inline constexpr const char* HEADING = "#163a5e";
inline constexpr const char* COMBO_SELECTION = "#d9edf9";
inline constexpr const char* TIP_BACKGROUND = "#fffbd5";
inline constexpr const char* LINK = "#0067a5";
inline constexpr const char* MENU_BAR = "#0b1d30";
inline constexpr const char* HEADING_HOVER = "#1e4a74";
inline constexpr const char* HEADING_RULE = "#0d2a45";  // lines between heading sections
inline constexpr const char* DISABLED_TEXT = "#6f8aa3";
inline constexpr const char* COMBO_BORDER = "#9fb3c6";
inline constexpr const char* WHITE = "#ffffff";
inline constexpr const char* BLACK = "#000000";
}  // namespace colour

}  // namespace kelmora::ui
