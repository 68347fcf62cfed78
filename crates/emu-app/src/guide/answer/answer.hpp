#pragma once
// Answer text: the colours answers are drawn in, styled runs with citation chips and the fade-in
// of newly streamed text, and the sizes the block layout works with.

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "emu_guide/markdown.hpp"
#include "guide/palette/palette.hpp"
#include "uifw/color.hpp"
#include "uifw/text.hpp"

namespace kivrel::guide::answer {

using Clock = std::chrono::steady_clock;

struct Ink {
    uifw::Hsla text, secondary, muted, accent, wash, hairline, alert, background;

    static Ink from(const palette::Palette& p);
};

// Hue, saturation and lightness (all 0..1) of an sRGB colour, opacity 1.
uifw::Hsla to_hsla(palette::Color c);

// Arrival marks of streamed text: (byte offset in the answer's source, arrival instant).
struct Fade {
    std::vector<std::pair<size_t, Clock::time_point>> marks;
    std::chrono::duration<double> duration{0.3};
};

struct Inline {
    std::string text;
    std::vector<uifw::TextRun> runs;
    std::vector<std::pair<std::pair<size_t, size_t>, std::string>> links;  // byte range in text, address
};

// Whether a link's text names the site of its address (drawn as a chip).
bool is_citation(std::string_view text, std::string_view address);

// The spans as one styled text; citations become chips, marked text fades in.
Inline inline_text(const std::vector<emu_guide::markdown::Span>& spans, const Ink& ink, const uifw::Font& base,
                   const Fade* fade, Clock::time_point now);

// Estimated column widths of a table (8.4 per character, 24 of padding, kept to 64..220).
std::vector<float> column_widths(const emu_guide::markdown::Block& table);

// Pictures of one block: the width budget and, for a row, the cell size.
float picture_budget(float panel_width, size_t nesting);
struct Grid {
    size_t columns = 1;
    float cell_width = 0;
    float cell_height = 0;
};
Grid picture_grid(float budget, size_t shown);

// "guide-text-3-2.0.1": the element id of text at a block path.
std::string path_id(std::string_view name, uint64_t message, const std::vector<size_t>& path);

}  // namespace kivrel::guide::answer
