#pragma once
// What one frame's band jobs read: copies of the front list, its drawing order, the decoded
// render registers, toon colours and the texture and palette pages the frame uses.

#include <array>
#include <cstdint>
#include <vector>

#include "emu_nds/gpu3d/polygon.hpp"
#include "emu_nds/gpu3d/registers.hpp"

namespace emu_nds::vram {
class Vram;
}

namespace emu_nds::gpu3d::render {

inline constexpr size_t TEXTURE_BYTES = 0x80000;
inline constexpr size_t PALETTE_BYTES = 0x18000;
inline constexpr size_t PAGE_BYTES = 0x2000;

struct Scene {
    std::vector<polygon::Polygon> polygons;
    std::vector<polygon::ScreenVertex> vertices;
    uint64_t charged = 0;
    bool manual_sort = false;
    bool depth_from_w = false;
    std::vector<uint32_t> order;
    registers::RenderConfig config;
    std::array<std::array<uint8_t, 3>, 32> toon{};
    std::vector<uint8_t> texture = std::vector<uint8_t>(TEXTURE_BYTES);
    uint64_t texture_pages = 0;
    std::vector<uint8_t> palette = std::vector<uint8_t>(PALETTE_BYTES);
    uint64_t palette_pages = 0;
};

// Drawing order: opaque polygons by (bottom, top), then translucent ones the same way, or in list
// order when the list asks for manual sorting. Equal keys keep list order.
std::vector<uint32_t> order(const polygon::PolygonList& list);

// A byte range of texture (view 6) or palette (view 7) memory that a polygon samples.
struct Range {
    bool palette = false;
    uint32_t start = 0;
    uint32_t length = 0;
    bool operator==(const Range&) const = default;
};

// The ranges a polygon's texture needs (at most three).
std::vector<Range> texture_ranges(const polygon::Polygon& polygon);

// The mask of 8 KiB pages covering [start, start + length) in a memory of `size` bytes,
// wrapping at its end.
uint64_t pages(uint32_t start, uint32_t length, size_t size);

// Copies the not yet loaded pages of [start, start + length) of a VRAM view into `copy`.
void load(const vram::Vram& vram, unsigned view, std::vector<uint8_t>& copy, uint64_t& loaded, uint32_t start,
          uint32_t length);

// Fills `scene` for the front list: its copies, the decoded registers, toon colours, the texture
// and palette pages the polygons use and the drawing order.
void build(Scene& scene, const polygon::PolygonList& front, const registers::RenderRegisters& registers,
           const vram::Vram& vram);

}  // namespace emu_nds::gpu3d::render
