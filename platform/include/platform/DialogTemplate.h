// SPDX-License-Identifier: MIT
// Dialog templates as data: controls with ID, kind, text, position and size
// in dialog units, and style, in template (= tab) order. The templates
// themselves live in resources/.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace plat {

enum class ControlKind {
    Label,      // static text, left-aligned
    LabelRight, // static text, right-aligned
    GroupBox,   // frame with a title
    PushButton,
    DefaultPushButton, // the push button Enter presses
    CheckBox,          // toggles itself
    DropDownList,      // no typing, vertical scroll bar, unsorted
    MultiLineEdit      // border, both scroll bars, Enter is a new line, editable
};

// Style flags beyond what the kind implies.
namespace style {
inline constexpr std::uint32_t None = 0;
// A multi-line edit that is a receive log: shown with the fast log control,
// which keeps its text exact and appends at constant cost.
inline constexpr std::uint32_t ReceiveLog = 1u << 0;
} // namespace style

struct ControlTemplate {
    int id; // -1 for labels and group boxes that nothing addresses
    ControlKind kind;
    std::string_view text;   // UTF-8
    int x, y, width, height; // dialog units; a list's height includes its dropped list
    std::uint32_t style = style::None;
};

// Initial contents of a drop-down list (strings without item data).
struct ListInitData {
    int id;
    std::span<const std::string_view> items;
};

struct DialogTemplate {
    int id;
    std::string_view caption;  // UTF-8
    std::string_view fontFace; // as the template names it
    int pointSize;
    int width, height; // dialog units
    bool minimizeBox;
    std::span<const ControlTemplate> controls;
    std::span<const ListInitData> listInit;
};

} // namespace plat
