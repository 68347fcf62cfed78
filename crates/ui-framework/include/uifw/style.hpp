/*
 * Describes how elements look and lay out: enums and plain structs hold the box, flex, paint and
 * text settings, while Styled<D> gives every element kind one chainable method per setting. Each
 * method wraps its change in a closure and hands it to D::modify, so the derived type decides
 * whether the change is applied at once or stored. StyleBuilder stores it in a StyleRefinement to
 * be replayed later. Text settings come in two forms: TextStyle with optional fields to be merged,
 * and ResolvedText with every field filled in. Changes replay in the order they were added, so a
 * later call on the same field wins.
 */
#pragma once
// Element styles: box model, flex properties, paint and inherited text settings.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "uifw/color.hpp"
#include "uifw/geometry.hpp"
#include "uifw/input.hpp"

namespace uifw {

enum class DisplayMode { Block, Flex };
enum class FlexDirection { Row, Column };
// Auto is the default of align_items, align_self and align_content in Style; only the builders
// below set the other values.
enum class Align { Auto, Start, End, Center, Stretch };
enum class Justify { Start, End, Center, SpaceBetween, SpaceAround, SpaceEvenly };
enum class Position { Relative, Absolute };
enum class Overflow { Visible, Hidden, Scroll };
enum class TextAlign { Left, Center, Right };
// The scene's image primitive notes that with Cover the whole image's bounds may exceed its mask.
enum class ObjectFit { Fill, Contain, Cover };
// Image and texture primitives in the scene carry a Sampling, defaulting to Linear.
enum class Sampling { Linear, Nearest };

struct BoxShadow {
    Rgba color;
    Point offset;
    float blur = 0;
    // The scene's shadow bounds are the box grown by spread and moved by offset, so a negative
    // spread, as in shadow_lg, yields a shadow smaller than the element.
    float spread = 0;
};

// Text settings; unset fields inherit from the parent.
struct TextStyle {
    std::optional<Rgba> color;
    std::optional<Length> size;
    // The line_height and line_height_factor builders each reset the other, so those builders
    // leave at most one of the two set.
    std::optional<Length> line_height;        // a length, or
    std::optional<float> line_height_factor;  // a multiple of the size
    std::optional<std::string> family;
    std::optional<int> weight;
    std::optional<bool> italic;
    std::optional<std::vector<std::string>> features;
    std::optional<std::vector<std::string>> fallbacks;
    std::optional<bool> nowrap;
    std::optional<bool> ellipsis;
    std::optional<int> line_clamp;
    std::optional<TextAlign> align;
    std::optional<Rgba> background;
    std::optional<bool> underline;
    std::optional<bool> line_through;
};

// Text settings with every field resolved.
struct ResolvedText {
    Rgba color = black();
    float size = 16;
    // This matches line_height_factor 1.25 times size 16, the rule the line_height_px comment
    // gives when no explicit height is set.
    float line_height = 20;
    std::optional<float> line_height_px;  // set explicitly, else factor * size
    float line_height_factor = 1.25f;
    // Same default family as Font::family in the text system.
    std::string family = ".SystemUIFont";
    int weight = 400;
    bool italic = false;
    std::vector<std::string> features;
    std::vector<std::string> fallbacks;
    bool nowrap = false;
    bool ellipsis = false;
    int line_clamp = 0;
    TextAlign align = TextAlign::Left;
    std::optional<Rgba> background;
    bool underline = false;
    bool line_through = false;
};

struct Style {
    DisplayMode display = DisplayMode::Block;
    FlexDirection direction = FlexDirection::Row;
    bool wrap = false;
    // By default an item does not grow but may shrink. flex_none zeroes both, flex_1 also sets
    // basis to px(0), and flex_auto keeps basis auto.
    float grow = 0, shrink = 1;
    Length basis = auto_();
    Align align_items = Align::Auto, align_self = Align::Auto, align_content = Align::Auto;
    Justify justify = Justify::Start;
    bool justify_content_set = false;
    Length gap_x = px(0), gap_y = px(0);
    Edges<Length> padding = Edges<Length>::all(px(0));
    Edges<Length> margin = Edges<Length>::all(px(0));
    // Every inset starts auto, unlike padding and margin, which start at px(0).
    Edges<Length> inset = Edges<Length>::all(auto_());
    Length width, height, min_width, min_height, max_width, max_height;
    // Set by min_w_0 and min_h_0 as flags apart from min_width and min_height; no builder here
    // clears them.
    bool min_width_zero = false, min_height_zero = false;
    Position position = Position::Relative;
    Overflow overflow_x = Overflow::Visible, overflow_y = Overflow::Visible;
    std::optional<float> aspect_ratio;

    Background background;
    Corners<Length> radii = Corners<Length>::all(px(0));
    // Kept apart from radii: rounded() and the per-corner builders do not clear it, and only
    // rounded_full() sets it.
    bool rounded_full = false;
    Edges<Length> border = Edges<Length>::all(px(0));
    Rgba border_color;
    std::vector<BoxShadow> shadows;
    float opacity = 1;
    // invisible() is the only builder that writes this field, and it only ever sets it to false.
    bool visible = true;
    std::optional<Cursor> cursor;
    TextStyle text;
};

// A set of style changes applied later (hover, active, focus, group hover).
struct StyleRefinement {
    // Each closure made by UIFW_SET holds copies of the builder's arguments, so one refinement can
    // be applied to any number of styles.
    std::vector<std::function<void(Style&)>> changes;
    void apply(Style& s) const {
        // Runs in insertion order, so when two changes set the same field the later one wins; an
        // empty refinement leaves the style as it is.
        for (auto& c : changes) c(s);
    }
};

// Style builder methods shared by every element kind and by refinements.
template <class D>
class Styled {
public:
// Defines a method whose signature is `name`, parameter list included, returning D. The body is a
// brace block pasted into a by-value lambda that is passed to D::modify. The object is then moved
// out, so calls chain on temporaries and the object a call was made on is left moved-from. A body
// must not contain a comma outside parentheses, since the preprocessor would split it into extra
// macro arguments.
#define UIFW_SET(name, body)       \
    D name {                     \
        self().modify([=](Style& s) body); \
        return std::move(self());  \
    }
    // display and flex
    UIFW_SET(flex(), { s.display = DisplayMode::Flex; s.direction = FlexDirection::Row; })
    UIFW_SET(flex_row(), { s.display = DisplayMode::Flex; s.direction = FlexDirection::Row; })
    UIFW_SET(flex_col(), { s.display = DisplayMode::Flex; s.direction = FlexDirection::Column; })
    UIFW_SET(flex_wrap(), { s.wrap = true; })
    UIFW_SET(flex_grow(float f = 1), { s.grow = f; })
    UIFW_SET(flex_shrink(float f = 1), { s.shrink = f; })
    UIFW_SET(flex_shrink_0(), { s.shrink = 0; })
    UIFW_SET(flex_basis(Length l), { s.basis = l; })
    UIFW_SET(flex_1(), { s.grow = 1; s.shrink = 1; s.basis = px(0); })
    UIFW_SET(flex_none(), { s.grow = 0; s.shrink = 0; })
    UIFW_SET(flex_auto(), { s.grow = 1; s.shrink = 1; s.basis = auto_(); })
    UIFW_SET(items_start(), { s.align_items = Align::Start; })
    UIFW_SET(items_end(), { s.align_items = Align::End; })
    UIFW_SET(items_center(), { s.align_items = Align::Center; })
    UIFW_SET(items_stretch(), { s.align_items = Align::Stretch; })
    UIFW_SET(self_start(), { s.align_self = Align::Start; })
    UIFW_SET(self_end(), { s.align_self = Align::End; })
    UIFW_SET(self_center(), { s.align_self = Align::Center; })
    UIFW_SET(self_stretch(), { s.align_self = Align::Stretch; })
    UIFW_SET(content_start(), { s.align_content = Align::Start; })
    UIFW_SET(content_center(), { s.align_content = Align::Center; })
    UIFW_SET(content_end(), { s.align_content = Align::End; })
    UIFW_SET(content_stretch(), { s.align_content = Align::Stretch; })
    UIFW_SET(justify_start(), { s.justify = Justify::Start; })
    UIFW_SET(justify_center(), { s.justify = Justify::Center; })
    UIFW_SET(justify_end(), { s.justify = Justify::End; })
    UIFW_SET(justify_between(), { s.justify = Justify::SpaceBetween; })
    UIFW_SET(justify_around(), { s.justify = Justify::SpaceAround; })
    UIFW_SET(justify_evenly(), { s.justify = Justify::SpaceEvenly; })
    // box
    UIFW_SET(gap(Length l), { s.gap_x = l; s.gap_y = l; })
    UIFW_SET(gap_x(Length l), { s.gap_x = l; })
    UIFW_SET(gap_y(Length l), { s.gap_y = l; })
    UIFW_SET(p(Length l), { s.padding = Edges<Length>::all(l); })
    UIFW_SET(px_(Length l), { s.padding.left = l; s.padding.right = l; })
    UIFW_SET(p_x(Length l), { s.padding.left = l; s.padding.right = l; })
    UIFW_SET(p_y(Length l), { s.padding.top = l; s.padding.bottom = l; })
    UIFW_SET(pt(Length l), { s.padding.top = l; })
    UIFW_SET(pr(Length l), { s.padding.right = l; })
    UIFW_SET(pb(Length l), { s.padding.bottom = l; })
    UIFW_SET(pl(Length l), { s.padding.left = l; })
    UIFW_SET(m(Length l), { s.margin = Edges<Length>::all(l); })
    UIFW_SET(mx(Length l), { s.margin.left = l; s.margin.right = l; })
    UIFW_SET(my(Length l), { s.margin.top = l; s.margin.bottom = l; })
    UIFW_SET(mt(Length l), { s.margin.top = l; })
    UIFW_SET(mr(Length l), { s.margin.right = l; })
    UIFW_SET(mb(Length l), { s.margin.bottom = l; })
    UIFW_SET(ml(Length l), { s.margin.left = l; })
    UIFW_SET(mx_auto(), { s.margin.left = auto_(); s.margin.right = auto_(); })
    UIFW_SET(w(Length l), { s.width = l; })
    UIFW_SET(h(Length l), { s.height = l; })
    UIFW_SET(size(Length l), { s.width = l; s.height = l; })
    UIFW_SET(size_full(), { s.width = relative(1); s.height = relative(1); })
    UIFW_SET(w_full(), { s.width = relative(1); })
    UIFW_SET(h_full(), { s.height = relative(1); })
    UIFW_SET(min_w(Length l), { s.min_width = l; })
    UIFW_SET(min_h(Length l), { s.min_height = l; })
    UIFW_SET(max_w(Length l), { s.max_width = l; })
    UIFW_SET(max_h(Length l), { s.max_height = l; })
    UIFW_SET(min_w_0(), { s.min_width_zero = true; })
    UIFW_SET(min_h_0(), { s.min_height_zero = true; })
    UIFW_SET(aspect_ratio(float r), { s.aspect_ratio = r; })
    // position
    UIFW_SET(relative_(), { s.position = Position::Relative; })
    UIFW_SET(absolute(), { s.position = Position::Absolute; })
    UIFW_SET(top(Length l), { s.inset.top = l; })
    UIFW_SET(right(Length l), { s.inset.right = l; })
    UIFW_SET(bottom(Length l), { s.inset.bottom = l; })
    UIFW_SET(left(Length l), { s.inset.left = l; })
    UIFW_SET(inset(Length l), { s.inset = Edges<Length>::all(l); })
    // overflow
    UIFW_SET(overflow_hidden(), { s.overflow_x = Overflow::Hidden; s.overflow_y = Overflow::Hidden; })
    UIFW_SET(overflow_x_hidden(), { s.overflow_x = Overflow::Hidden; })
    UIFW_SET(overflow_y_hidden(), { s.overflow_y = Overflow::Hidden; })
    UIFW_SET(overflow_x_scroll(), { s.overflow_x = Overflow::Scroll; })
    UIFW_SET(overflow_y_scroll(), { s.overflow_y = Overflow::Scroll; })
    // paint
    UIFW_SET(bg(Background b), { s.background = b; })
    UIFW_SET(rounded(Length l), { s.radii = Corners<Length>::all(l); })
    UIFW_SET(rounded_full(), { s.rounded_full = true; })
    UIFW_SET(rounded_tl(Length l), { s.radii.top_left = l; })
    UIFW_SET(rounded_tr(Length l), { s.radii.top_right = l; })
    UIFW_SET(rounded_br(Length l), { s.radii.bottom_right = l; })
    UIFW_SET(rounded_bl(Length l), { s.radii.bottom_left = l; })
    UIFW_SET(border(Length l = px(1)), { s.border = Edges<Length>::all(l); })
    UIFW_SET(border_t(Length l = px(1)), { s.border.top = l; })
    UIFW_SET(border_r(Length l = px(1)), { s.border.right = l; })
    UIFW_SET(border_b(Length l = px(1)), { s.border.bottom = l; })
    UIFW_SET(border_l(Length l = px(1)), { s.border.left = l; })
    UIFW_SET(border_color(Rgba c), { s.border_color = c; })
    UIFW_SET(shadow(std::vector<BoxShadow> v), { s.shadows = v; })
    D shadow_lg() {
        // Written without UIFW_SET because the commas inside the brace initialiser would split the
        // macro's body argument. Two shadows, offset down 10 and 4 with blur 15 and 6, replace any
        // earlier ones.
        self().modify([](Style& s) {
            s.shadows = {BoxShadow{rgba(0x0000001a), {0, 10}, 15, -3}, BoxShadow{rgba(0x0000001a), {0, 4}, 6, -4}};
        });
        return std::move(self());
    }
    UIFW_SET(opacity(float o), { s.opacity = o; })
    UIFW_SET(invisible(), { s.visible = false; })
    UIFW_SET(cursor(Cursor c), { s.cursor = c; })
    UIFW_SET(cursor_pointer(), { s.cursor = Cursor::PointingHand; })
    // text (inherited)
    UIFW_SET(text_color(Rgba c), { s.text.color = c; })
    UIFW_SET(text_size(Length l), { s.text.size = l; })
    UIFW_SET(line_height(Length l), { s.text.line_height = l; s.text.line_height_factor.reset(); })
    UIFW_SET(line_height_factor(float f), { s.text.line_height_factor = f; s.text.line_height.reset(); })
    UIFW_SET(font_family(std::string f), { s.text.family = f; })
    UIFW_SET(font_weight(int w), { s.text.weight = w; })
    UIFW_SET(italic(), { s.text.italic = true; })
    UIFW_SET(font_features(std::vector<std::string> f), { s.text.features = f; })
    UIFW_SET(font_fallbacks(std::vector<std::string> f), { s.text.fallbacks = f; })
    UIFW_SET(whitespace_nowrap(), { s.text.nowrap = true; })
    UIFW_SET(text_ellipsis(), { s.text.ellipsis = true; })
    UIFW_SET(line_clamp(int n), { s.text.line_clamp = n; })
    UIFW_SET(text_left(), { s.text.align = TextAlign::Left; })
    UIFW_SET(text_center(), { s.text.align = TextAlign::Center; })
    UIFW_SET(text_right(), { s.text.align = TextAlign::Right; })
    UIFW_SET(text_bg(Rgba c), { s.text.background = c; })
    UIFW_SET(underline(), { s.text.underline = true; })
    UIFW_SET(line_through(), { s.text.line_through = true; })
#undef UIFW_SET

private:
    // This is a CRTP cast: D must derive from Styled<D> and supply a modify taking a
    // std::function<void(Style&)>.
    D& self() { return static_cast<D&>(*this); }
};

// A refinement built with the same methods: `style().bg(c)`.
class StyleBuilder : public Styled<StyleBuilder> {
public:
    // Records the change instead of applying it; StyleRefinement::apply later replays every
    // recorded change in order.
    void modify(std::function<void(Style&)> f) { refinement.changes.push_back(std::move(f)); }
    StyleRefinement refinement;
};
// Each builder call moves the builder out, so a chain such as style().bg(c).p(l) ends in a value
// whose refinement holds both changes in that order.
inline StyleBuilder style() { return {}; }

}  // namespace uifw
