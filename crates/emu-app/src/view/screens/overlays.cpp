/*
 * Builds the elements drawn over the game's screens. Script drawings and the touch cursor are
 * placed per placement: `map_point` normalises a screen pixel by the screen's size, applies the
 * placement's rotation and scales it to the placement's size, while `overlay_scale` gives the size
 * of one screen pixel in window points. The fixed pieces (scrim, REC mark, notice and readout
 * pills) share the `pill` look. Several are wrapped by `probed`, which adds a named part whenever
 * the probe module yields one. `import_line` formats import progress text.
 */
#include "view/screens/overlays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <variant>

#include "probe/probe.hpp"

namespace kivrel::view::screens {

using namespace uifw;

namespace {

// Colours arrive as 0xAARRGGBB and are rotated left by 8 bits into the 0xRRGGBBAA that `rgba`
// takes: 0x80FF0000 becomes 0xFF000080. `alpha` reads the top byte.
Rgba argb(uint32_t c) { return rgba((c << 8) | (c >> 24)); }
uint8_t alpha(uint32_t c) { return uint8_t(c >> 24); }

template <class E>
E probed(E e, std::string name) {
    // When `bordered_part` yields nothing, the element is returned unchanged.
    if (auto p = kivrel::probe::bordered_part(std::move(name), 0)) return std::move(e).child(std::move(*p));
    return e;
}

}  // namespace

float overlay_scale(const layout::Placement& p, emu_core::video::ScreenSize screen) {
    // Under a quarter turn, the screen's height runs along the placement's width. The floor of 1
    // avoids dividing by zero. Example: a 256-pixel screen in a 512-point placement gives 2.
    const float pixels = float(std::max<uint32_t>(layout::is_quarter_turn(p.rotation) ? screen.height : screen.width, 1));
    return p.width / pixels;
}

PointF map_point(const layout::Placement& p, emu_core::video::ScreenSize screen, float u, float v) {
    // The result is relative to the placement's own container, not the window. Under Cw90 the
    // screen's top-left (0, 0) maps to (width, 0), the container's top-right, as a clockwise
    // quarter turn moves it.
    const float fx = u / float(std::max<uint16_t>(screen.width, 1));
    const float fy = v / float(std::max<uint16_t>(screen.height, 1));
    float x = fx, y = fy;
    switch (p.rotation) {
        case layout::Rotation::Upright: break;
        case layout::Rotation::Cw90: x = 1.0f - fy, y = fx; break;
        case layout::Rotation::Cw180: x = 1.0f - fx, y = 1.0f - fy; break;
        case layout::Rotation::Cw270: x = fy, y = 1.0f - fx; break;
    }
    return {x * p.width, y * p.height};
}

std::vector<AnyElement> script_drawings(std::span<const layout::Placement> placements,
                                        std::span<const emu_core::video::ScreenSize> screens,
                                        std::span<const emu_script::draw::Draw> drawings) {
    std::vector<AnyElement> out;
    if (drawings.empty()) return out;
    auto screen_of = [](const emu_script::draw::Draw& d) {
        return std::visit([](const auto& x) { return x.screen; }, d);
    };
    for (const auto& p : placements) {
        // Placements that refer to an unknown screen are skipped. Placements with no drawing for
        // their screen get no container at all.
        if (p.screen >= screens.size()) continue;
        if (std::none_of(drawings.begin(), drawings.end(), [&](const auto& d) { return screen_of(d) == p.screen; }))
            continue;
        const auto size = screens[p.screen];
        const float scale = overlay_scale(p, size);
        // Hiding overflow clips every drawing to its screen's area.
        Div box = div().absolute().left(px(p.x)).top(px(p.y)).w(px(p.width)).h(px(p.height)).overflow_hidden();
        for (const auto& d : drawings) {
            if (screen_of(d) != p.screen) continue;
            if (const auto* t = std::get_if<emu_script::draw::Text>(&d)) {
                if (alpha(t->colour) == 0) continue;
                const PointF at = map_point(p, size, float(t->x), float(t->y));
                // The drop shadow sits half a screen pixel down and right, at least one point. It
                // is black at three quarters of the text's alpha: 0xFF becomes 0xBF.
                const float shift = std::max(scale * 0.5f, 1.0f);
                const uint32_t shadow = uint32_t(alpha(t->colour) * 3 / 4) << 24;
                auto text = [&](float x, float y, uint32_t colour) {
                    return div()
                        .absolute()
                        .left(px(x))
                        .top(px(y))
                        .whitespace_nowrap()
                        .font_family("Menlo")
                        .text_size(px(0.9f * 8.0f * scale))
                        .line_height(px(8.0f * scale))
                        .text_color(argb(colour))
                        .child(t->text);
                };
                // The shadow is added first so the text paints over it.
                box = std::move(box).child(text(at.x + shift, at.y + shift, shadow));
                box = std::move(box).child(text(at.x, at.y, t->colour));
            } else {
                const auto& b = std::get<emu_script::draw::Box>(d);
                const PointF a = map_point(p, size, float(b.x), float(b.y));
                // The opposite corner is mapped separately. Rotation can swap which corner is
                // top-left, so the min and abs calls rebuild an upright rectangle.
                const PointF c = map_point(p, size, float(b.x) + float(uint32_t(b.width)),
                                           float(b.y) + float(uint32_t(b.height)));
                Div e = div()
                            .absolute()
                            .left(px(std::min(a.x, c.x)))
                            .top(px(std::min(a.y, c.y)))
                            .w(px(std::abs(c.x - a.x)))
                            .h(px(std::abs(c.y - a.y)));
                if (alpha(b.fill) != 0) e = std::move(e).bg(argb(b.fill));
                if (alpha(b.outline) != 0)
                    e = std::move(e).border(px(std::max(scale, 1.0f))).border_color(argb(b.outline));
                box = std::move(box).child(std::move(e));
            }
        }
        out.emplace_back(std::move(box));
    }
    return out;
}

std::optional<uint32_t> touch_cursor_screen(uint32_t consoles, size_t screens, uint32_t player,
                                            std::optional<uint32_t> touch_screen) {
    if (!touch_screen || consoles == 0) return std::nullopt;
    // Screens are split evenly among consoles, and the player is clamped to the last console. With
    // 2 consoles, 4 screens and touch screen 1, player 1 gives index 3, and player 5 also gives 3.
    const uint32_t per_console = uint32_t(screens / consoles);
    const uint32_t index = std::min(consoles - 1, player) * per_console + *touch_screen;
    if (index >= screens) return std::nullopt;
    return index;
}

std::vector<AnyElement> touch_cursor(std::span<const layout::Placement> placements,
                                     std::span<const emu_core::video::ScreenSize> screens, uint32_t screen,
                                     std::pair<float, float> point, bool held) {
    std::vector<AnyElement> out;
    if (screen >= screens.size()) return out;
    auto whole = [](float v) {
        // Negative and NaN coordinates become 0. Others are floored and capped at 65535, then
        // shifted by 0.5 to the pixel's centre: (10.7, -3) becomes (10.5, 0.5).
        if (!(v > 0.0f)) return 0.0f;
        return std::min(std::floor(v), 65535.0f);
    };
    const float u = whole(point.first) + 0.5f, v = whole(point.second) + 0.5f;
    for (const auto& p : placements) {
        if (p.screen != screen) continue;
        const PointF at = map_point(p, screens[screen], u, v);
        // There is no clipping container here, so the placement's origin is added. The 6-point
        // offset centres the 12-point ring on the touch point.
        out.emplace_back(div()
                             .absolute()
                             .left(px(p.x + at.x - 6.0f))
                             .top(px(p.y + at.y - 6.0f))
                             .size(px(12))
                             .rounded_full()
                             .border(px(2))
                             .border_color(rgb(0xFFFFFF))
                             .bg(held ? rgba(0xFFFFFFAA) : rgba(0x00000066)));
    }
    return out;
}

AnyElement title_scrim() {
    // A 40-point band fades from 40 % black at the top to transparent.
    return div().absolute().top(px(0)).left(px(0)).right(px(0)).h(px(40)).bg(
        linear_gradient(180.0f, {rgba(0x00000066), 0.0f}, {rgba(0x00000000), 1.0f}));
}

Div pill() {
    return div()
        .flex()
        .pt(rems(0.25f))
        .pb(rems(0.25f))
        .pl(rems(0.5f))
        .pr(rems(0.5f))
        .rounded(px(8))
        .bg(rgba(0x000000CC))
        .text_size(rems(0.75f))
        .line_height(px(16));
}

AnyElement recording_mark() {
    Div mark = pill().flex_row().items_center().gap(rems(0.25f)).child(div().size(px(8)).rounded_full().bg(rgb(0xE53935)))
                   .child("REC");
    return probed(std::move(mark), "rec");
}

std::string import_line(const ImportLine& first, size_t more) {
    std::string line;
    constexpr std::string_view unpacking = "Unpacking";
    // A stage starting with "Unpacking" gets the name inserted after that word: "Unpacking · 40%"
    // for "Game" becomes "Unpacking Game · 40%".
    if (first.stage.rfind(unpacking, 0) == 0) {
        line = fmt::format("Unpacking {}{}", first.name, first.stage.substr(unpacking.size()));
    } else {
        std::string stage = first.stage;
        const std::string dots = "\u2026";
        // Any number of trailing ellipses are stripped, then a single one goes after the name:
        // "Adding…" becomes "Adding Game…".
        while (stage.size() >= dots.size() && stage.compare(stage.size() - dots.size(), dots.size(), dots) == 0)
            stage.erase(stage.size() - dots.size());
        line = fmt::format("{} {}\u2026", stage, first.name);
    }
    if (more > 0) line = fmt::format("{} \u00b7 {} more", line, more);
    return line;
}

AnyElement notice_pill(const std::string& text, const std::optional<Image>& picture) {
    Div p = pill().flex_col().gap(rems(0.25f));
    if (picture) {
        // The picture is drawn 160 points wide with its aspect ratio kept: 256×192 gives a height
        // of 120. A zero-width picture gets height 0.
        const float h = picture->width() ? 160.0f * float(picture->height()) / float(picture->width()) : 0.0f;
        p = std::move(p).child(img(*picture).w(px(160)).h(px(h)).flex_none());
    }
    p = std::move(p).child(text);
    // A second part names the text, so that what the window tells can be read from outside;
    // tabs and line ends would break the probe file's lines.
    std::string said = text;
    // Replacing these characters keeps the text on one probe-file line.
    std::replace_if(said.begin(), said.end(), [](char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
    return probed(probed(std::move(p), "notice"), "notice:" + said);
}

AnyElement readout_text(const std::string& text) {
    Div d = div()
                .font_family(".SystemUIFont")
                .font_features({"tnum"})
                .font_weight(500)
                .text_size(rems(0.75f))
                .line_height(px(16))
                .text_color(rgb(0x8E8E93))
                .child(text);
    return probed(std::move(d), "speed");
}

}  // namespace kivrel::view::screens
