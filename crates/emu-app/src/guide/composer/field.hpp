#pragma once
// The question field's drawing: the custom leaf element that measures, lays out and paints the text, and the style
// runs it shapes with.

#include <optional>
#include <utility>
#include <vector>

#include "guide/composer/composer.hpp"
#include "uifw/element.hpp"
#include "uifw/scene.hpp"

namespace kivrel::guide::composer {

// Runs over a text of `len` bytes: the marked range (when valid) underlined 1 px, the rest plain.
std::vector<uifw::TextRun> text_runs(size_t len, const uifw::Font& font, uifw::Rgba color,
                                     std::optional<Range> marked);

// What prepaint hands to paint.
struct Painting {
    std::vector<std::pair<float, uifw::ShapedText>> lines;  // (y from the text's top, line)
    std::vector<uifw::Quad> selection;
    uifw::Point origin;  // the text's top left
    std::optional<uifw::Quad> caret;
    float line_height = 0;
};

class Field : public uifw::Element, public uifw::Styled<Field> {
public:
    explicit Field(uifw::Entity<Composer> composer);
    using Element::modify;
    const char* kind() const override { return "guide_composer_field"; }
    bool is_leaf() const override { return true; }
    uifw::Size measure(std::optional<float> known_w, std::optional<float> known_h, float avail_w, float avail_h,
                       uifw::Window& window) override;
    void prepaint_content(uifw::Window& window, uifw::App& app) override;
    void paint_content(uifw::Window& window, uifw::App& app) override;

    uifw::Entity<Composer> composer;

private:
    std::optional<Painting> painting_;
    bool focused_ = false;
};

}  // namespace kivrel::guide::composer
