// The Debugger window's typed addresses, its keys, the memory byte cursor and wheel, and the
// rules by which the stop lists grow and shrink.

#include <fmt/format.h>

#include <cmath>

#include "debugger_window/debugger_window.hpp"
#include "debugger_window/look.hpp"
#include "memory_viewer/memory_viewer.hpp"

namespace kivrel::debugger_window {

using namespace uifw;
using namespace look;
namespace dbg = kivrel::debugger;

namespace {

// Only a single character can be a digit, so key names such as "enter" or "up" yield none; upper
// and lower case a–f both map to 10–15.
std::optional<uint8_t> hex_digit(std::string_view key) {
    if (key.size() != 1) return std::nullopt;
    const char c = key[0];
    if (c >= '0' && c <= '9') return uint8_t(c - '0');
    if (c >= 'a' && c <= 'f') return uint8_t(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return uint8_t(c - 'A' + 10);
    return std::nullopt;
}

// Empty text is refused, so a key that types nothing never changes the entry. Besides hex digits,
// only 'x', 'X', '$' and '-' pass, which lets prefixes and a start-end range be typed; each
// character is checked by passing hex_digit a one-character view.
bool accepted_in_entry(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (!hex_digit(std::string_view(&c, 1)) && c != 'x' && c != 'X' && c != '$' && c != '-') return false;
    }
    return true;
}

}  // namespace

// Systems without a case get an empty list.
std::vector<Region> regions(emu_core::System system) {
    switch (system) {
        case emu_core::System::Gb:
            return {{"ROM", 0x0000}, {"VRAM", 0x8000}, {"Cart RAM", 0xA000}, {"WRAM", 0xC000},
                    {"OAM", 0xFE00}, {"I/O", 0xFF00},  {"HRAM", 0xFF80}};
        case emu_core::System::Gba:
            return {{"BIOS", 0x00000000}, {"EWRAM", 0x02000000},   {"IWRAM", 0x03000000}, {"I/O", 0x04000000},
                    {"Palette", 0x05000000}, {"VRAM", 0x06000000}, {"OAM", 0x07000000},   {"ROM", 0x08000000}};
        case emu_core::System::Nds:
            return {{"Main RAM", 0x02000000}, {"WRAM", 0x03000000}, {"ARM7 WRAM", 0x03800000},
                    {"I/O", 0x04000000},      {"Palette", 0x05000000}, {"VRAM", 0x06000000},
                    {"OAM", 0x07000000},      {"GBA slot", 0x08000000}};
        default: return {};
    }
}

// A page spans 256 bytes (follow_cursor keeps the cursor within memory_top to memory_top + 0xFF),
// so the last start lies 256 below the top of the address space: 0xFF00 reaches 0xFFFF and
// 0xFFFFFF00 reaches 0xFFFFFFFF. Other systems get 0, which pins every page to address 0.
uint32_t last_page_start(emu_core::System system) {
    switch (system) {
        case emu_core::System::Gb: return 0xFF00;
        case emu_core::System::Gba:
        case emu_core::System::Nds: return 0xFFFFFF00;
        default: return 0;
    }
}

// These names also build the entry's part name "entry:<name>" and the button id in
// entry_or_button. The final return is reached only for a value outside the enum.
const char* field_name(Field f) {
    switch (f) {
        case Field::Memory: return "Memory";
        case Field::Code: return "Code";
        case Field::Breakpoint: return "Breakpoint";
        case Field::Watchpoint: return "Watchpoint";
        case Field::TileBase: return "TileBase";
    }
    return "";
}

const char* field_prompt(Field f) {
    switch (f) {
        case Field::Memory: return "Go to address";
        case Field::Code: return "Show code at (empty: follow PC)";
        case Field::Breakpoint: return "Breakpoint at";
        case Field::Watchpoint: return "Watch address or start-end";
        case Field::TileBase: return "Tiles from";
    }
    return "";
}

// Only one entry can be open, since `entry` holds a single TextEntry. The entry and its button
// share one part name, so the probe records one box either way. Opening an entry clears the byte
// cursor, so later keys edit the text instead of memory.
AnyElement DebuggerWindow::entry_or_button(Field field, std::string label, Cx& cx) {
    const std::string place = fmt::format("entry:{}", field_name(field));
    if (entry && entry->field == field) {
        return part(div().bg(rgb(HIGHLIGHT)).rounded(rems(0.25f)).pl(rems(0.25f)).pr(rems(0.25f)).whitespace_nowrap()
                        .child(fmt::format("{}: {}▏ (Return, Esc)", field_prompt(field), entry->text)),
                    place);
    }
    return part(button(field_name(field), std::move(label))
                    .on_click(cx.listener([field](DebuggerWindow& d, const ClickEvent&, Window&, Cx& cx) {
                        d.entry = TextEntry{"", field};
                        d.cursor = {};
                        cx.notify();
                    })),
                place);
}

// memory_top and view.memory move together; clearing scroll_rest drops a partial wheel row so the
// new page starts from a whole row.
void DebuggerWindow::set_page(uint32_t start, App& app) {
    memory_top = view.memory = start;
    scroll_rest = 0;
    send_view(app);
}

// The entry is closed before parsing, so text that fails to parse still closes it. The text is
// split at the first '-': "8000-80FF" gives first 0x8000 and second 0x80FF, and without a dash
// second stays none.
void DebuggerWindow::commit_entry(emu_core::System system, Cx& cx) {
    if (!entry) return;
    const TextEntry e = std::move(*entry);
    entry.reset();
    cx.notify();
    const std::string_view text = e.text;
    const size_t dash = text.find('-');
    const auto first = kivrel::memory_viewer::parse_address(text.substr(0, dash));
    std::optional<uint32_t> second;
    if (dash != std::string_view::npos) second = kivrel::memory_viewer::parse_address(text.substr(dash + 1));
    // A blank Code entry calls change_view, as its prompt offers; any other text that fails to
    // parse is dropped without a message.
    if (!first) {
        const bool blank = text.find_first_not_of(" \t\r\n") == std::string_view::npos;
        if (e.field == Field::Code && blank) change_view(cx);
        return;
    }
    switch (e.field) {
        // The address is rounded down to a 16-byte row and capped at the last page: on a Game Boy
        // 0x1234 gives 0x1230 and 0xFFF8 gives 0xFF00.
        case Field::Memory: set_page(std::min(*first & ~0xFu, last_page_start(system)), cx.app()); break;
        case Field::Code:
            view.code = *first;
            send_view(cx.app());
            break;
        case Field::Breakpoint: add_breakpoint(*first, cx.app()); break;
        case Field::Watchpoint: add_watchpoint(*first, second, cx.app()); break;
        case Field::TileBase:
            view.graphics.base = *first;
            send_view(cx.app());
            break;
    }
}

// Keys held with Control or the platform modifier are left to other listeners, and nothing is
// handled while no game runs.
void DebuggerWindow::key_down(const KeyDownEvent& e, Cx& cx) {
    const Keystroke& k = e.keystroke;
    if (k.modifiers.control || k.modifiers.platform) return;
    const auto running = system(cx.app());
    if (!running) return;
    // An open entry takes every other key, even one it refuses, and stops propagation so the
    // memory cursor never sees it.
    if (entry) {
        if (k.key == "enter") {
            commit_entry(*running, cx);
        } else if (k.key == "escape") {
            entry.reset();
        } else if (k.key == "backspace") {
            if (!entry->text.empty()) entry->text.pop_back();
        } else {
            // The typed text; a key that types nothing counts by its name only when that is one character.
            std::string typed = k.key_char.value_or(k.key.size() == 1 ? k.key : std::string());
            if (accepted_in_entry(typed)) entry->text += typed;
        }
        cx.stop_propagation();
        cx.notify();
        return;
    }
    // With no selected byte the key is left unhandled.
    if (!cursor.selected) return;
    if (k.key == "escape") {
        cursor = {};
    } else if (k.key == "up" || k.key == "down" || k.key == "left" || k.key == "right") {
        // A row holds 16 bytes, so up and down move 16 and left and right move 1. The unsigned
        // negation wraps: up from 0x0005 gives 0xFFFFFFF5, and follow_cursor then caps the page at
        // last_page_start.
        const uint32_t step = (k.key == "up" || k.key == "down") ? 16 : 1;
        cursor.address += (k.key == "up" || k.key == "left") ? -step : step;
        cursor.high.reset();
        follow_cursor(*running, cx.app());
    } else if (auto digit = hex_digit(k.key)) {
        if (!cursor.high) {
            cursor.high = *digit;
        } else {
            send(dbg::Command::Write{view.cpu, cursor.address, uint8_t(*cursor.high * 16 + *digit)}, cx.app());
            cursor.address += 1;
            cursor.high.reset();
        }
        follow_cursor(*running, cx.app());
    } else {
        // Other keys are not consumed.
        return;
    }
    cx.stop_propagation();
    cx.notify();
}

// The unsigned difference also catches addresses below memory_top, because they wrap to large
// values. A cursor above the page becomes its top row; a cursor below it becomes the bottom row:
// at 0x1234 the start is 0x1144, rounded to 0x1140, which puts the cursor 0xF4 into the page.
void DebuggerWindow::follow_cursor(emu_core::System system, App& app) {
    const uint32_t at = cursor.address;
    if (uint32_t(at - memory_top) <= 0xFF) return;
    uint32_t start = at < memory_top ? at : (at >= 0xF0 ? at - 0xF0 : 0);
    set_page(std::min(start & ~0xFu, last_page_start(system)), app);
}

// Selecting a byte closes any open entry, so keys go to the cursor, and the new cursor starts
// without a half-typed digit.
void DebuggerWindow::select_byte(uint32_t address, Cx& cx) {
    entry.reset();
    cursor = ByteCursor{address, true, std::nullopt};
    cx.notify();
}

void DebuggerWindow::wheel(const ScrollWheelEvent& e, Cx& cx) {
    const auto running = system(cx.app());
    if (!running) return;
    // Rows of 15 pixels; a wheel that counts lines moves one row per line.
    const float rows = e.delta.lines ? e.delta.dy : e.delta.dy / 15.0f;
    // A negative dy moves the page forward. Fractions carry over in scroll_rest: two pixel deltas
    // of −9 give 0.6, then 1.2, which moves one row and keeps 0.2.
    const float acc = scroll_rest - rows;
    const float whole = std::trunc(acc);
    scroll_rest = acc - whole;
    const int64_t last_row = last_page_start(*running) / 16;
    // The clamp is done in signed 64-bit, so scrolling above row 0 or past the last page stops at
    // the end instead of wrapping.
    const int64_t row = std::clamp<int64_t>(int64_t(memory_top / 16) + int64_t(whole), 0, last_row);
    const uint32_t start = uint32_t(row * 16);
    // At either end the page is unchanged, and nothing is sent or redrawn.
    if (start == memory_top) return;
    memory_top = view.memory = start;
    send_view(cx.app());
    cx.notify();
}

// Uses the same row rounding and last-page cap as a typed Memory address.
void DebuggerWindow::jump_to_region(uint32_t start, emu_core::System system, Cx& cx) {
    set_page(std::min(last_page_start(system), start & ~0xFu), cx.app());
    cx.notify();
}

// An address already listed is not added again, whatever its CPU. The new breakpoint takes
// view.cpu, and the whole list is resent through send_stops.
void DebuggerWindow::add_breakpoint(uint32_t address, App& app) {
    for (const auto& b : breakpoints) {
        if (b.address == address) return;
    }
    breakpoints.push_back({view.cpu, address});
    send_stops(app);
}

// A missing or reversed end gives a one-address watch: "C000-BFFF" watches only 0xC000.
// Watchpoints are not checked for duplicates, and each takes the kind chosen when it is added.
void DebuggerWindow::add_watchpoint(uint32_t first, std::optional<uint32_t> last, App& app) {
    const uint32_t end = (last && *last >= first) ? *last : first;
    watchpoints.push_back({view.cpu, first, end, watch_kind});
    send_stops(app);
}

// Positions past the end are ignored; otherwise the list shrinks and is resent.
void DebuggerWindow::remove_breakpoint(size_t position, App& app) {
    if (position >= breakpoints.size()) return;
    breakpoints.erase(breakpoints.begin() + static_cast<std::ptrdiff_t>(position));
    send_stops(app);
}

void DebuggerWindow::remove_watchpoint(size_t position, App& app) {
    if (position >= watchpoints.size()) return;
    watchpoints.erase(watchpoints.begin() + static_cast<std::ptrdiff_t>(position));
    send_stops(app);
}

}  // namespace kivrel::debugger_window
