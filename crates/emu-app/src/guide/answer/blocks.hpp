#pragma once
// Answer blocks as elements: paragraphs and headings, lists, quotes, code with its copy button,
// tables, rules and rows of wiki pictures.

#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "emu_guide/markdown.hpp"
#include "guide/answer/answer.hpp"
#include "guide/pictures/pictures.hpp"
#include "uifw/element.hpp"

namespace kivrel::guide {

// The picture shown large over the Guide panel: a question's shot, or a wiki picture of an answer.
struct Enlarged {
    struct Shot {
        uifw::Image image;
    };
    struct Picture {
        std::string title;
        std::string wiki;  // the picture wiki's name; empty without one
        std::string page;  // the page it was found on; may be empty
        uifw::Image image;
    };
    std::variant<Shot, Picture> what;

    const uifw::Image& image() const {
        return std::visit([](const auto& v) -> const uifw::Image& { return v.image; }, what);
    }
};

namespace answer {

// What the drawing reads of the Guide panel.
struct Host {
    float width = 400;
    const std::map<std::string, pictures::Shown>* pictures = nullptr;
    bool reduce_motion = false;
    std::string wiki_name;  // empty without a picture wiki
    std::function<void(const std::string& text, uint64_t message, int kind, size_t block, uifw::App&)> copy;
    std::function<void(Enlarged, uifw::App&)> enlarge;
};

struct DrawContext {
    uifw::Font font;
    Clock::time_point now;
    uint64_t message = 0;
    size_t block = 0;
    Ink ink;
    const Fade* fade = nullptr;
    bool copied = false;
};

// A long paragraph or heading at the top of an answer is drawn as several list rows, so a frame lays
// out and draws only the rows near the visible area. A row after the first starts at a cut: the
// span and the byte in its text.
struct Cut {
    size_t span = 0, at = 0;
    bool operator==(const Cut&) const = default;
};
// A block's text longer than this is cut into rows of about this many bytes.
inline constexpr size_t ROW_BYTES = 4096;

// The cuts of a block, computed again from span `from_span` on (those before it stay as they are).
void cut_block(const emu_guide::markdown::Block& block, std::vector<Cut>& cuts, size_t from_span);
// The spans of row `part` of a block with these cuts (the first and last cut to the row's bytes).
std::vector<emu_guide::markdown::Span> part_spans(const emu_guide::markdown::Block& block, const std::vector<Cut>& cuts,
                                                  size_t part);
// Row `part` of a top-level paragraph or heading: `text_block` of its spans, under the block's text
// id with "+{part}" after it for rows after the first.
uifw::AnyElement block_part(const emu_guide::markdown::Block& block, const std::vector<Cut>& cuts, size_t part,
                            const DrawContext& cx);

uifw::AnyElement clickable(std::string id, Inline in);
uifw::AnyElement text_block(const std::vector<emu_guide::markdown::Span>& spans, bool bold, const DrawContext& cx,
                            const std::vector<size_t>& path, float size, float line_height);
uifw::AnyElement code_block(const Host& host, const emu_guide::markdown::Block& block, const DrawContext& cx);
uifw::AnyElement table(const emu_guide::markdown::Block& block, const DrawContext& cx, const std::vector<size_t>& path);
uifw::AnyElement picture_cell(const Host& host, const emu_guide::markdown::Picture& picture, std::string id, bool in_row,
                              const DrawContext& cx, float max_width, float max_height);
uifw::AnyElement block_element(const Host& host, const emu_guide::markdown::Block& block, const DrawContext& cx,
                               std::vector<size_t>& path);
uifw::AnyElement draw_block(const Host& host, const emu_guide::markdown::Block& block, const DrawContext& cx);

}  // namespace answer
}  // namespace kivrel::guide
