#pragma once
// The picture behind the polygons and the whole-band passes after them: edge marking, fog and
// anti-aliasing, in that order.

#include <cstdint>

#include "emu_nds/gpu3d/registers.hpp"
#include "emu_nds/gpu3d/render/pixel.hpp"
#include "emu_nds/gpu3d/render/scene.hpp"

namespace emu_nds::gpu3d::render::finish {

// Fills the top layer with the clear colour or the rear-plane bitmap of texture slots 2 and 3.
void rear_plane(const Scene& scene, pixel::Buffers& buffers);
// Sets each block's farthest depth (`Buffers::farthest`) from the rear plane just drawn.
void farthest(const registers::RenderConfig& config, pixel::Buffers& buffers);
void edge_marking(const registers::RenderConfig& config, pixel::Buffers& buffers);
// Fog density (0-128) of a 24-bit depth.
uint32_t fog_density(const registers::RenderConfig& config, uint32_t depth);
void fog(const registers::RenderConfig& config, pixel::Buffers& buffers);
void anti_alias(pixel::Buffers& buffers);

}  // namespace emu_nds::gpu3d::render::finish
