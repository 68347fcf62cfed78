#pragma once
// The screens at render scales 2 to 8: engine A recomposed at VBlank so that wherever the 3D layer
// is one of a pixel's two visible layers each output pixel takes its own high-resolution 3D sample,
// reusing the native line's 2D layers, effects and master brightness. Engine B has no 3D layer: its
// native picture is enlarged when the screens are presented.

#include <array>
#include <cstdint>
#include <vector>

#include "emu_nds/gpu2d.hpp"
#include "emu_nds/gpu2d/compose.hpp"
#include "emu_nds/gpu3d/render.hpp"

namespace emu_nds::display {

inline constexpr int SCALED_BANDS = 8;
inline constexpr int BAND_LINES = 24;

// What one visible line of engine A left for the recomposition.
struct LineRecord {
    std::array<uint32_t, 256> output{};  // the native row as shown (0xFFRRGGBB)
    gpu2d::compose::Effects effects;
    gpu2d::compose::LineLayers line_layers;
    uint16_t master_bright = 0;
    uint16_t bg0_hofs = 0;
    bool has_layers = false;  // the line showed the 3D layer, so the fields above are valid
};

struct ScaledScreens {
    std::vector<std::vector<uint32_t>> screen_a;  // 8 bands of 24 native lines at the scale
    std::vector<LineRecord> lines;                // 192
    std::vector<uint8_t> recorded;                // 192
    int scale = 1;

    // Engine A's native picture (256 x 192) enlarged; the empty object at scale 1.
    static ScaledScreens enlarged(int scale, const std::vector<uint32_t>& picture_a);
    // HBlank of visible line `line`: engine A's row and layers recorded.
    void hand_off(unsigned line, const uint32_t* row_a, const gpu2d::Engine2d& engine_a);
    // The engine A picture, bands concatenated, into `out` (at most out.size() pixels).
    void copy_a(std::vector<uint32_t>& out) const;
};

// What the band jobs of one recomposition share.
struct BandSource {
    std::vector<LineRecord> lines;
    std::vector<uint8_t> recorded;
    std::vector<gpu3d::render::Band> scaled_bands;
    int scale = 1;
};

// A native picture (256 x 192) with each pixel an s x s block, into `out` (whole rows, at most
// out.size() pixels).
void enlarge(const std::vector<uint32_t>& picture, int scale, std::vector<uint32_t>& out);

// Recomposes band k (native lines 24k..24k+23) into its pixel buffer.
void recompose(const BandSource& source, size_t k, std::vector<uint32_t>& band);

// Master brightness and the conversion of an RGB666 colour to 0xFFRRGGBB.
uint32_t screen_pixel(uint16_t master_bright, uint32_t rgb666);

}  // namespace emu_nds::display
