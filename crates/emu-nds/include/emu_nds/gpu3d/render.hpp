#pragma once
// The renderer front: the frame cut into bands, each owning its buffers between jobs.

#include <optional>
#include <vector>

#include "emu_nds/gpu3d/render/pixel.hpp"

namespace emu_nds::gpu3d::render {

struct Band {
    int start = 0;  // own lines at the band's scale, end exclusive
    int end = 0;
    std::optional<pixel::Buffers> buffers;  // absent while a job holds them
};

// `count` bands over the 192 x scale lines, each holding one native line above and below its own.
std::vector<Band> bands(int scale, int count);

}  // namespace emu_nds::gpu3d::render
