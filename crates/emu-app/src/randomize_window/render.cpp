// Drawing the Randomize window: title bar, the Game, What Changes and Start sections, and the
// footer with the status line, buttons and key hints; or the empty screen.
#include <cmath>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "emu_os/process.hpp"
#include "icons/icons.hpp"
#include "probe/probe.hpp"
#include "randomize_window/randomize_window.hpp"
#include "theme/theme.hpp"
#include "ui/ui.hpp"

namespace kivrel::randomize_window {

using namespace uifw;

namespace {

constexpr uint32_t LINE = 0xE4E4E7;
constexpr uint32_t FIELD = 0xF4F4F5;

// Packs the 24-bit theme ink colour into the top three bytes and the alpha into the low byte. So
// ink_alpha(20) is ink at 20/255, about 8% opacity, and ink_alpha(15) is a little lighter; these
// give the chosen-row and hover tints.
Rgba ink_alpha(uint8_t a) { return rgba((kivrel::theme::INK << 8) | a); }

// When kivrel::probe::bordered_part returns an element for the name, that element is added as a
// child with the given border width. When it returns none, the element comes back unchanged, so
// any element can be wrapped without a check at the call site.
template <class D>
D part(D d, std::string name, float border = 0) {
    if (auto p = kivrel::probe::bordered_part(std::move(name), border)) d = std::move(d).child(std::move(*p));
    return d;
}

Div heading(const std::string& text) {
    return part(div().text_size(rems(0.75f)).text_color(rgb(kivrel::theme::MUTED)).child(text),
                fmt::format("heading:{}", text));
}

// Builds a filled accent button with a fixed height of 32 px. With an icon, the left padding drops
// from 16 to 12 px so the 14 px white icon and the 6 px gap balance the text. Callers add the
// pointer, hover and click handler themselves.
Div accent_button(const char* id, const std::string& text, const char* icon_path) {
    Div b = div()
                .id(id)
                .h(px(32))
                .flex_none()
                .flex_row()
                .items_center()
                .gap(px(6))
                .pr(px(16))
                .pl(px(icon_path ? 12 : 16))
                .rounded(rems(0.5f))
                .bg(rgb(kivrel::theme::ACCENT))
                .text_color(white())
                .text_size(rems(0.875f))
                .font_weight(600);
    if (icon_path) b = std::move(b).child(div().flex_none().child(kivrel::icons::icon(icon_path, 0xFFFFFF, 14)));
    return part(std::move(b).child(text), fmt::format("button:{}", id));
}

}  // namespace

// The whole tree is rebuilt from the fields on each render. candidates, chosen, changes, copy_save
// and state decide what is shown and which parts take clicks. Each click only calls a method such
// as choose_game or randomize, and that method changes the fields.
AnyElement RandomizeWindow::render(Window&, Cx& cx) {
    using kivrel::theme::INK;
    using kivrel::theme::MUTED;
    Div root = div()
                   .size_full()
                   .flex_col()
                   .bg(white())
                   .text_color(rgb(INK))
                   .text_size(px(14))
                   .key_context("Randomize")
                   .track_focus(focus)
                   .on_key_down(cx.listener([](RandomizeWindow& self, const KeyDownEvent& e, Window& w, Cx& cx) {
                       self.key_down(e, w, cx);
                   }))
                   .on_action<kivrel::actions::CloseGame>(cx.listener(
                       [](RandomizeWindow& self, const kivrel::actions::CloseGame&, Window&, Cx& cx) { self.close(cx); }));
    // The probe's begin and end children bracket everything else in root, so the title bar, the
    // sections and the footer all land between them.
    if (auto b = kivrel::probe::begin()) root = std::move(root).child(std::move(*b));
    root = std::move(root).child(part(div().h(px(40)).flex_none().flex_row().items_center().justify_center()
                                          .text_color(rgb(MUTED)).child("Randomize"),
                                      "header.title"));

    // The empty screen appears only once reading has ended. While the candidates are still being
    // read, the normal layout stays up with an empty list.
    if (state.kind != State::Kind::Reading && candidates.empty()) {
        root = std::move(root).child(
            div().flex_1().flex_col().items_center().justify_center().gap(rems(0.5f)).p_x(px(16)).text_center()
                .child(div().child("No Pokémon game to randomize"))
                .child(part(div().flex_col().items_center().text_size(rems(0.875f)).text_color(rgb(MUTED))
                                .child(div().child("Add your own copy of a Pokémon game, from Red"))
                                .child(div().child("to White 2, to the library, then come back.")),
                            "no-games")));
    } else {
        // Busy covers Reading, Installing and Randomizing. While busy, rows lose their hover and
        // pointer, and the main button is dimmed and has no handler.
        const bool busy = state.busy();
        // The list is capped at 154 px and scrolls. Its position is kept in scroll, so it survives
        // from one render to the next.
        Div games = div().id("games").flex_none().max_h(px(154)).overflow_y_scroll().track_scroll(scroll).flex_col()
                        .p(px(4)).rounded(px(10)).bg(rgb(FIELD)).border(px(1)).border_color(rgb(LINE));
        for (size_t i = 0; i < candidates.size(); ++i) {
            const Candidate& c = candidates[i];
            const bool is_chosen = i == chosen;
            Div row = div().id(fmt::format("game:{}", i)).h(px(36)).flex_none().flex_row().items_center()
                          .gap(rems(0.75f)).p_x(px(10)).rounded(px(5));
            // The chosen row gets a tint and no hover. Other rows get a hover and a pointer only
            // when idle. The click listener below is attached to every row either way.
            if (is_chosen) row = std::move(row).bg(ink_alpha(20));
            else if (!busy) row = std::move(row).cursor_pointer().hover(style().bg(ink_alpha(15)));
            row = std::move(row).on_click(cx.listener(
                [i](RandomizeWindow& self, const ClickEvent&, Window&, Cx& cx) { self.choose_game(i, cx); }));
            // The marker is an 8 px ring, filled with ink only on the chosen row.
            Div marker = div().w(px(8)).h(px(8)).flex_none().rounded_full().border(px(1))
                             .border_color(rgb(is_chosen ? INK : MUTED));
            if (is_chosen) marker = std::move(marker).bg(rgb(INK));
            row = std::move(row)
                      .child(std::move(marker))
                      .child(div().flex_1().min_w_0().whitespace_nowrap().text_ellipsis().overflow_hidden()
                                 .text_color(rgb(is_chosen ? INK : MUTED)).child(c.title))
                      .child(div().flex_none().text_size(rems(0.75f)).text_color(rgb(MUTED))
                                 .child(kivrel::randomizer::row_detail(c)));
            games = std::move(games).child(part(std::move(row), fmt::format("game:{}", i)));
        }

        std::vector<AnyElement> pills;
        // change_choices sets both the pills and their order, and each pill's id is its index. A
        // pill is shown selected when it equals changes: presets match on the preset alone, while
        // two pasted choices match only when their text is the same.
        auto offered = change_choices();
        for (size_t i = 0; i < offered.size(); ++i) {
            Changes choice = offered[i];
            const char* text = choice.preset ? label(*choice.preset) : "Pasted";
            pills.emplace_back(kivrel::ui::choice("changes", static_cast<long long>(i), text, choice == changes)
                                   .on_click(cx.listener([choice](RandomizeWindow& self, const ClickEvent&, Window&, Cx& cx) {
                                       self.choose_changes(choice, cx);
                                   })));
        }
        // A preset shows its fixed description. A pasted choice shows pasted_description of its
        // own text.
        std::string described = changes.preset ? description(*changes.preset) : pasted_description(changes.pasted);

        // Copy My Save shows as chosen only when copy_save is set and the chosen game has a save.
        // Moving to a game without a save therefore shows New Game chosen, while copy_save keeps
        // its value.
        const bool copying = copy_save && has_save();
        std::vector<AnyElement> starts;
        starts.emplace_back(kivrel::ui::choice("start", 0, "New Game", !copying)
                                .on_click(cx.listener([](RandomizeWindow& self, const ClickEvent&, Window&, Cx& cx) {
                                    self.choose_start(false, cx);
                                })));
        Div copy = kivrel::ui::choice("start", 1, "Copy My Save", copying);
        // Without a save, the option gets no click handler and is drawn at 40% opacity with an
        // arrow cursor.
        if (has_save())
            copy = std::move(copy).on_click(cx.listener(
                [](RandomizeWindow& self, const ClickEvent&, Window&, Cx& cx) { self.choose_start(true, cx); }));
        else copy = std::move(copy).opacity(0.4f).cursor(Cursor::Arrow);
        starts.emplace_back(std::move(copy));

        Div body = div().flex_1().min_h_0().flex_col().gap(rems(0.5f)).p_x(px(16))
                       .child(heading("Game"))
                       .child(part(std::move(games), "games", 1))
                       .child(div().h(px(12)))
                       .child(heading("What Changes"))
                       .child(div().flex_col().gap(rems(0.5f))
                                  .child(kivrel::ui::track("changes", std::move(pills)))
                                  .child(part(div().text_size(rems(0.875f)).text_color(rgb(MUTED)).child(described),
                                              "description")))
                       .child(div().h(px(12)))
                       .child(heading("Start"))
                       .child(kivrel::ui::track("start", std::move(starts)));

        // status() gives the text and whether to draw it in ink rather than muted. The line is
        // clamped to two lines, with an ellipsis beyond that.
        auto [status_text, in_ink] = status();
        Div status_line = div().id("status").flex_1().min_w_0().min_h(px(45)).flex_col().justify_center()
                              .text_size(rems(0.875f)).text_color(rgb(in_ink ? INK : MUTED)).line_clamp(2)
                              .text_ellipsis().overflow_hidden().child(status_text);
        status_line = part(std::move(status_line), "status");
        // While busy, the status line pulses over 1100 ms with opacity 0.45 + 0.55 × (1 − |2t −
        // 1|). So t = 0 gives 0.45, t = 0.5 gives 1.0 and t = 1 gives 0.45 again.
        AnyElement status_el = busy ? AnyElement(with_animation(std::move(status_line), "working",
                                                                Animation{std::chrono::milliseconds(1100), true, nullptr},
                                                                [](Div d, float t) {
                                                                    return std::move(d).opacity(
                                                                        0.45f + 0.55f * (1 - std::fabs(2 * t - 1)));
                                                                }))
                                    : AnyElement(std::move(status_line));

        Div buttons = div().flex_none().flex_row().items_center().gap(rems(0.5f));
        // After a finished run, only Spoiler Log (when state.log is set) and Play are offered. In
        // every other state the main button comes back instead.
        if (state.kind == State::Kind::Done) {
            if (state.log) {
                // The path is copied into the lambda, so a click opens the log named at render
                // time. The result of opening the editor is discarded.
                fs::path log = *state.log;
                buttons = std::move(buttons).child(part(
                    div().id("log").h(px(32)).flex_none().flex_row().items_center().p_x(px(14)).rounded(rems(0.5f))
                        .text_size(rems(0.875f)).text_color(rgb(INK)).border(px(1)).border_color(rgb(LINE))
                        .cursor_pointer().hover(style().bg(ink_alpha(15))).child("Spoiler Log")
                        .on_click(cx.listener([log](RandomizeWindow&, const ClickEvent&, Window&, Cx&) {
                            (void)emu_os::process::open_in_text_editor(log);
                        })),
                    "button:log", 1));
            }
            buttons = std::move(buttons).child(accent_button("play", "Play", "icons/play.svg")
                                                   .cursor_pointer().hover(style().opacity(0.9f))
                                                   .on_click(cx.listener([](RandomizeWindow& self, const ClickEvent&,
                                                                            Window&, Cx& cx) { self.play(cx); })));
        } else {
            auto* c = chosen_candidate();
            // A chosen candidate that already carries a seed shows New Seed. With no candidate, or
            // no seed, the button shows Randomize.
            Div main = accent_button("randomize", c && c->seed ? "New Seed" : "Randomize", nullptr);
            // The button takes clicks only when nothing is in progress and at least one game is
            // listed.
            if (!busy && !candidates.empty())
                main = std::move(main).cursor_pointer().hover(style().opacity(0.9f)).on_click(cx.listener(
                    [](RandomizeWindow& self, const ClickEvent&, Window&, Cx& cx) { self.randomize(cx); }));
            else main = std::move(main).opacity(0.4f);
            buttons = std::move(buttons).child(std::move(main));
        }

        // The footer holds a top rule, then the status line beside the buttons, then the key hint
        // line below them.
        Div footer = div().flex_none().mt(rems(1)).p_x(px(16)).pb(px(16))
                         .child(div().flex_col().gap(rems(0.75f)).pt(rems(1)).border_t(px(1)).border_color(rgb(LINE))
                                    .child(div().flex_row().items_center().gap(rems(1)).child(std::move(status_el))
                                               .child(std::move(buttons)))
                                    .child(part(div().text_size(rems(0.75f)).text_color(rgb(MUTED)).child(hint()),
                                                "hint")));
        root = std::move(root).child(std::move(body)).child(std::move(footer));
    }
    if (auto e = kivrel::probe::end("randomize")) root = std::move(root).child(std::move(*e));
    return AnyElement(std::move(root));
}

}  // namespace kivrel::randomize_window
