#pragma once
// Text shaping, measuring, wrapping and truncation (HarfBuzz, FreeType, fontconfig behind it).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace uifw {

struct Font {
    std::string family = ".SystemUIFont";  // Inter; "Menlo" is DejaVu Sans Mono
    int weight = 400;
    bool italic = false;
    std::vector<std::string> features;  // "tnum", ...
    std::vector<std::string> fallbacks;
};

struct ShapedGlyph {
    uint32_t face = 0;   // the text system's face index
    uint32_t glyph = 0;  // glyph id in that face
    float x = 0;         // pen position from the line start, logical px
    float y = 0;
    size_t index = 0;    // byte offset of the glyph's cluster
};

struct ShapedLine {
    std::string text;
    float font_size = 0;
    float width = 0;
    float ascent = 0, descent = 0;  // positive values, logical px
    std::vector<ShapedGlyph> glyphs;
    // x of every cluster start (byte index -> x), plus the end.
    std::vector<std::pair<size_t, float>> boundaries;
    float x_for_index(size_t byte) const;
    size_t index_for_x(float x) const;  // nearest cluster boundary
};

struct WrappedLine {
    size_t start = 0, end = 0;  // byte range in the source text (trailing spaces excluded)
    float width = 0;
};

class TextSystem {
public:
    TextSystem();
    ~TextSystem();
    TextSystem(const TextSystem&) = delete;
    TextSystem& operator=(const TextSystem&) = delete;

    std::shared_ptr<const ShapedLine> shape_line(std::string_view text, const Font& font, float size);
    // Lines of `text` broken to fit `wrap_width` (no limit when negative); '\n' always breaks.
    std::vector<WrappedLine> wrap(std::string_view text, const Font& font, float size, float wrap_width);
    // The longest prefix that fits with `ellipsis` appended; the text itself when it fits.
    std::string truncate(std::string_view text, const Font& font, float size, float width, std::string_view ellipsis = "…");
    // Widest unbreakable piece and one-line width.
    float min_content_width(std::string_view text, const Font& font, float size);
    float max_content_width(std::string_view text, const Font& font, float size);
    float ascent(const Font& font, float size);
    float descent(const Font& font, float size);

    // Rasterises a glyph at a device pixel size: 8-bit coverage, with the bitmap's offset from the pen.
    struct GlyphBitmap {
        int width = 0, height = 0, left = 0, top = 0;
        std::vector<uint8_t> coverage;
    };
    // `x_offset` (0..1 device px) shifts the outline for subpixel placement.
    GlyphBitmap rasterize(uint32_t face, uint32_t glyph, float device_size, float x_offset = 0);
    // Face file path (diagnostics, tests).
    std::string face_path(uint32_t face) const;
    void end_frame();  // ages the shaped-line cache

    struct Impl;

private:
    std::vector<WrappedLine> wrap_impl(std::string_view text, const Font& font, float size, float wrap_width,
                                       bool break_words);
    std::unique_ptr<Impl> impl_;
};

}  // namespace uifw
