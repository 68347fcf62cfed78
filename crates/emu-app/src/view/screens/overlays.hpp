#pragma once
// What the main window draws over the game's screens: the script's drawings, the touch
// cursor, the title-bar scrim, the corner row and the pieces of the status column.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/video.hpp"
#include "emu_script/draw.hpp"
#include "layout/layout.hpp"
#include "uifw/element.hpp"
#include "uifw/image.hpp"

namespace kivrel::view::screens {

struct PointF {
    float x = 0.0f;
    float y = 0.0f;
    bool operator==(const PointF&) const = default;
};

// Window points per screen pixel of a placement (its width against the screen's width, or
// height for a quarter turn; at least one pixel).
float overlay_scale(const layout::Placement& p, emu_core::video::ScreenSize screen);
// A screen point (u, v) inside the placement's container, turned with the screen.
PointF map_point(const layout::Placement& p, emu_core::video::ScreenSize screen, float u, float v);

// One clipping container per placement with drawings, in placement order.
std::vector<uifw::AnyElement> script_drawings(std::span<const layout::Placement> placements,
                                              std::span<const emu_core::video::ScreenSize> screens,
                                              std::span<const emu_script::draw::Draw> drawings);

// The touch screen the cursor is on: the current player's console's touch screen.
std::optional<uint32_t> touch_cursor_screen(uint32_t consoles, size_t screens, uint32_t player,
                                            std::optional<uint32_t> touch_screen);
// A 12-point ring around the touch point on every placement of that screen.
std::vector<uifw::AnyElement> touch_cursor(std::span<const layout::Placement> placements,
                                           std::span<const emu_core::video::ScreenSize> screens, uint32_t screen,
                                           std::pair<float, float> point, bool held);

uifw::AnyElement title_scrim();
// The recording mark, "REC" after a red dot.
uifw::AnyElement recording_mark();

// The pill look shared by the status column's pieces.
uifw::Div pill();

struct ImportLine {
    std::string name;   // the import's shown name
    std::string stage;  // its progress line
};
// "Adding Name…", "Unpacking Name · 40%", with " · {} more" for later imports.
std::string import_line(const ImportLine& first, size_t more);

// The notice line, probed as "notice" and as "notice:" followed by its text.
uifw::AnyElement notice_pill(const std::string& text, const std::optional<uifw::Image>& picture);
uifw::AnyElement readout_text(const std::string& text);

}  // namespace kivrel::view::screens
