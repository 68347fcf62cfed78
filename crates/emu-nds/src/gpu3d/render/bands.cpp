/*
 * Splits the 192 * scale screen lines into bands. Each band gets pixel buffers covering its own
 * rows plus a margin of scale rows on each side, clipped at the screen edges.
 */
#include <algorithm>

#include "emu_nds/gpu3d/render.hpp"

namespace emu_nds::gpu3d::render {

pixel::Buffers pixel::Buffers::make(int scale, int first_row, int rows) {
    Buffers b;
    b.scale = scale;
    b.first_row = first_row;
    b.rows = rows;
    b.pixels = static_cast<size_t>(rows) * 256 * static_cast<size_t>(scale);
    // Colour, depth and attributes hold two layers each, while stencil holds one.
    b.colour.assign(2 * b.pixels, 0);
    b.depth.assign(2 * b.pixels, 0);
    b.attributes.assign(2 * b.pixels, FRESH_ATTRIBUTES);
    b.stencil.assign(b.pixels, 0);
    b.farthest.assign(b.pixels / BLOCK, UNKNOWN);
    return b;
}

std::vector<Band> bands(int scale, int count) {
    const int lines = 192 * scale;
    std::vector<Band> out(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Band& band = out[static_cast<size_t>(i)];
        band.start = i * lines / count;
        band.end = (i + 1) * lines / count;
        int first_row = std::max(0, band.start - scale);
        int rows = std::min(lines, band.end + scale) - first_row;
        band.buffers = pixel::Buffers::make(scale, first_row, rows);
        band.buffers->start = band.start;
        band.buffers->end = band.end;
    }
    return out;
}

}  // namespace emu_nds::gpu3d::render
