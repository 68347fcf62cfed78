#pragma once
// Where the screens of the running game go: one placed rectangle per shown screen, in
// window points, and the way back from a window point to a screen pixel. Pure arithmetic.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu_core/video.hpp"
#include "settings/vocab.hpp"

namespace kivrel::layout {

// One screen laid along a line, in native pixels before scaling.
struct LineSlot {
    uint32_t screen = 0;
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    bool operator==(const LineSlot&) const = default;
};

struct Pixel {
    uint16_t x = 0;
    uint16_t y = 0;
    bool operator==(const Pixel&) const = default;
};

// One placed screen: global screen index, origin and size in window points relative to the
// filled area's top-left corner (size after rotation), and the rotation it is drawn in.
struct Placement {
    uint32_t screen = 0;
    float x = 0.0f;
    float y = 0.0f;
    float width = 0.0f;
    float height = 0.0f;
    Rotation rotation = Rotation::Upright;
    bool operator==(const Placement&) const = default;

    // The screen pixel under a window point; a point outside maps to the nearest edge pixel.
    // None only for an empty placement.
    std::optional<Pixel> pixel_nearest(float px, float py, emu_core::video::ScreenSize screen_size) const;
};

bool is_quarter_turn(Rotation r);

// Lays the chosen screens in order along a row (across) or a column, centred on the
// largest cross size, with one gap between neighbours.
std::vector<LineSlot> line(std::span<const emu_core::video::ScreenSize> sizes, std::span<const uint32_t> chosen,
                           bool across, float gap);

// Places the screens of `consoles` consoles (screens shared out in order) in an area.
std::vector<Placement> place_consoles(const Layout& layout, std::span<const emu_core::video::ScreenSize> sizes,
                                      uint32_t consoles, float area_width, float area_height);

}  // namespace kivrel::layout
