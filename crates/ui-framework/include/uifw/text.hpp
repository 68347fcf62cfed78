#pragma once
// Text shaping, measuring, wrapping and truncation (HarfBuzz, FreeType, fontconfig behind it).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uifw/color.hpp"
#include "uifw/geometry.hpp"

namespace uifw {

class Window;
enum class TextAlign;

struct Font {
    std::string family = ".SystemUIFont";  // Inter; "Menlo" is DejaVu Sans Mono
    int weight = 400;
    bool italic = false;
    std::vector<std::string> features;  // "tnum", ...
    std::vector<std::string> fallbacks;
};

struct UnderlineStyle {
    float thickness = 1;           // logical px
    std::optional<Rgba> color;     // the run's colour when absent
    bool wavy = false;
    bool operator==(const UnderlineStyle&) const = default;
};

struct StrikethroughStyle {
    float thickness = 1;
    std::optional<Rgba> color;
    bool operator==(const StrikethroughStyle&) const = default;
};

// A stretch of `len` bytes drawn in one font and colour; runs follow each other over the whole text.
struct TextRun {
    size_t len = 0;
    Font font;
    Rgba color = black();
    std::optional<Rgba> background;
    std::optional<UnderlineStyle> underline;
    std::optional<StrikethroughStyle> strikethrough;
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
    // Styled lines: the runs over this line's bytes (start byte, run); empty for one-font lines.
    std::vector<std::pair<size_t, TextRun>> runs;
    float x_for_index(size_t byte) const;
    size_t index_for_x(float x) const;  // nearest cluster boundary
    // The run holding byte i (styled lines).
    const TextRun* run_at(size_t byte) const;
};

// Where a further row of a wrapped line starts: glyph `glyph` of the line, at cluster byte `index`, pen x `x`.
struct WrapBoundary {
    size_t glyph = 0;
    size_t index = 0;
    float x = 0;
};

// One logical line (the text between line feeds), shaped with its runs and broken at a wrap width.
struct ShapedText {
    std::shared_ptr<const ShapedLine> line;
    std::vector<WrapBoundary> wrap_boundaries;
    size_t len() const { return line ? line->text.size() : 0; }
    size_t rows() const { return wrap_boundaries.size() + 1; }
    // Byte range [start, end) of row r (trailing spaces included).
    std::pair<size_t, size_t> row_range(size_t r) const;
    // Widest row.
    float width() const;
    // Paints every row from `origin` (top left), one `line_height` apart, with backgrounds, underlines and strike
    // lines; rows are aligned within `align_width` when given.
    void paint(Window& window, Point origin, float line_height, TextAlign align, std::optional<float> align_width = {}) const;
    // Byte index nearest a point relative to the line's top left; nullopt outside the rows when `exact`.
    std::optional<size_t> index_for_position(Point p, float line_height, bool exact) const;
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
    // A line in several runs (their lengths should add up to the text's; the last run covers any rest).
    std::shared_ptr<const ShapedLine> shape_line(std::string_view text, float size, const std::vector<TextRun>& runs);
    // One shaped line per logical line, each broken at `wrap_width` (no wrapping without it).
    std::vector<ShapedText> shape_text(std::string_view text, float size, const std::vector<TextRun>& runs,
                                       std::optional<float> wrap_width);
    // Widest unbreakable piece of styled text (min-content).
    float min_content_width(std::string_view text, float size, const std::vector<TextRun>& runs);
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
    void end_frame();  // ages the shaped-line and styled-text caches

    struct Impl;

private:
    std::vector<ShapedText> shape_text_now(std::string_view text, float size, const std::vector<TextRun>& runs,
                                           std::optional<float> wrap_width);
    std::vector<WrappedLine> wrap_impl(std::string_view text, const Font& font, float size, float wrap_width,
                                       bool break_words);
    std::unique_ptr<Impl> impl_;
};

}  // namespace uifw
