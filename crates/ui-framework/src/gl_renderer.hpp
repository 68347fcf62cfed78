#pragma once
// Draws a scene with OpenGL 3.3 core: instanced quads, shadows, glyph and icon sprites, images.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "uifw/app.hpp"
#include "uifw/scene.hpp"
#include "uifw/text.hpp"

namespace uifw::detail {

struct AtlasTile {
    int page = -1;
    int x = 0, y = 0, w = 0, h = 0;
    int left = 0, top = 0;  // glyph bearing, device px
};

class GlRenderer {
public:
    GlRenderer(TextSystem& text, const AssetSource& assets);
    ~GlRenderer();
    bool init();  // needs a current context
    // Per-window image textures live in `images`.
    struct ImageCache {
        struct Entry {
            unsigned tex = 0;
            int w = 0, h = 0;
        };
        std::unordered_map<uint64_t, Entry> entries;
        std::multimap<std::pair<int, int>, unsigned> spare;  // dropped textures kept for reuse by size
        size_t spare_bytes = 0;
        static constexpr size_t MAX_SPARE_BYTES = size_t{16} << 20;
    };
    void draw(const Scene& scene, float scale, int device_w, int device_h, ImageCache& images,
              const std::function<unsigned(uint64_t)>& gpu_texture = nullptr);
    void drop_image(ImageCache& images, uint64_t id);
    void release(ImageCache& images);
    // RGBA rows, top first, of the current framebuffer.
    std::vector<uint8_t> read_pixels(int w, int h);

private:
    const AtlasTile* glyph_tile(uint32_t face, uint32_t glyph, float device_size, int subpixel);
    const AtlasTile* svg_tile(const std::string& path, int w, int h);
    AtlasTile place(int w, int h, const uint8_t* coverage);
    unsigned image_texture(ImageCache& images, const Image& image);

    TextSystem& text_;
    const AssetSource& assets_;
    unsigned quad_prog_ = 0, shadow_prog_ = 0, sprite_prog_ = 0, image_prog_ = 0;
    unsigned vao_ = 0, unit_vbo_ = 0, inst_vbo_ = 0;
    struct Page {
        unsigned tex = 0;
        int shelf_x = 0, shelf_y = 0, shelf_h = 0;
    };
    std::vector<Page> pages_;
    std::map<std::tuple<uint32_t, uint32_t, int, int>, AtlasTile> glyphs_;
    std::map<std::tuple<std::string, int, int>, AtlasTile> svgs_;
};

}  // namespace uifw::detail
