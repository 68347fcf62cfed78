// The Guide panel's drawing: the per-draw upkeep, the header, connect view, conversation list,
// empty state, question area and overlays; the rows of the conversation; and what each click does.

#include "guide/render.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "emu_core/utf8.hpp"
#include "emu_guide/pictures.hpp"
#include "emu_guide/sources.hpp"
#include "guide/mod.hpp"
#include "keys/keys.hpp"
#include "links/links.hpp"
#include "probe/probe.hpp"

namespace kivrel::guide {

namespace conv = emu_guide::conversation;
namespace md = emu_guide::markdown;
using namespace uifw;
using namespace std::chrono_literals;

namespace {

// The light fill of the primary controls: connect, send and stop, and a shot's remove badge. BLACK
// is drawn on top of it and behind thumbnails.
constexpr Rgba LIGHT{0.957f, 0.957f, 0.957f, 1.0f};
constexpr Rgba BLACK{0, 0, 0, 1};

// A square SVG icon of the given size that never flexes, tinted through its text colour.
Svg icon_of(const char* path, Rgba color, float size) {
    return svg().path(path).size(px(size)).flex_none().text_color(color);
}

// Adds whatever kivrel::probe::bordered_part gives for the name as a last child. When it gives
// nothing the div comes back untouched, so these names change nothing else about the part.
Div with_probe(Div d, std::string name) {
    if (auto p = kivrel::probe::bordered_part(std::move(name), 0)) return std::move(d).child(std::move(*p));
    return d;
}

// A row holding its content in the middle both ways.
Div centred() { return div().flex_row().items_center().justify_center(); }

// The body's one view: a column filling it.
Div filling() { return div().size_full().flex_1().min_h_0().flex_col(); }

}  // namespace

namespace render {

// Keeps the colour's hue, saturation and lightness and replaces only its alpha. For example, the
// panel background is drawn at 0.94 so what lies beneath shows faintly.
Rgba with_alpha(const Hsla& c, float alpha) { return Hsla{c.h, c.s, c.l, alpha}.to_rgba(); }
Rgba solid(const Hsla& c) { return c.to_rgba(); }


// The entity's render and the tooltip closure both build the tip through element, so the
// screenshot tooltip needs no Tip entity of its own.
AnyElement Tip::render(Window&, Context<Tip>&) { return element(text); }

AnyElement Tip::element(std::string text) {
    return div()
        .rounded(px(6))
        .p_y(px(4))
        .px_(px(8))
        .bg(Rgba{0.12f, 0.12f, 0.12f, 1})
        .text_size(px(12))
        .text_color(Rgba{0.93f, 0.93f, 0.93f, 1})
        .child(std::move(text));
}

// The number joins the name in the id, so each turn's copy and ask-again actions keep distinct
// ids, such as guide-copy 0 and guide-copy 1.
Div icon_action(std::string name, long long number, const char* icon, const answer::Ink& ink) {
    return centred()
        .id(std::move(name), number)
        .size(px(28))
        .flex_none()
        .rounded(px(8))
        .cursor_pointer()
        .hover(style().bg(solid(ink.wash)))
        .child(icon_of(icon, solid(ink.secondary), 16));
}

// Like icon_action but with a ready-made icon. This lets the close buttons pass the add icon
// turned by a quarter of π, which draws it as a cross.
Div icon_button(std::string name, AnyElement icon, const answer::Ink& ink) {
    return centred()
        .id(std::move(name))
        .size(px(28))
        .flex_none()
        .rounded(px(8))
        .cursor_pointer()
        .hover(style().bg(solid(ink.wash)))
        .child(std::move(icon));
}

// A washed pill with a text label, used for Retry and Connect in a failed ending.
Div text_button(std::string name, std::string label, const answer::Ink& ink) {
    return div()
        .id(std::move(name))
        .pt(px(3))
        .pr(px(10))
        .pb(px(3))
        .pl(px(10))
        .rounded(px(8))
        .bg(solid(ink.wash))
        .cursor_pointer()
        .text_color(solid(ink.text))
        .child(std::move(label));
}

// The 52 px frame of a screenshot tile; callers add the image and any click. Its hairline border
// is swapped for the accent while a pending shot is fresh.
Div thumbnail(std::string name, long long number, const answer::Ink& ink) {
    return div()
        .id(std::move(name), number)
        .size(px(52))
        .flex_none()
        .rounded(px(10))
        .overflow_hidden()
        .bg(BLACK)
        .border(px(1.5f))
        .border_color(solid(ink.hairline))
        .cursor_pointer();
}

// The seconds shown in "Thought for Ns", never below 1. A missing time or 0.4 s reads 1, and 2.6 s
// reads 3.
long long thought_seconds(std::optional<float> thought_for) {
    if (!thought_for) return 1;
    return std::max<long long>(1, std::llround(*thought_for));
}

// The hover text of an ending: whole seconds of thought, 0 when unknown (unlike thought_seconds).
// nearbyint uses the current rounding mode, so by default 2.5 gives "2s". When the usage has a
// cost, it follows to three decimals: 0.0123 adds " · $0.012".
std::string meta_text(const conv::Answer& answer) {
    const double seconds = answer.thought_for ? double(*answer.thought_for) : 0.0;
    std::string out = fmt::format("{}s", static_cast<long long>(std::nearbyint(seconds)));
    if (answer.usage && answer.usage->cost) out += fmt::format(" \u00b7 ${:.3f}", *answer.usage->cost);
    return out;
}

// Formats the day of the month, the month's three-letter name, and the zero-padded hour and minute
// in local time.
std::string date_text(uint64_t seconds) {
    static const char* const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Seconds beyond what time_t can hold, a failed localtime_r, or a month outside 0..11 all give
    // an empty string rather than a bad index into MONTHS.
    if (seconds > uint64_t(std::numeric_limits<time_t>::max())) return "";
    time_t t = static_cast<time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return "";
    return fmt::format("{} {}, {:02}:{:02}", tm.tm_mday, MONTHS[tm.tm_mon], tm.tm_hour, tm.tm_min);
}

// The site's first UTF-8 character in upper case under the root locale, drawn inside a source
// badge; "example" gives "E". An empty site gives a middle dot.
std::string badge_text(std::string_view site) {
    if (site.empty()) return "\u00b7";
    size_t bad = 0;
    // When no valid character starts the string, valid_at gives 0 and one byte is taken instead.
    size_t n = emu_core::utf8::valid_at(site, 0, bad);
    if (n == 0) n = 1;
    std::string first(site.substr(0, n));
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(first);
    u.toUpper(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Site names in citation order with only consecutive repeats dropped: sites a, a, b, a give a, b,
// a.
std::vector<std::string> distinct_sites(const std::vector<emu_guide::chat::Citation>& citations) {
    std::vector<std::string> out;
    for (const auto& c : citations) {
        std::string name = emu_guide::sources::site_name(c.url);
        if (out.empty() || out.back() != name) out.push_back(std::move(name));
    }
    return out;
}

// The thinking as shown under an open thought. It is trimmed, split on line feeds with any
// carriage return before one dropped, and cut to 24 lines; 30 lines show 24 plus "… 6 more lines".
// Blank input gives an empty string, which the caller takes as nothing to show.
std::string thinking_text(std::string_view thinking) {
    // The trimmed copy lives in kept so the string_views cut from it stay valid until the function
    // returns.
    const std::string kept = trimmed(thinking);
    std::string_view t = kept;
    if (t.empty()) return "";
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = t.find('\n', start);
        std::string_view line = t.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    std::string out;
    for (size_t i = 0; i < lines.size() && i < 24; ++i) {
        if (i) out += '\n';
        out += lines[i];
    }
    if (lines.size() > 24) out += fmt::format("\n\u2026 {} more lines", lines.size() - 24);
    return out;
}

// The working label is Thinking unless the answer is searching with lookups on. Then it names up
// to two sites: sites a, b, c give "Searching a, b", and none gives "Searching".
std::string working_label(bool searching, bool lookups, const std::vector<std::string>& sites) {
    if (!searching || !lookups) return "Thinking";
    if (sites.empty()) return "Searching";
    if (sites.size() == 1) return fmt::format("Searching {}", sites[0]);
    return fmt::format("Searching {}, {}", sites[0], sites[1]);
}

// The screenshot button's tooltip: the limit when full, otherwise the action with its shortcut
// from kivrel::keys.
std::string screenshot_tip(bool full) {
    if (full) return "Four screenshots at most";
    return "Screenshot the game  " + kivrel::keys::shortcut("secondary-alt-s");
}

}  // namespace render

using render::solid;
using render::with_alpha;

namespace {

// Straight per-component interpolation: e = 0 gives a, e = 1 gives b, and 0.5 the midpoint.
palette::Color mix(palette::Color a, palette::Color b, float e) {
    return {a.r + (b.r - a.r) * e, a.g + (b.g - a.g) * e, a.b + (b.b - a.b) * e};
}

// The braces follow Palette's member order (background, accent, text, secondary, muted, alert), so
// reordering its fields would pair the wrong colours.
palette::Palette mix(const palette::Palette& a, const palette::Palette& b, float e) {
    return {mix(a.background, b.background, e), mix(a.accent, b.accent, e), mix(a.text, b.text, e),
            mix(a.secondary, b.secondary, e),   mix(a.muted, b.muted, e),   mix(a.alert, b.alert, e)};
}

// The shimmering working label: one run per character, brightest where the highlight passes.
StyledText shimmer(const std::string& label, const answer::Ink& ink, float progress) {
    // The byte length of each character. Bytes that are not valid UTF-8 form one run of the bad
    // length, at least 1, so the loop always advances and the runs cover the whole label.
    std::vector<size_t> sizes;
    for (size_t i = 0; i < label.size();) {
        size_t bad = 0;
        size_t n = emu_core::utf8::valid_at(label, i, bad);
        if (n == 0) n = std::max<size_t>(bad, 1);
        sizes.push_back(n);
        i += n;
    }
    // Kept at least 1, so an empty label does not divide by zero.
    const float n = float(std::max<size_t>(sizes.size(), 1));
    // The highlight's centre moves from -0.3 to 1.3 as progress runs from 0 to 1. It therefore
    // starts and ends beyond the label, and every character is lit once per cycle.
    const float c = 1.6f * progress - 0.3f;
    const Rgba lo = ink.secondary.to_rgba(), hi = ink.text.to_rgba();
    std::vector<TextRun> runs;
    for (size_t i = 0; i < sizes.size(); ++i) {
        // Each character's position is the middle of its slot, in 0..1.
        float x = (float(i) + 0.5f) / n;
        // A Gaussian of width 0.16 around the centre. With c = 0.5 the middle character (x = 0.5)
        // gets w = 1, the full text colour. A character at x = 0.66 gets e^-1 ≈ 0.37 of the way
        // from the secondary colour to the text colour.
        float w = std::exp(-std::pow((x - c) / 0.16f, 2.0f));
        TextRun r;
        r.len = sizes[i];
        r.color = Rgba{lo.r + w * (hi.r - lo.r), lo.g + w * (hi.g - lo.g), lo.b + w * (hi.b - lo.b),
                       lo.a + w * (hi.a - lo.a)};
        runs.push_back(std::move(r));
    }
    return styled_text(label).with_runs(std::move(runs));
}

}  // namespace

// The answer drawing's view of the panel: the list width, the pictures map, the motion and wiki
// settings, and callbacks for code copies and for enlarging a picture.
answer::Host GuidePanel::host(Cx& cx) {
    answer::Host h;
    // Until the list has a measured width, blocks lay out for 400 px.
    h.width = list_width > 0 ? list_width : 400;
    // A pointer into this panel's own map, valid only as long as the panel is.
    h.pictures = &pictures;
    h.reduce_motion = reduce_motion;
    h.wiki_name = wiki ? wiki->name : "";
    // The callbacks reach the panel through its weak entity handle at call time, rather than
    // holding the panel.
    auto weak = cx.weak_entity();
    // The message number is the turn, so a code copy's Copied mark points at that turn and block.
    h.copy = [weak](const std::string& text, uint64_t message, int, size_t block, App& app) {
        weak.update(app, [&](GuidePanel& p, Cx& cx) {
            p.copy(text, CopyTarget{CopyTarget::Kind::Code, size_t(message), block}, cx);
        });
    };
    h.enlarge = [weak](Enlarged e, App& app) {
        weak.update(app, [&](GuidePanel& p, Cx& cx) { p.enlarge(std::move(e), cx); });
    };
    return h;
}

// ---- The panel

AnyElement GuidePanel::render(Window& window, Cx& cx) {
    // Counts fresh draws of the panel.
    ++renders;
    // Per-draw upkeep.
    for (const auto& image : to_release) window.drop_image(image);
    to_release.clear();
    const auto now = cx.app().now();
    if (palette_since) {
        // The palette eases from palette_from to palette_to over 0.6 s. A clock reading before the
        // start counts as t = 0.
        double t = now >= *palette_since ? std::chrono::duration<double>(now - *palette_since).count() / 0.6 : 0.0;
        // When the time is up, or with reduced motion, the palette jumps to its target and the
        // transition ends.
        if (t >= 1.0 || reduce_motion) {
            palette = palette_to;
            palette_since.reset();
        } else {
            // Cubic ease-out: at t = 0.5, e = 1 − 0.5³ = 0.875. Another frame is requested while
            // the fade runs.
            float e = float(1.0 - std::pow(1.0 - t, 3.0));
            palette = mix(palette_from, palette_to, e);
            window.request_animation_frame();
        }
    }
    // Newly committed text is still fading while its newest mark is younger than the fade time, so
    // frames keep coming until then.
    bool revealing = reveal && !reveal->marks.empty() && now - reveal->marks.back().second < reveal->fade;
    if (revealing) {
        window.request_animation_frame();
    } else if (!reduce_motion) {
        // Otherwise, frames continue while any ready picture is within its 220 ms arrival fade,
        // the length fade_opacity eases over. One such picture is enough, hence the break. Under
        // reduced motion pictures do not fade, so no frame is requested for them.
        for (const auto& [target, shown] : pictures)
            if (const auto* r = std::get_if<pictures::Ready>(&shown); r && now - r->shown_at < 220ms) {
                window.request_animation_frame();
                break;
            }
    }
    // When the viewport width changes by half a pixel or more, each block row holding pictures is
    // spliced in place, one item for one. This makes the list measure those rows again, since a
    // picture's drawn size depends on the width. Rows whose turn or block index is out of range
    // are left alone.
    if (auto vb = list.viewport_bounds(); vb && vb->size.width > 0 && std::abs(vb->size.width - list_width) >= 0.5f) {
        list_width = vb->size.width;
        for (size_t i = 0; i < rows.size(); ++i) {
            const Row& r = rows[i];
            if (r.kind == Row::Kind::Block && r.turn < documents.size() && r.block < documents[r.turn].blocks.size() &&
                pictures::has_pictures(documents[r.turn].blocks[r.block]))
                list.splice(i, i + 1, 1);
        }
        window.request_animation_frame();
    }
    // The composer's look follows the ink. It is pushed into the composer, and the composer
    // notified, only when it differs from the last one pushed, not on every draw.
    const answer::Ink ink = answer::Ink::from(palette);
    // Text and caret use the text ink, the placeholder the muted ink, and the selection the accent
    // at 0.35 alpha. Text is 14.5 px on 22 px lines, and the field grows to at most 160 px.
    ComposerLook look{ink.text, Hsla{ink.muted.h, ink.muted.s, ink.muted.l, ink.muted.a},
                      Hsla{ink.accent.h, ink.accent.s, ink.accent.l, 0.35f}, ink.text, 14.5f, 22.0f, 160.0f};
    if (!composer_look || !(*composer_look == look)) {
        composer_look = look;
        composer.update(cx.app(), [&](composer::Composer& c, Context<composer::Composer>& ccx) {
            c.text_color = look.text;
            c.placeholder_color = look.placeholder;
            c.selection_color = look.selection;
            c.caret_color = look.caret;
            c.text_size = look.size;
            c.line_height = look.line_height;
            c.max_height = look.max_height;
            ccx.notify();
        });
    }

    // The status decides the body (connect view, transcript or empty state) and whether the
    // question area is drawn at all.
    const openrouter::Status status = connection(cx.app());
    const bool connected = status.kind == openrouter::Status::Kind::Connected;
    auto stop_left = [](const auto&, Window&, App& app) { app.stop_propagation(); };
    Div root = div()
                   .id("guide-panel")
                   .relative_()
                   .size_full()
                   .flex_1()
                   .min_h_0()
                   .flex_col()
                   .bg(with_alpha(ink.background, 0.94f))
                   .border_l(px(1))
                   .border_color(Rgba{1, 1, 1, 0.07f})
                   .text_color(solid(ink.text))
                   .text_size(px(14.5f))
                   .line_height(px(23))
                   // Presses stop here, so the game beneath never sees them. Releases go on: the
                   // framework's clicks follow the release listeners, and the game only lets go
                   // of what a press of its own held.
                   .on_mouse_down(MouseButton::Left, stop_left);

    // Header.
    std::string title = game ? game->context.short_title() : "Guide";
    // The 40 px header holds the game's short title (or Guide), which toggles the chat history,
    // then a spacer, new chat, and close. Close only emits Close for the main window.
    Div header =
        div()
            .flex_row()
            .h(px(40))
            .flex_none()
            .items_center()
            .gap(px(4))
            .pl(px(12))
            .pr(px(8))
            .child(with_probe(div()
                                  .id("guide-title")
                                  .flex_row()
                                  .items_center()
                                  .gap(px(4))
                                  .p_y(px(4))
                                  .px_(px(8))
                                  .rounded(px(8))
                                  .min_w_0()
                                  .cursor_pointer()
                                  .hover(style().bg(solid(ink.wash)))
                                  .text_size(px(13.5f))
                                  .font_weight(600)
                                  .child(div().min_w_0().whitespace_nowrap().text_ellipsis().child(title))
                                  .child(icon_of("icons/alt-arrow-down.svg", solid(ink.secondary), 12))
                                  .on_click(cx.listener([](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                      p.toggle_history(cx);
                                  })),
                              "button:history"))
            .child(div().flex_1())
            .child(with_probe(render::icon_button("guide-new",
                                                  AnyElement(icon_of("icons/pen-new-square.svg", solid(ink.secondary), 16)),
                                                  ink)
                                  .on_click(cx.listener([](GuidePanel& p, const ClickEvent&, Window& w, Cx& cx) {
                                      p.new_chat(&w, cx);
                                  })),
                              "button:new-chat"))
            .child(with_probe(render::icon_button("guide-close",
                                                  AnyElement(icon_of("icons/add.svg", solid(ink.secondary), 16)
                                                                 .with_transformation(float(M_PI / 4))),
                                                  ink)
                                  .on_click(cx.listener([](GuidePanel&, const ClickEvent&, Window&, Cx& cx) {
                                      cx.emit(GuideEvent::close());
                                  })),
                              "button:close-guide"));
    root = std::move(root).child(std::move(header));

    // Body.
    // The body's one child fills it: a column whose child grows.
    Div body = div().flex_1().min_h_0().relative_().flex_col();
    // When not connected, the body shows an explanation and one button. The status message under
    // it appears in the alert ink for a failed status and in the secondary ink while connecting.
    if (!connected) {
        Div view = filling()
                       .justify_center()
                       .gap(px(14))
                       .px_(px(28))
                       .child(div()
                                  .text_size(px(17))
                                  .line_height(px(25))
                                  .font_weight(600)
                                  .child("Ask about the game you're playing"))
                       .child(div().text_color(solid(ink.secondary)).child(
                           "Guide answers questions about the game you're playing, with sources from the wikis "
                           "players trust."));
        const bool connecting = status.kind == openrouter::Status::Kind::Connecting;
        auto shown = openrouter::describe(status, openrouter::Place::Guide);
        if (status.kind == openrouter::Status::Kind::Failed)
            view = std::move(view).child(div().text_color(solid(ink.alert)).child(shown.text));
        else if (connecting)
            view = std::move(view).child(div().text_color(solid(ink.secondary)).child(shown.text));
        // Connecting offers Cancel, Failed offers Try Again, and any other status Connect
        // OpenRouter. Cancel takes the washed look; the others take the light fill with black
        // text.
        const char* label = connecting ? "Cancel"
                            : status.kind == openrouter::Status::Kind::Failed ? "Try Again"
                                                                              : "Connect OpenRouter";
        Div button = div()
                         .id("guide-connect")
                         .h(px(36))
                         .px_(px(18))
                         .rounded(px(18))
                         .flex_row()
                         .items_center()
                         .justify_center()
                         .cursor_pointer()
                         .text_size(px(14))
                         .font_weight(600)
                         .bg(connecting ? solid(ink.wash) : LIGHT)
                         .text_color(connecting ? solid(ink.text) : BLACK)
                         .child(label)
                         .on_click(cx.listener([connecting](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                             // The connecting flag is the one seen at this draw, so a click
                             // cancels or connects according to the button that was shown.
                             p.connect_button(connecting, cx);
                         }));
        view = std::move(view)
                   .child(div().flex_row().child(with_probe(std::move(button), "button:connect")))
                   .child(div()
                              .text_size(px(12))
                              .line_height(px(17))
                              .text_color(solid(ink.muted))
                              .child("Your questions, and any screenshots you add, go to OpenRouter."));
        body = std::move(body).child(std::move(view));
    } else if (!chat.turns.empty()) {
        // The list builds rows lazily by index, reaching the panel through its weak handle. When
        // the panel cannot be reached, an empty div stands in for the row.
        auto weak = cx.weak_entity();
        Div transcript =
            filling()
                .relative_()
                .child(uifw::list(list,
                                  [weak](size_t ix, Window& w, App& app) -> AnyElement {
                                      auto r = weak.update(app, [&](GuidePanel& p, Cx& cx) {
                                          return p.render_row(ix, w, cx);
                                      });
                                      return r ? std::move(*r) : AnyElement(div());
                                  })
                           .size_full()
                           .flex_1()
                           .min_h_0()
                           .pb(px(16)))
                .child(div()
                           .absolute()
                           .top(px(0))
                           .left(px(0))
                           .right(px(0))
                           .h(px(24))
                           .bg(linear_gradient(180, {with_alpha(ink.background, 0.94f), 0.0f},
                                               {with_alpha(ink.background, 0.0f), 1.0f})));
        // The jump-to-end button appears only while the list is not following the end.
        if (!follow_end)
            transcript = std::move(transcript)
                             .child(div()
                                        .absolute()
                                        .left(px(0))
                                        .right(px(0))
                                        .bottom(px(8))
                                        .flex_row()
                                        .justify_center()
                                        .child(div()
                                                   .id("guide-jump")
                                                   .size(px(32))
                                                   .rounded_full()
                                                   .flex_row()
                                                   .items_center()
                                                   .justify_center()
                                                   .bg(solid(ink.background))
                                                   .border(px(1))
                                                   .border_color(solid(ink.hairline))
                                                   .cursor_pointer()
                                                   .child(icon_of("icons/arrow-down.svg", solid(ink.text), 16))
                                                   .on_click(cx.listener(
                                                       [](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                                           p.jump_to_end(cx);
                                                       }))));
        body = std::move(body).child(std::move(transcript));
    } else {
        // With no turns yet, the body shows the prompt and, when a game is set, its starter chips.
        Div empty = filling()
                        .items_center()
                        .justify_center()
                        .gap(px(16))
                        .px_(px(20))
                        .child(div()
                                   .text_size(px(19))
                                   .line_height(px(26))
                                   .font_weight(600)
                                   .child("What are you stuck on?"));
        // Without a game there is nothing to ask about: the chips are left out.
        if (game) {
            Div chips = div().flex_row().flex_wrap().justify_center().gap(px(8));
            auto questions = starters(*game);
            for (size_t i = 0; i < questions.size(); ++i) {
                // The question is copied per chip so each listener keeps its own. A click emits
                // AskWithScreenshot carrying it, for the main window to act on.
                std::string q = questions[i];
                chips = std::move(chips).child(with_probe(
                    div()
                        .id("guide-starter", (long long)i)
                        .p_y(px(6))
                        .px_(px(12))
                        .rounded(px(16))
                        .border(px(1))
                        .border_color(solid(ink.hairline))
                        .cursor_pointer()
                        .hover(style().bg(solid(ink.wash)))
                        .text_size(px(13.5f))
                        .line_height(px(19))
                        .text_color(solid(ink.secondary))
                        .child(q)
                        .on_click(cx.listener([q](GuidePanel&, const ClickEvent&, Window&, Cx& cx) {
                            cx.emit(GuideEvent::ask_with_screenshot(q));
                        })),
                    fmt::format("chip:starter.{}", i)));
            }
            empty = std::move(empty).child(std::move(chips));
        }
        body = std::move(body).child(std::move(empty));
    }
    root = std::move(root).child(std::move(body));

    // Question area.
    if (connected) {
        // The question area is drawn only when connected: the pending shots, the composer, and the
        // row of controls.
        Div box = div()
                      .flex_col()
                      .p(px(8))
                      .gap(px(6))
                      .rounded(px(24))
                      .bg(solid(ink.wash))
                      .border(px(1))
                      .border_color(solid(ink.hairline))
                      .shadow({BoxShadow{Rgba{0, 0, 0, 0.25f}, Point{0, 4}, 16, 0}});
        if (!shots.empty()) {
            Div strip = div().flex_row().gap(px(8)).pt(px(6)).pl(px(6)).pr(px(6));
            for (size_t i = 0; i < shots.size(); ++i) {
                const Shot& s = shots[i];
                // A shot taken under 900 ms ago, or stamped later than now, gets the accent border
                // instead of the hairline.
                const bool fresh = now < s.taken || now - s.taken < 900ms;
                // The image handle is copied into the listener, so enlarging shows this shot even
                // if the pending shots change before the click.
                uifw::Image image = s.image;
                Div thumb = render::thumbnail("guide-shot", (long long)i, ink)
                                .child(img(image).object_fit(ObjectFit::Contain).size_full())
                                .on_click(cx.listener([image](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                    p.enlarge(Enlarged{Enlarged::Shot{image}}, cx);
                                }));
                if (fresh) thumb = std::move(thumb).border_color(solid(ink.accent));
                thumb = with_probe(std::move(thumb), fmt::format("thumb:shot.{}", i));
                // The remove badge captures the index at this draw, and remove_shot receives that
                // index.
                Div remove = div()
                                 .id("guide-shot-remove", (long long)i)
                                 .absolute()
                                 .top(px(-6))
                                 .right(px(-6))
                                 .size(px(18))
                                 .rounded_full()
                                 .bg(LIGHT)
                                 .flex_row()
                                 .items_center()
                                 .justify_center()
                                 .cursor_pointer()
                                 .child(icon_of("icons/add.svg", BLACK, 11).with_transformation(float(M_PI / 4)))
                                 .on_click(cx.listener([i](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                     p.remove_shot(i, cx);
                                 }));
                strip = std::move(strip).child(div().relative_().child(std::move(thumb)).child(std::move(remove)));
            }
            box = std::move(box).child(std::move(strip));
        }
        box = std::move(box).child(div().px_(px(8)).pt(px(4)).child(view(composer)));
        // At SHOT_LIMIT shots the screenshot button turns muted and loses its pointer, hover and
        // click. Only the tooltip remains, and it states the limit.
        const bool full = shots.size() >= SHOT_LIMIT;
        Div shot_button = div()
                              .id("guide-screenshot")
                              .h(px(32))
                              .px_(px(10))
                              .flex_row()
                              .items_center()
                              .gap(px(6))
                              .rounded(px(16))
                              .text_size(px(13.5f))
                              .text_color(full ? solid(ink.muted) : solid(ink.accent))
                              .child(icon_of("icons/camera.svg", full ? solid(ink.muted) : solid(ink.accent), 16))
                              .child("Screenshot")
                              .tooltip([full](Window&, App&) {
                                  return render::Tip::element(render::screenshot_tip(full));
                              });
        if (!full)
            shot_button = std::move(shot_button)
                              .cursor_pointer()
                              .hover(style().bg(solid(ink.wash)))
                              .on_click(cx.listener([](GuidePanel&, const ClickEvent&, Window&, Cx& cx) {
                                  cx.emit(GuideEvent::screenshot());
                              }));
        // The send button's listener chooses stop or send from p.live at click time. Its look
        // comes from this draw: a stop square while answering, an active arrow when there is text
        // or a shot, otherwise a dim arrow without a pointer.
        const bool answering = live.has_value();
        // Reads the composer's buffer directly, so text made only of spaces still counts as text
        // for the button's look.
        const bool has_text = !composer.read(cx.app()).buffer.text.empty();
        Div send_button = div()
                              .id("guide-send")
                              .size(px(32))
                              .rounded_full()
                              .flex_row()
                              .items_center()
                              .justify_center()
                              .on_click(cx.listener([](GuidePanel& p, const ClickEvent&, Window& w, Cx& cx) {
                                  if (p.live)
                                      p.stop_answer(cx);
                                  else
                                      p.send(std::nullopt, &w, cx);
                              }));
        if (answering) {
            send_button = std::move(send_button)
                              .bg(LIGHT)
                              .cursor_pointer()
                              .child(div().size(px(11)).rounded(px(2.5f)).bg(BLACK));
        } else if (has_text || !shots.empty()) {
            send_button = std::move(send_button).bg(LIGHT).cursor_pointer().child(icon_of("icons/arrow-up.svg", BLACK, 17));
        } else {
            send_button = std::move(send_button)
                              .bg(Rgba{1, 1, 1, 1})
                              .child(icon_of("icons/arrow-up.svg", Rgba{0, 0, 0, 0.45f}, 17));
        }
        // The probe name follows the look: stop while answering, send otherwise.
        send_button = with_probe(std::move(send_button), answering ? "button:stop" : "button:send");
        Div controls =
            div()
                .flex_row()
                .items_center()
                .child(with_probe(render::icon_button("guide-add-picture",
                                                      AnyElement(icon_of("icons/add.svg", solid(ink.secondary), 16)), ink)
                                      .size(px(32))
                                      .rounded_full()
                                      .on_click(cx.listener([](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                          p.add_picture(cx);
                                      })),
                                  "button:add-picture"))
                .child(with_probe(std::move(shot_button), "button:screenshot"))
                .child(div().flex_1())
                .child(std::move(send_button));
        box = std::move(box).child(std::move(controls));
        root = std::move(root).child(div()
                                         .flex_col()
                                         .flex_none()
                                         .pt(px(4))
                                         .px_(px(12))
                                         .pb(px(8))
                                         .gap(px(6))
                                         .child(std::move(box))
                                         .child(div()
                                                    .text_size(px(11))
                                                    .line_height(px(14))
                                                    .text_color(solid(ink.muted))
                                                    .text_center()
                                                    .child("Guide can make mistakes. Answers cite fan wikis.")));
    }

    // History overlay.
    if (history) {
        // The history card sits 40 px down, below the header, over a transparent scrim covering
        // the whole panel. It takes at most 60% of the panel's height and scrolls beyond that.
        Div card = div()
                       .id("guide-history")
                       .absolute()
                       .top(px(40))
                       .left(px(10))
                       .right(px(10))
                       .max_h(relative(0.6f))
                       .overflow_y_scroll()
                       .flex_col()
                       .p(px(6))
                       .rounded(px(14))
                       .bg(with_alpha(ink.background, 0.98f))
                       .border(px(1))
                       .border_color(solid(ink.hairline))
                       .shadow({BoxShadow{Rgba{0, 0, 0, 0.4f}, Point{0, 8}, 24, 0}});
        // An empty history shows a note instead of rows.
        if (history->empty()) card = std::move(card).child(div().text_size(px(13.5f)).text_color(solid(ink.secondary)).child("No earlier chats"));
        for (const auto& s : *history) {
            std::string id = s.id;
            // The open chat's row is drawn washed.
            const bool current = s.id == chat.id;
            Div row = div()
                          .id(fmt::format("guide-chat-{}", s.id))
                          .flex_row()
                          .items_center()
                          .p_y(px(6))
                          .px_(px(10))
                          .gap(px(8))
                          .rounded(px(8))
                          .cursor_pointer()
                          .hover(style().bg(solid(ink.wash)))
                          .child(div()
                                     .flex_col()
                                     .flex_1()
                                     .min_w_0()
                                     .child(div().text_size(px(13.5f)).whitespace_nowrap().text_ellipsis().child(s.title))
                                     .child(div()
                                                .text_size(px(11.5f))
                                                .text_color(solid(ink.muted))
                                                .child(render::date_text(s.started))))
                          .child(div()
                                     .id(fmt::format("guide-delete-{}", s.id))
                                     .size(px(28))
                                     .flex_none()
                                     .flex_row()
                                     .items_center()
                                     .justify_center()
                                     .rounded(px(8))
                                     .cursor_pointer()
                                     .hover(style().bg(solid(ink.wash)))
                                     .child(icon_of("icons/trash-bin-minimalistic.svg", solid(ink.secondary), 16))
                                     .on_click(cx.listener([id](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                         // Stops the click here so the row's own listener does not
                                         // also open the chat being deleted.
                                         cx.stop_propagation();
                                         p.delete_chat(id, cx);
                                     })))
                          .on_click(cx.listener([id](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                              p.open_chat(id, cx);
                          }));
            if (current) row = std::move(row).bg(solid(ink.wash));
            card = std::move(card).child(std::move(row));
        }
        card = with_probe(std::move(card), "menu:history");
        root = std::move(root).child(div()
                                         .absolute()
                                         .inset(px(0))
                                         .child(div()
                                                    .id("guide-history-scrim")
                                                    .absolute()
                                                    .inset(px(0))
                                                    .on_click(cx.listener([](GuidePanel& p, const ClickEvent&, Window&,
                                                                             Cx& cx) {
                                                        // Clicking the scrim, outside the card, closes the
                                                        // history.
                                                        p.history.reset();
                                                        cx.notify();
                                                    })))
                                         .child(std::move(card)));
    }

    // Sources sheet.
    if (sources && *sources < chat.turns.size()) {
        // The sheet draws only while its turn index lies inside the current chat, so an index left
        // over from another chat shows nothing.
        const auto& citations = chat.turns[*sources].answer.citations;
        // One close listener serves both the × button and the dark scrim.
        auto close = cx.listener([](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
            p.sources.reset();
            cx.notify();
        });
        Div sheet = div()
                        .id("guide-sheet")
                        .relative_()
                        .max_h(relative(0.72f))
                        .overflow_y_scroll()
                        .flex_col()
                        .rounded_tl(px(18))
                        .rounded_tr(px(18))
                        .bg(solid(ink.background))
                        .border_t(px(1))
                        .border_color(solid(ink.hairline))
                        .p(px(8))
                        .child(div()
                                   .flex_row()
                                   .items_center()
                                   .child(div().flex_1().font_weight(600).child("Sources"))
                                   .child(render::icon_button("guide-sheet-close",
                                                              AnyElement(icon_of("icons/add.svg", solid(ink.secondary), 16)
                                                                             .with_transformation(float(M_PI / 4))),
                                                              ink)
                                              .on_click(close)));
        // One row per citation: the site name, the title (the URL when the title is empty) and,
        // when present, a one-line excerpt.
        for (size_t k = 0; k < citations.size(); ++k) {
            const auto& c = citations[k];
            std::string url = c.url;
            Div row = div()
                          .id("guide-source", (long long)k)
                          .flex_col()
                          .p_y(px(10))
                          .px_(px(12))
                          .gap(px(2))
                          .rounded(px(10))
                          .cursor_pointer()
                          .hover(style().bg(solid(ink.wash)))
                          .child(div()
                                     .text_size(px(12))
                                     .line_height(px(16))
                                     .text_color(solid(ink.secondary))
                                     .child(emu_guide::sources::site_name(c.url)))
                          .child(div()
                                     .text_size(px(13.5f))
                                     .line_height(px(19))
                                     .font_weight(600)
                                     .child(c.title.empty() ? c.url : c.title));
            if (!c.excerpt.empty())
                row = std::move(row).child(div()
                                               .text_size(px(12.5f))
                                               .line_height(px(18))
                                               .text_color(solid(ink.muted))
                                               .whitespace_nowrap()
                                               .text_ellipsis()
                                               .child(c.excerpt));
            // The row opens its URL through kivrel::links without going through the panel, so this
            // listener is a plain closure.
            row = std::move(row).on_click([url](const ClickEvent&, Window&, App& app) {
                kivrel::links::open_web_url(app, url);
            });
            sheet = std::move(sheet).child(with_probe(std::move(row), fmt::format("chip:source.{}", k)));
        }
        sheet = with_probe(std::move(sheet), "sheet:sources");
        root = std::move(root).child(div()
                                         .absolute()
                                         .inset(px(0))
                                         .flex_col()
                                         .justify_end()
                                         .child(div()
                                                    .id("guide-sheet-scrim")
                                                    .absolute()
                                                    .inset(px(0))
                                                    .bg(Rgba{0, 0, 0, 0.35f})
                                                    .on_click(close))
                                         .child(std::move(sheet)));
    }

    // The enlarged picture.
    if (enlarged) {
        // The enlarged overlay closes on any click inside it.
        Div overlay = div()
                          .id("guide-enlarged")
                          .absolute()
                          .inset(px(0))
                          .flex_col()
                          .bg(Rgba{0, 0, 0, 0.85f})
                          .p(px(16))
                          .cursor_pointer()
                          .on_click(cx.listener([](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                              p.enlarged.reset();
                              cx.notify();
                          }))
                          .child(div().flex_1().min_h_0().child(
                              img(enlarged->image()).object_fit(ObjectFit::Contain).size_full()));
        // Only the Picture variant gets a caption with its title; a Shot shows the image alone.
        if (const auto* pic = std::get_if<Enlarged::Picture>(&enlarged->what)) {
            Div caption = div()
                              .flex_row()
                              .items_center()
                              .justify_between()
                              .gap(px(8))
                              .pt(px(10))
                              .text_size(px(13))
                              .child(div()
                                         .min_w_0()
                                         .whitespace_nowrap()
                                         .text_ellipsis()
                                         .text_color(Rgba{1, 1, 1, 0.92f})
                                         .child(pic->title));
            // With a page, the caption adds a link reading "On" plus the wiki's name, or Open page
            // when that name is empty.
            if (!pic->page.empty()) {
                std::string page = pic->page;
                caption = std::move(caption).child(
                    div()
                        .id("guide-enlarged-page")
                        .flex_row()
                        .items_center()
                        .gap(px(4))
                        .p_y(px(3))
                        .px_(px(8))
                        .rounded(px(8))
                        .text_color(Rgba{1, 1, 1, 0.6f})
                        .hover(style().bg(Rgba{1, 1, 1, 0.1f}))
                        .child(pic->wiki.empty() ? std::string("Open page") : fmt::format("On {}", pic->wiki))
                        .child(icon_of("icons/global.svg", Rgba{1, 1, 1, 0.6f}, 13))
                        .on_click([page](const ClickEvent&, Window&, App& app) {
                            // The link stops the click, so opening the page does not also close
                            // the overlay.
                            app.stop_propagation();
                            kivrel::links::open_web_url(app, page);
                        }));
            }
            overlay = std::move(overlay).child(std::move(caption));
        }
        root = std::move(root).child(with_probe(std::move(overlay), "sheet:enlarged"));
    }
    root = with_probe(std::move(root), "panel:guide");
    return root;
}

// ---- Rows

AnyElement GuidePanel::render_row(size_t index, Window&, Cx& cx) {
    // Counts every row build, including those that come back empty.
    ++rows_built;
    // The list can ask for an index past the rows, or for a row whose turn is gone. Either one
    // draws as an empty div.
    if (index >= rows.size()) return AnyElement(div());
    const Row row = rows[index];
    const answer::Ink ink = answer::Ink::from(palette);
    const size_t t = row.turn;
    if (t >= chat.turns.size()) return AnyElement(div());
    switch (row.kind) {
        case Row::Kind::Question: {
            const conv::Turn& turn = chat.turns[t];
            std::vector<AnyElement> tiles;
            // Shots sent in this run come from sent_shots as loaded images that can be enlarged.
            // Otherwise, when a game is set, the shots saved with the turn are drawn from their
            // files in the store, with no click. Tile ids use t * 10 + k, which stay distinct
            // while a turn has fewer than ten shots.
            if (auto it = sent_shots.find(t); it != sent_shots.end()) {
                for (size_t k = 0; k < it->second.size(); ++k) {
                    uifw::Image image = it->second[k];
                    tiles.emplace_back(render::thumbnail("guide-sent", (long long)(t * 10 + k), ink)
                                           .child(img(image).object_fit(ObjectFit::Contain).size_full())
                                           .on_click(cx.listener([image](GuidePanel& p, const ClickEvent&, Window&,
                                                                         Cx& cx) {
                                               p.enlarge(Enlarged{Enlarged::Shot{image}}, cx);
                                           })));
                }
            } else if (game && !turn.shots.empty()) {
                for (size_t k = 0; k < turn.shots.size(); ++k)
                    tiles.emplace_back(render::thumbnail("guide-sent", (long long)(t * 10 + k), ink)
                                           .child(img(store.shot_path(game->key, chat.id, turn.shots[k]).string())
                                                      .object_fit(ObjectFit::Contain)
                                                      .size_full()));
            }
            // The first question sits 12 px from the top; later ones sit 22 px below the answer
            // before them.
            Div out = div().w_full().flex_col().items_end().gap(px(6)).pt(px(t == 0 ? 12 : 22)).pr(px(20)).pb(px(10)).pl(px(20));
            if (!tiles.empty()) {
                Div line = div().flex_row().gap(px(6));
                for (auto& tile : tiles) line = std::move(line).child(std::move(tile));
                out = std::move(out).child(std::move(line));
            }
            out = std::move(out).child(with_probe(div()
                                                      .max_w(relative(0.8f))
                                                      .pt(px(8))
                                                      .pr(px(14))
                                                      .pb(px(8))
                                                      .pl(px(14))
                                                      .rounded(px(18))
                                                      .bg(solid(ink.wash))
                                                      .child(turn.question),
                                                  fmt::format("pill:question.{}", t)));
            return AnyElement(std::move(out));
        }
        case Row::Kind::Activity: return activity(t, ink, cx);
        case Row::Kind::Block: {
            // A block row with an out-of-range turn or block index draws empty.
            if (t >= documents.size() || row.block >= documents[t].blocks.size()) return AnyElement(div());
            const md::Block& block = documents[t].blocks[row.block];
            // Every picture target in the block is passed to fetch_picture each time the row is
            // built.
            for (const auto& target : pictures::targets(block)) fetch_picture(target, cx);
            // A picture block draws empty when it has no pictures, or when every picture has a
            // target that failed. A picture without a target, or one still loading, keeps the
            // block drawn.
            if (block.kind == md::Block::Kind::Pictures) {
                bool all_failed = !block.pictures.empty();
                for (const auto& p : block.pictures) {
                    if (!p.target) {
                        all_failed = false;
                        break;
                    }
                    auto it = pictures.find(*p.target);
                    if (it == pictures.end() || !std::holds_alternative<pictures::Failed>(it->second)) {
                        all_failed = false;
                        break;
                    }
                }
                if (block.pictures.empty() || all_failed) return AnyElement(div());
            }
            // The draw context carries the row's turn as the message number, its block index, the
            // ink and the current time.
            answer::DrawContext dc;
            dc.now = cx.app().now();
            dc.message = t;
            dc.block = row.block;
            dc.ink = ink;
            answer::Fade fade;
            // Only the turn being revealed fades, using a copy of its marks. The fade lives on the
            // stack, and dc points at it for this call only.
            if (reveal && reveal->turn == t) {
                fade.marks = reveal->marks;
                fade.duration = reveal->fade;
                dc.fade = &fade;
            }
            // The Copied mark shows on this block only for a code copy of this very turn and
            // block.
            dc.copied = copied && copied->first.kind == CopyTarget::Kind::Code && copied->first.turn == t &&
                        copied->first.block == row.block;
            // A long paragraph or heading cut into several rows draws only its own part. A
            // continuation part gets no top padding, the first block 2 px, and later blocks 10 px.
            const std::vector<answer::Cut>* parts =
                t < cuts.size() && row.block < cuts[t].size() && !cuts[t][row.block].empty() ? &cuts[t][row.block] : nullptr;
            if (parts)
                return AnyElement(div()
                                      .pl(px(20))
                                      .pr(px(20))
                                      .pt(px(row.part > 0 ? 0 : row.block == 0 ? 2 : 10))
                                      .child(answer::block_part(block, *parts, row.part, dc)));
            // Otherwise the whole block is drawn with the panel's host, which picture cells and
            // code copies call back through.
            answer::Host h = host(cx);
            return AnyElement(div()
                                  .pl(px(20))
                                  .pr(px(20))
                                  .pt(px(row.block == 0 ? 2 : 10))
                                  .child(answer::draw_block(h, block, dc)));
        }
        case Row::Kind::Ending: return ending_row(t, ink, cx);
    }
    return AnyElement(div());
}

// The sites for the search label and the Searched line: the cited sites, or, when there are no
// citations and a game is set, the game's first two known sources.
std::vector<std::string> GuidePanel::searched_sites(const std::vector<emu_guide::chat::Citation>& citations) const {
    std::vector<std::string> out = render::distinct_sites(citations);
    if (out.empty() && game) {
        auto found = emu_guide::sources::sources_for(game->context);
        for (size_t i = 0; i < found.size() && i < 2; ++i) out.push_back(found[i].name);
    }
    return out;
}

AnyElement GuidePanel::activity(size_t t, const answer::Ink& ink, Cx& cx) {
    if (t >= chat.turns.size()) return AnyElement(div());
    const conv::Answer& a = chat.turns[t].answer;
    // Working means this turn is being streamed and no answer text has arrived yet.
    const bool working = live && live->turn == t && a.text.empty();
    AnyElement label = AnyElement(div());
    // Once thinking is done, the label reads "Thought for Ns" with an arrow showing whether the
    // details are open.
    if (!working) {
        const bool open = open_thoughts.contains(t);
        label = AnyElement(div()
                               .flex_row()
                               .items_center()
                               .gap(px(2))
                               .child(fmt::format("Thought for {}s", render::thought_seconds(a.thought_for)))
                               .child(icon_of(open ? "icons/alt-arrow-down.svg" : "icons/alt-arrow-right.svg",
                                              solid(ink.secondary), 12)));
    } else {
        // While working, the label shimmers on a repeating 3.4 s cycle, or stands still under
        // reduced motion. Sites are looked up only when searching.
        std::string text =
            render::working_label(live->searching, lookups, live->searching ? searched_sites(a.citations) : std::vector<std::string>{});
        if (!reduce_motion) {
            label = AnyElement(with_animation(div().text_color(solid(ink.secondary)), fmt::format("guide-shimmer-{}", t),
                                              Animation{std::chrono::milliseconds(3400), true, {}},
                                              [text, ink](Div d, float progress) {
                                                  return std::move(d).child(shimmer(text, ink, progress));
                                              }));
        } else {
            label = AnyElement(div().text_color(solid(ink.secondary)).child(text));
        }
    }
    Div line = div()
                   .id("guide-thought", (long long)t)
                   .text_size(px(13.5f))
                   .line_height(px(20))
                   .text_color(solid(ink.secondary))
                   .child(std::move(label))
                   .on_click(cx.listener([t, can = !working](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                       p.toggle_thought(t, can, cx);
                   }));
    if (!working) line = std::move(line).cursor_pointer();
    line = with_probe(std::move(line), fmt::format("line:thought.{}", t));
    Div out = div().flex_col().gap(px(6)).pr(px(20)).pb(px(6)).pl(px(20)).child(std::move(line));
    // Open details sit under a hairline. They hold a Searched line when the usage reports searches
    // or there are citations, and a Read line per citation that opens its URL. The thinking text
    // follows when there is any. Read ids use t * 100 + k.
    if (!working && open_thoughts.contains(t)) {
        auto activity_line = [&](const char* icon, std::string text) {
            return div()
                .flex_row()
                .gap(px(8))
                .text_size(px(13))
                .line_height(px(19))
                .text_color(solid(ink.secondary))
                .child(div().pt(px(2)).child(icon_of(icon, solid(ink.muted), 15)))
                .child(div().flex_1().min_w_0().child(std::move(text)));
        };
        Div folded = div().ml(px(4)).pl(px(12)).border_l(px(1)).border_color(solid(ink.hairline)).flex_col().gap(px(6));
        if ((a.usage && a.usage->searches != 0) || !a.citations.empty()) {
            std::string joined;
            for (const auto& s : searched_sites(a.citations)) joined += (joined.empty() ? "" : ", ") + s;
            folded = std::move(folded).child(activity_line("icons/magnifer.svg", fmt::format("Searched {}", joined)));
        }
        for (size_t k = 0; k < a.citations.size(); ++k) {
            const auto& c = a.citations[k];
            std::string url = c.url;
            folded = std::move(folded).child(
                activity_line("icons/document-text.svg", fmt::format("Read {} \u00b7 {}", c.title.empty() ? c.url : c.title,
                                                                     emu_guide::sources::site_name(c.url)))
                    .id("guide-read", (long long)(t * 100 + k))
                    .cursor_pointer()
                    .hover(style().text_color(solid(ink.text)))
                    .on_click([url](const ClickEvent&, Window&, App& app) { kivrel::links::open_web_url(app, url); }));
        }
        std::string thinking = render::thinking_text(a.thinking);
        if (!thinking.empty())
            folded = std::move(folded).child(
                div().text_size(px(13)).line_height(px(19)).text_color(solid(ink.muted)).child(thinking));
        out = std::move(out).child(std::move(folded));
    }
    return AnyElement(std::move(out));
}

// The row after an answer: Stopped shows a short note, and Failed shows the reason with Retry or
// Connect. Done and Streaming fall through to the action bar.
AnyElement GuidePanel::ending_row(size_t t, const answer::Ink& ink, Cx& cx) {
    if (t >= chat.turns.size()) return AnyElement(div());
    const conv::Answer& a = chat.turns[t].answer;
    const bool last = t + 1 == chat.turns.size();
    Div row = div().flex_col().gap(px(6)).pt(px(8)).pr(px(20)).pl(px(20));
    switch (a.ending.kind) {
        case conv::Ending::Kind::Stopped:
            return AnyElement(std::move(row).child(div().text_size(px(12)).text_color(solid(ink.muted)).child("Stopped")));
        case conv::Ending::Kind::Failed: {
            const std::string& why = a.ending.why;
            // A reason containing "connect again" gets a Connect button instead of Retry. Retry is
            // offered only on the last turn.
            const bool reconnect = why.find("connect again") != std::string::npos;
            Div chip = div()
                           .flex_row()
                           .items_center()
                           .gap(px(8))
                           .pt(px(6))
                           .pr(px(10))
                           .pb(px(6))
                           .pl(px(10))
                           .rounded(px(10))
                           .bg(with_alpha(ink.alert, 0.12f))
                           .text_size(px(13.5f))
                           .line_height(px(19))
                           .text_color(solid(ink.alert))
                           .child(div().flex_1().min_w_0().child(why));
            if (last && !reconnect)
                chip = std::move(chip).child(with_probe(render::text_button("guide-retry", "Retry", ink)
                                                            .on_click(cx.listener([t](GuidePanel& p, const ClickEvent&,
                                                                                      Window& w, Cx& cx) {
                                                                p.ask_again(t, &w, cx);
                                                            })),
                                                        "button:retry"));
            if (reconnect)
                chip = std::move(chip).child(render::text_button("guide-reconnect", "Connect", ink)
                                                 .on_click(cx.listener([](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                                     p.connect(cx);
                                                 })));
            chip = with_probe(std::move(chip), fmt::format("chip:error.{}", t));
            return AnyElement(std::move(row).child(std::move(chip)));
        }
        case conv::Ending::Kind::Done:
        case conv::Ending::Kind::Streaming: break;
    }
    // The copy icon becomes a check while the Copied mark points at this answer.
    const bool is_copied =
        copied && copied->first.kind == CopyTarget::Kind::Answer && copied->first.turn == t;
    const std::string group = fmt::format("guide-ending-{}", t);
    Div bar = div()
                  .flex_row()
                  .items_center()
                  .gap(px(2))
                  .ml(px(-6))
                  .group(group)
                  .child(render::icon_action("guide-copy", (long long)t,
                                             is_copied ? "icons/check-circle.svg" : "icons/copy.svg", ink)
                             .on_click(cx.listener([t](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                 // read at the click: a long answer is not copied into every frame
                                 if (t < p.chat.turns.size())
                                     p.copy(p.chat.turns[t].answer.text, CopyTarget{CopyTarget::Kind::Answer, t, 0}, cx);
                             })));
    // Ask again appears only on the last turn.
    if (last)
        bar = std::move(bar).child(render::icon_action("guide-again", (long long)t, "icons/refresh.svg", ink)
                                       .on_click(cx.listener([t](GuidePanel& p, const ClickEvent&, Window& w, Cx& cx) {
                                           p.ask_again(t, &w, cx);
                                       })));
    // Up to three distinct site badges, each after the first overlapping the one before by 5 px,
    // followed by the word Sources.
    if (!a.citations.empty()) {
        auto names = render::distinct_sites(a.citations);
        if (names.size() > 3) names.resize(3);
        Div badges = div().flex_row();
        for (size_t i = 0; i < names.size(); ++i) {
            Div badge = div()
                            .size(px(16))
                            .rounded_full()
                            .border(px(1))
                            .border_color(solid(ink.background))
                            .bg(solid(ink.accent))
                            .flex_row()
                            .items_center()
                            .justify_center()
                            .text_size(px(9))
                            .line_height(px(10))
                            .font_weight(700)
                            .text_color(solid(ink.background))
                            .child(render::badge_text(names[i]));
            if (i > 0) badge = std::move(badge).ml(px(-5));
            badges = std::move(badges).child(std::move(badge));
        }
        bar = std::move(bar).child(with_probe(div()
                                                  .id("guide-sources", (long long)t)
                                                  .ml(px(4))
                                                  .h(px(28))
                                                  .pl(px(8))
                                                  .pr(px(8))
                                                  .flex_row()
                                                  .items_center()
                                                  .gap(px(6))
                                                  .rounded(px(14))
                                                  .cursor_pointer()
                                                  .hover(style().bg(solid(ink.wash)))
                                                  .child(std::move(badges))
                                                  .child(div().text_size(px(13)).text_color(solid(ink.secondary)).child("Sources"))
                                                  .on_click(cx.listener([t](GuidePanel& p, const ClickEvent&, Window&, Cx& cx) {
                                                      // Clicking Sources sets the sheet's turn; render
                                                      // draws the sheet while that index fits the chat.
                                                      p.sources = t;
                                                      cx.notify();
                                                  })),
                                              fmt::format("button:sources.{}", t)));
    }
    // The thought time and cost stay invisible until the pointer is over this ending's group.
    bar = std::move(bar).child(div()
                                   .ml(px(6))
                                   .text_size(px(12))
                                   .text_color(solid(ink.muted))
                                   .opacity(0)
                                   .group_hover(group, style().opacity(1))
                                   .child(render::meta_text(a)));
    return AnyElement(std::move(row).child(std::move(bar)));
}

// ---- Clicks

void GuidePanel::new_chat(Window* window, Cx& cx) {
    // The live answer is stopped before the new chat is loaded.
    stop_answer(cx);
    load_chat(conv::Chat::new_chat(), cx);
    if (window) focus_composer(*window, cx);
}

// Opening needs a game and a readable chat file; otherwise nothing changes.
void GuidePanel::open_chat(const std::string& id, Cx& cx) {
    if (!game) return;
    auto read = conv::read_chat(store.chat_file(game->key, id));
    if (!read) return;
    // Computed before stop_answer runs, from the live answer as it was at the click.
    const bool answering_this = live && read->id == chat.id;
    stop_answer(cx);
    // The file of the chat being answered is older than the answer just finished: keep the
    // chat in memory rather than reopen (and later save over the answer with) its stale file.
    if (answering_this) {
        // Reloads the chat held in memory, with the answer just stopped, instead of its file.
        load_chat(chat, cx);
        return;
    }
    load_chat(std::move(*read), cx);
}

// When the open chat is deleted, it is first replaced by a new one.
void GuidePanel::delete_chat(const std::string& id, Cx& cx) {
    if (!game) return;
    if (id == chat.id) {
        stop_answer(cx);
        load_chat(conv::Chat::new_chat(), cx);
    }
    {
        // The chat is marked deleted and its files removed under the same lock, so any save that
        // takes this lock sees both changes together. The result of delete_chat is discarded.
        std::lock_guard lock(deleted->lock);
        deleted->chats.insert({game->key, id});
        (void)store.delete_chat(game->key, id);
    }
    // The history is listed again so the deleted row disappears; this also leaves the history
    // open.
    history = store.list(game->key);
    cx.notify();
}

// Closes an open history, and opens one only when a game is set, listing its chats. Without a game
// the click only redraws.
void GuidePanel::toggle_history(Cx& cx) {
    if (history)
        history.reset();
    else if (game)
        history = store.list(game->key);
    cx.notify();
}

void GuidePanel::toggle_thought(size_t turn, bool can_fold, Cx& cx) {
    if (!can_fold) return;
    // erase returns 0 when the turn was not open, and then the turn is inserted, so each call
    // toggles.
    if (!open_thoughts.erase(turn)) open_thoughts.insert(turn);
    // The activity row is passed as the hint of what changed.
    after_change(Row::activity(turn), cx);
}

void GuidePanel::jump_to_end(Cx& cx) {
    follow_end = true;
    // Scrolls to the index just past the last item, capped at the list's item count when the rows
    // have outgrown it.
    list.scroll_to({std::min(rows.size(), list.item_count()), 0});
    cx.notify();
}

void GuidePanel::connect_button(bool connecting, Cx& cx) {
    // While connecting, the button cancels a sign-in still in progress; otherwise it connects.
    if (connecting) {
        openrouter.update(cx.app(), [](openrouter::OpenRouter& o, openrouter::OpenRouter::Cx& ocx) {
            if (o.signing_in()) o.cancel(ocx);
        });
        return;
    }
    connect(cx);
}

}  // namespace kivrel::guide
