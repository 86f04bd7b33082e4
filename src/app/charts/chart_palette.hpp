#pragma once
// Colours of the statistics window and its charts.
#include <string_view>

#include "app/ui/colours.hpp"

namespace kelmora::charts::palette {

inline constexpr std::string_view WINDOW_BACKGROUND = ui::colour::WINDOW;
inline constexpr std::string_view CANVAS_BACKGROUND = "#0b2035";  // also the outline of stacked segments
inline constexpr std::string_view TITLE = ui::colour::TEXT;       // titles, value labels, month totals
inline constexpr std::string_view AXIS = "#8aa9bf";
inline constexpr std::string_view MONTH_BAR_FILL = "#4da3df";
inline constexpr std::string_view MONTH_BAR_OUTLINE = "#8fd1ff";
inline constexpr std::string_view FAILURE_BAR_FILL = "#e2725b";  // failed attempts beside the month bars
inline constexpr std::string_view FAILURE_BAR_OUTLINE = "#ffb199";
inline constexpr std::string_view LABEL = "#d4e2ec";  // month, legend and cost row labels
inline constexpr std::string_view AXIS_CAPTION = ui::colour::TEXT_SECONDARY;
inline constexpr std::string_view PROGRAM_NAME = "#e7f0f7";
inline constexpr std::string_view SEGMENT_COUNT = ui::colour::WHITE;
inline constexpr std::string_view NOTICE = "#ffe8a8";  // empty-data message, cost footnote
inline constexpr std::string_view COST_INTRO = "#b9f6d6";
inline constexpr std::string_view COST_VALUE = ui::colour::ACCENT;
inline constexpr std::string_view COST_SEPARATOR = "#2d5f86";
inline constexpr std::string_view COST_SOURCES = "#8fd1ff";

}  // namespace kelmora::charts::palette
