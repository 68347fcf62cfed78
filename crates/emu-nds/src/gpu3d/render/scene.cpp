/*
 * Builds a render scene from a front polygon list, register config and VRAM. order puts opaque
 * polygons first, sorted by bottom then top, then translucent ones sorted the same way unless
 * sorting is manual. texture_ranges lists the texel, index and palette byte ranges a polygon
 * reads, pages turns a range into a page bitmask, and load copies only the pages not yet marked in
 * its loaded mask. build copies the list and config, clears both masks, loads the rear bitmap and
 * each polygon's ranges, then sets the order.
 */
#include <algorithm>

#include "emu_nds/gpu3d/render/scene.hpp"
#include "emu_nds/vram.hpp"

namespace emu_nds::gpu3d::render {

std::vector<uint32_t> order(const polygon::PolygonList& list) {
    std::vector<uint32_t> opaque, translucent;
    for (uint32_t i = 0; i < list.polygons.size(); ++i)
        (list.polygons[i].translucent ? translucent : opaque).push_back(i);
    auto before = [&](uint32_t a, uint32_t b) {
        const auto& pa = list.polygons[a];
        const auto& pb = list.polygons[b];
        // The stable sort keeps list order among polygons with equal bottom and top.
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
    // Sum of the width and height size exponents, so TEXEL_SIZE << z scales an 8x8 size; format 3
    // at 16x16 gives z 2 and 32 << 2 = 128 bytes.
    uint32_t z = ((param >> 20) & 7) + ((param >> 23) & 7);
    uint32_t texels = (param & 0xFFFF) * 8;
    uint32_t palette = p.palette_base * (format == 2 ? 8 : 16);
    static constexpr uint32_t TEXEL_SIZE[8] = {0, 64, 16, 32, 64, 16, 64, 128};
    static constexpr uint32_t PALETTE_SIZE[8] = {0, 64, 8, 32, 512, 0x10008, 16, 0};
    std::vector<Range> out;
    if (format == 0) return out;
    out.push_back({false, texels, TEXEL_SIZE[format] << z});
    if (format == 5) {
        // The same index address Sampler::compressed derives: bit 15 of the parameter picks the
        // upper 0x10000 half, and (param & 0x3FFF) * 4 equals half the texel offset, masked.
        uint32_t index = 0x20000 + ((param & 0x8000) ? 0x10000 : 0) + (param & 0x3FFF) * 4;
        // Two index bytes per 4x4 block: (64 << z) / 16 * 2 = 8 << z.
        out.push_back({false, index, 8u << z});
    }
    if (PALETTE_SIZE[format]) out.push_back({true, palette, PALETTE_SIZE[format]});
    return out;
}

// start wraps modulo size, length is capped at size, and page bits wrap modulo the page count, so
// with four pages a two-page range starting in page 3 sets bits 3 and 0. The mask holds 64 pages
// at most.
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

void load(const vram::Vram& vram, unsigned view, std::vector<uint8_t>& copy, uint64_t& loaded, uint32_t start,
          uint32_t length) {
    // Only pages not yet loaded since build cleared the mask are copied.
    uint64_t wanted = pages(start, length, copy.size()) & ~loaded;
    while (wanted) {
        // Lowest wanted page first; the next line clears that bit.
        unsigned page = static_cast<unsigned>(__builtin_ctzll(wanted));
        wanted &= wanted - 1;
        const uint32_t base = page * static_cast<uint32_t>(PAGE_BYTES);
        const uint16_t set = vram.page_set(view, base);
        uint8_t* out = copy.data() + base;
        // No bank under the page: it reads as zeros.
        if (set == 0) {
            std::fill_n(out, PAGE_BYTES, uint8_t{0});
        } else if ((set & (set - 1)) == 0) {
            // One bank under the page: a straight copy.
            const unsigned bank = static_cast<unsigned>(__builtin_ctz(set));
            // The page's offset inside its bank, masked by the bank size.
            const uint32_t at = (vram::Vram::wrap(view, base) - vram.mapping[bank]->offset) & (vram::BANK_SIZES[bank] - 1);
            std::copy_n(vram.banks[bank].data() + at, PAGE_BYTES, out);
        } else {
            // Several banks under the page: each byte goes through read_8.
            for (uint32_t i = 0; i < PAGE_BYTES; ++i) out[i] = vram.read_8(view, base + i);
        }
        // Marked loaded so later ranges over the same page skip it.
        loaded |= uint64_t{1} << page;
    }
}

void build(Scene& scene, const polygon::PolygonList& front, const registers::RenderRegisters& registers,
           const vram::Vram& vram) {
    scene.polygons = front.polygons;
    scene.vertices = front.vertices;
    scene.charged = front.charged;
    scene.manual_sort = front.manual_sort;
    scene.depth_from_w = front.depth_from_w;
    scene.config = registers.config();
    for (size_t i = 0; i < 32; ++i) {
        uint16_t c = scene.config.toon_table[i];
        for (int k = 0; k < 3; ++k) {
            int c5 = (c >> (5 * k)) & 31;
            // A 5-bit channel c becomes 2c + 1, except 0, which stays 0: 31 gives 63, 1 gives 3.
            scene.toon[i][k] = static_cast<uint8_t>(c5 == 0 ? 0 : 2 * c5 + 1);
        }
    }
    // Cleared so this build copies every page it needs afresh.
    scene.texture_pages = 0;
    scene.palette_pages = 0;
    if (scene.config.rear_bitmap)
        load(vram, vram::Texture, scene.texture, scene.texture_pages, 0x40000, 0x40000);
    if (scene.config.texture_mapping)
        for (const auto& p : scene.polygons)
            for (const Range& r : texture_ranges(p)) {
                if (r.palette)
                    load(vram, vram::TexturePalette, scene.palette, scene.palette_pages, r.start, r.length);
                else
                    load(vram, vram::Texture, scene.texture, scene.texture_pages, r.start, r.length);
            }
    // Indices from front match scene.polygons, which was copied from the same list.
    scene.order = order(front);
}

}  // namespace emu_nds::gpu3d::render
