#include <algorithm>

#include "emu_nds/gpu3d/render/scene.hpp"

namespace emu_nds::gpu3d::render {

std::vector<uint32_t> order(const polygon::PolygonList& list) {
    std::vector<uint32_t> opaque, translucent;
    for (uint32_t i = 0; i < list.polygons.size(); ++i)
        (list.polygons[i].translucent ? translucent : opaque).push_back(i);
    auto before = [&](uint32_t a, uint32_t b) {
        const auto& pa = list.polygons[a];
        const auto& pb = list.polygons[b];
        return pa.bottom < pb.bottom || (pa.bottom == pb.bottom && pa.top < pb.top);
    };
    std::stable_sort(opaque.begin(), opaque.end(), before);
    if (!list.manual_sort) std::stable_sort(translucent.begin(), translucent.end(), before);
    opaque.insert(opaque.end(), translucent.begin(), translucent.end());
    return opaque;
}

std::vector<Range> texture_ranges(const polygon::Polygon& p) {
    uint32_t param = p.texture_parameters;
    uint32_t format = (param >> 26) & 7;
    uint32_t z = ((param >> 20) & 7) + ((param >> 23) & 7);
    uint32_t texels = (param & 0xFFFF) * 8;
    uint32_t palette = p.palette_base * (format == 2 ? 8 : 16);
    static constexpr uint32_t TEXEL_SIZE[8] = {0, 64, 16, 32, 64, 16, 64, 128};
    static constexpr uint32_t PALETTE_SIZE[8] = {0, 64, 8, 32, 512, 0x10008, 16, 0};
    std::vector<Range> out;
    if (format == 0) return out;
    out.push_back({false, texels, TEXEL_SIZE[format] << z});
    if (format == 5) {
        uint32_t index = 0x20000 + ((param & 0x8000) ? 0x10000 : 0) + (param & 0x3FFF) * 4;
        out.push_back({false, index, 8u << z});
    }
    if (PALETTE_SIZE[format]) out.push_back({true, palette, PALETTE_SIZE[format]});
    return out;
}

uint64_t pages(uint32_t start, uint32_t length, size_t size) {
    if (length == 0 || size == 0) return 0;
    size_t count = size / PAGE_BYTES;
    uint64_t mask = 0;
    size_t first = (start % size) / PAGE_BYTES;
    size_t last_byte = (start % size) + (length > size ? size : length) - 1;
    size_t spanned = last_byte / PAGE_BYTES - first + 1;
    for (size_t i = 0; i < std::min(spanned, count); ++i) mask |= uint64_t{1} << ((first + i) % count);
    return mask;
}

}  // namespace emu_nds::gpu3d::render
