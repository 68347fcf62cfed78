// The main window's side of the Guide: the panel and its question field, the running game as the
// Guide sees it, opening and closing the panel, screenshots for it, the Guide settings, the
// panel's column beside the screens with its tint, and the Guide pill over the game.

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "ambient/ambient.hpp"
#include "game_db/game_db.hpp"
#include "guide/mod.hpp"
#include "keys/keys.hpp"
#include "persist/persist.hpp"
#include "probe/probe.hpp"
#include "theme/theme.hpp"
#include "view/emulator_view.hpp"
#include "view/guide_glue.hpp"
#include "view/input/wiring.hpp"
#include "game/starting.hpp"

namespace kivrel::view {

namespace game = emu_guide::game;
using kivrel::guide::GuideEvent;
using kivrel::guide::GuidePanel;
using kivrel::rom_info::Platform;

namespace {

// Values outside the listed cases fall through to Gb.
game::GameSystem system_of(Platform p) {
    switch (p) {
        case Platform::Gb: return game::GameSystem::Gb;
        case Platform::Gbc: return game::GameSystem::Gbc;
        case Platform::Gba: return game::GameSystem::Gba;
        case Platform::Nds: return game::GameSystem::Nds;
        case Platform::RpgMaker: return game::GameSystem::RpgMaker;
        case Platform::N3ds: return game::GameSystem::N3ds;
    }
    return game::GameSystem::Gb;
}

// This mapping has no Gbc case, so a session system never maps to Gbc.
game::GameSystem system_of(emu_core::System s) {
    switch (s) {
        case emu_core::System::Gb: return game::GameSystem::Gb;
        case emu_core::System::Gba: return game::GameSystem::Gba;
        case emu_core::System::Nds: return game::GameSystem::Nds;
        case emu_core::System::RpgMaker: return game::GameSystem::RpgMaker;
        case emu_core::System::N3ds: return game::GameSystem::N3ds;
    }
    return game::GameSystem::Gb;
}

// The inverse of the Platform mapping above, with the same Gb fallback.
Platform platform_of(game::GameSystem s) {
    switch (s) {
        case game::GameSystem::Gb: return Platform::Gb;
        case game::GameSystem::Gbc: return Platform::Gbc;
        case game::GameSystem::Gba: return Platform::Gba;
        case game::GameSystem::Nds: return Platform::Nds;
        case game::GameSystem::N3ds: return Platform::N3ds;
        case game::GameSystem::RpgMaker: return Platform::RpgMaker;
    }
    return Platform::Gb;
}

// The played file's name without its extension (a leading "." is no extension).
std::string stem_of(const std::filesystem::path& path) {
    std::string name = kivrel::persist::text(path.filename());
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0) name.resize(dot);
    return name;
}

}  // namespace

// The library entry is found as in the game menu: exact path first, then is_at. With an entry, its
// title, name, serial, play time and platform are used. Without one, the title comes from the file
// stem and the system from the session.
kivrel::guide::GuideGame describe_for_guide(const std::vector<kivrel::library::Game>& games,
                                            const std::filesystem::path& played, emu_core::System session) {
    kivrel::guide::GuideGame g;
    const kivrel::library::Game* entry = nullptr;
    for (const auto& e : games)
        if (kivrel::library::same_path(e.path, played)) {
            entry = &e;
            break;
        }
    if (!entry)
        for (const auto& e : games)
            if (e.is_at(played)) {
                entry = &e;
                break;
            }
    const std::string stem = stem_of(played);
    game::GameContext& c = g.context;
    // A stem containing " (Random " marks a randomized copy named after its base. For example,
    // "Quest (Random 7)" gives Randomized{"Quest"}. Otherwise the origin is Retail when a No-Intro
    // name is set, else Unlisted.
    auto stem_rule = [&] {
        size_t at = stem.find(" (Random ");
        if (at != std::string::npos)
            c.origin = game::Randomized{stem.substr(0, at)};
        else if (c.no_intro_name)
            c.origin = game::Retail{};
        else
            c.origin = game::Unlisted{};
    };
    if (entry) {
        c.title = entry->title;
        c.no_intro_name = entry->name;
        c.game_code = entry->serial;
        c.play_time = std::chrono::duration_cast<std::chrono::seconds>(entry->play_time);
        c.system = system_of(entry->platform);
        if (entry->platform == Platform::RpgMaker) {
            c.origin = game::FanGame{};
        } else if (entry->randomized && kivrel::library::same_path(entry->randomized->image, played)) {
            // The name is cut at its first " (": for example, "Quest (Europe)" gives "Quest". A
            // name without " (" is kept whole, and without a name the title is used.
            std::string from = entry->name ? entry->name->substr(0, entry->name->find(" (")) : entry->title;
            c.origin = game::Randomized{kivrel::guide::trimmed(from)};
        } else {
            stem_rule();
        }
    } else {
        c.title = kivrel::game_db::display_title(stem);
        c.system = system_of(session);
        if (session == emu_core::System::RpgMaker)
            c.origin = game::FanGame{};
        else
            stem_rule();
    }
    // The key uses the session's system, not the entry's platform. Its long name is lowercased
    // with spaces turned into hyphens, then the CRC-32 of the path's native bytes is added as
    // eight hex digits. For example, "Foo Bar" with CRC 0x1a2b gives "foo-bar-00001a2b".
    std::string name = kivrel::game::system_long_name(session);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
    std::replace(name.begin(), name.end(), ' ', '-');
    const std::string bytes = played.native();
    const uint32_t crc = kivrel::persist::crc32(std::span<const uint8_t>(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    g.key = fmt::format("{}-{:08x}", name, crc);
    // The accent is the first colour of the platform tint.
    g.accent = kivrel::theme::tint(platform_of(c.system)).first;
    return g;
}

// Gives a panel palette from colour cells with 0 to 255 channels, or nullopt. A mean lightness
// below 0.08 or above 0.92 gives no tint. Otherwise cells are weighted by chroma into 12 hue bins
// of 30 degrees each, and the heaviest bin becomes the accent.
std::optional<kivrel::guide::palette::Palette> guide_tint(const std::vector<std::array<float, 3>>& cells) {
    using kivrel::guide::palette::Color;
    using kivrel::guide::palette::to_oklab;
    if (cells.empty()) return std::nullopt;
    const float n = float(cells.size());
    Color mean{0, 0, 0};
    for (const auto& c : cells) mean.r += c[0] / 255.0f, mean.g += c[1] / 255.0f, mean.b += c[2] / 255.0f;
    mean = {mean.r / n, mean.g / n, mean.b / n};
    const float L = to_oklab(mean).l;
    if (L < 0.08f || L > 0.92f) return std::nullopt;
    float weight[12] = {};
    float sum[12][3] = {};
    for (const auto& c : cells) {
        auto lab = to_oklab({c[0] / 255.0f, c[1] / 255.0f, c[2] / 255.0f});
        float chroma = std::hypot(lab.a, lab.b);
        // Grey cells (chroma below 0.04) and cells that are too dark or too light are left out of
        // every bin.
        if (chroma < 0.04f || lab.l < 0.15f || lab.l > 0.95f) continue;
        float hue = std::atan2(lab.b, lab.a) * 180.0f / float(M_PI);
        if (hue < 0) hue += 360.0f;
        // For example, a hue of 45 degrees falls in bin 1. The min keeps a hue that rounds to 360
        // in bin 11.
        int bin = std::min(11, int(std::floor(hue / 360.0f * 12.0f)));
        weight[bin] += chroma;
        sum[bin][0] += chroma * lab.l, sum[bin][1] += chroma * lab.a, sum[bin][2] += chroma * lab.b;
    }
    int best = 0;
    // Ties go to the later bin, so all-empty bins pick bin 11, which the threshold then rejects.
    for (int i = 1; i < 12; ++i)
        if (weight[i] >= weight[best]) best = i;
    // The threshold equals 5% of the cells at chroma 0.08; for example, 1000 cells need a bin
    // weight of at least 4.0.
    if (weight[best] < n * 0.05f * 0.08f) return std::nullopt;
    const float l = sum[best][0] / weight[best], a = sum[best][1] / weight[best], b = sum[best][2] / weight[best];
    // OKLab to linear sRGB, then the sRGB transfer function.
    const float l_ = l + 0.3963377774f * a + 0.2158037573f * b;
    const float m_ = l - 0.1055613458f * a - 0.0638541728f * b;
    const float s_ = l - 0.0894841775f * a - 1.2914855480f * b;
    const float L3 = l_ * l_ * l_, M3 = m_ * m_ * m_, S3 = s_ * s_ * s_;
    auto encode = [](float c) {
        // Negative linear values are clamped before pow, and the result is clamped to 0 to 1.
        c = c <= 0.0031308f ? 12.92f * c : 1.055f * std::pow(std::max(c, 0.0f), 1.0f / 2.4f) - 0.055f;
        return std::clamp(c, 0.0f, 1.0f);
    };
    Color accent{encode(4.0767416621f * L3 - 3.3077115913f * M3 + 0.2309699292f * S3),
                 encode(-1.2684380046f * L3 + 2.6097574011f * M3 - 0.3413193965f * S3),
                 encode(-0.0041960863f * L3 - 0.7034186147f * M3 + 1.7076147010f * S3)};
    constexpr float g = 18.0f / 255.0f;
    // The base keeps only 8% of the mean's distance from a dark grey of 18/255. For example, a red
    // of 0.5 becomes about 0.105.
    Color base{(mean.r - g) * 0.08f + g, (mean.g - g) * 0.08f + g, (mean.b - g) * 0.08f + g};
    return kivrel::guide::palette::Palette::from_parts(base, accent);
}

// Creates the composer and the panel, and makes sure the OpenRouter global exists before it is
// observed. Panel events reach guide_event through the window id. Any OpenRouter change re-sends
// the game description while a game is running. Both subscriptions are kept in subscriptions.
void EmulatorView::start_guide(uifw::Window&, Cx& cx) {
    auto& app = cx.app();
    auto composer = app.new_entity<kivrel::guide::composer::Composer>(
        [](uifw::Context<kivrel::guide::composer::Composer>& ccx) { return kivrel::guide::composer::Composer(ccx); });
    kivrel::openrouter::OpenRouter::global(app);
    guide = app.new_entity<GuidePanel>([&](GuidePanel::Cx& gcx) { return GuidePanel(composer, gcx); });
    auto weak = cx.weak_entity();
    const uint64_t id = window_id;
    subscriptions.push_back(cx.subscribe(*guide, [id](EmulatorView& v, uifw::Entity<GuidePanel>, const GuideEvent& e, Cx& cx) {
        if (uifw::Window* w = cx.app().window(id)) v.guide_event(e, *w, cx);
    }));
    subscriptions.push_back(cx.observe(kivrel::openrouter::OpenRouter::global(app),
                                       [](EmulatorView& v, uifw::Entity<kivrel::openrouter::OpenRouter>, Cx& cx) {
                                           if (v.game.state() != GameSlot::State::Running) return;
                                           v.tell_guide_game(cx);
                                           cx.notify();
                                       }));
    (void)weak;
}

std::optional<kivrel::guide::GuideGame> EmulatorView::guide_game(uifw::App& app) const {
    const Session* s = game.session();
    // Gives nothing unless a session is running with console paths; the player index is clamped as
    // in the game menu.
    if (!s || game.state() != GameSlot::State::Running || s->console_paths.empty()) return std::nullopt;
    const size_t player = input ? input->in.player : 0;
    const auto& played = s->console_paths[std::min(player, s->console_paths.size() - 1)];
    static const std::vector<kivrel::library::Game> none;
    // Without a library screen the game is described from an empty list, so only the path and the
    // session are used.
    const auto& games = library_screen ? library_screen->read(app).library.games() : none;
    return describe_for_guide(games, played, s->info.system);
}

void EmulatorView::tell_guide_game(Cx& cx) {
    if (!guide) return;
    auto described = guide_game(cx.app());
    guide->update(cx.app(), [&](GuidePanel& p, GuidePanel::Cx& gcx) { p.set_game(std::move(described), gcx); });
}

// True only while the panel is open and its question field has focus.
bool EmulatorView::guide_focused(const uifw::Window& window, uifw::App& app) const {
    return guide_open && guide && guide->read(app).composer_focused(window, app);
}

void EmulatorView::leave_guide_field(uifw::Window& window, Cx& cx) {
    if (guide && guide->read(cx.app()).composer_focused(window, cx.app())) focus.focus(window);
}

// Opening the Guide closes the game menu, which resumes the game. It then refreshes the described
// game, focuses the question field, hides the pill, and releases held inputs so no button stays
// pressed.
void EmulatorView::open_guide(uifw::Window& window, Cx& cx) {
    close_game_menu(cx);
    if (guide) {
        auto described = guide_game(cx.app());
        guide->update(cx.app(), [&](GuidePanel& p, GuidePanel::Cx& gcx) {
            p.set_game(std::move(described), gcx);
            p.focus_composer(window, gcx);
        });
    }
    guide_open = true;
    pill_hovered = false;
    pill_shown_at.reset();
    if (input) send_all(input->in.release_all(input_context()));
    cx.notify();
}

void EmulatorView::screenshot_for_guide(Cx& cx) {
    Session* s = game.session();
    if (!s || !guide || s->drawing.frames.empty()) return;
    // At least one console is passed even when the session reports zero players.
    const uint32_t consoles = std::max<uint32_t>(1, uint32_t(s->info.players));
    size_t before = 0, after = 0;
    guide->update(cx.app(), [&](GuidePanel& p, GuidePanel::Cx& gcx) {
        before = p.shots.size();
        after = p.add_shot(s->drawing.frames, consoles, gcx);
    });
    // An unchanged count means add_shot took nothing, which is reported as the per-question limit.
    // While the panel is closed, the new count is shown instead.
    if (after == before)
        show_for(fmt::format("Guide takes {} screenshots a question", kivrel::guide::SHOT_LIMIT), false, cx);
    else if (!guide_open)
        show_for(fmt::format("Screenshot added to Guide ({})", after), false, cx);
}

void EmulatorView::guide_game_ended(uifw::Window& window, Cx& cx) {
    leave_guide_field(window, cx);
    if (guide) guide->update(cx.app(), [](GuidePanel& p, GuidePanel::Cx& gcx) { p.set_game(std::nullopt, gcx); });
}

void EmulatorView::hide_guide_pill_later(Cx& cx) {
    // Re-arms the hide timer. After 2 seconds the pill hides unless the pointer is over it.
    pill_task = cx.spawn_after(std::chrono::duration_cast<uifw::Duration>(std::chrono::seconds(2)),
                               [](EmulatorView& v, Cx& cx) {
                                   if (v.pill_hovered) return;
                                   v.pill_shown_at.reset();
                                   cx.notify();
                               });
}

void EmulatorView::tell_guide_settings(Cx& cx) {
    if (!guide) return;
    const bool lookups = settings.lookups;
    const uint8_t thinking = static_cast<uint8_t>(settings.thinking);
    guide->update(cx.app(), [&](GuidePanel& p, GuidePanel::Cx&) {
        p.lookups = lookups;
        p.thinking = thinking;
    });
}

// Close hides the panel and gives focus back to the game. Leave only gives focus back, so the
// panel stays open. AskWithScreenshot takes the shot before sending, so the question goes with it.
void EmulatorView::guide_event(const GuideEvent& e, uifw::Window& window, Cx& cx) {
    using K = GuideEvent::Kind;
    switch (e.kind) {
        case K::Close:
            guide_open = false;
            focus.focus(window);
            cx.notify();
            break;
        case K::Leave:
            focus.focus(window);
            cx.notify();
            break;
        case K::Screenshot: screenshot_for_guide(cx); break;
        case K::AskWithScreenshot: {
            screenshot_for_guide(cx);
            std::string question = e.text;
            if (guide)
                guide->update(cx.app(), [&](GuidePanel& p, GuidePanel::Cx& gcx) { p.send(question, &window, gcx); });
            break;
        }
        case K::Notice:
            // Guide notices are shown as timed failures marked as coming from the Guide.
            post_notice({e.text, NoticeKind::Failure, NoticeKeep::Timed, false, NoticeSource::Guide}, cx);
            break;
    }
}

// The pill shows when the pointer is at least 16 px right of the rightmost screen; for example,
// screens ending at 640 need px of 656 or more. Each call restamps the shown time and re-arms the
// hide timer, but redraws only when the pill was hidden.
void EmulatorView::reveal_guide_pill(float px, Cx& cx) {
    if (guide_open || !game.has_session() || menu_open() || placements.empty()) return;
    float right = 0.0f;
    for (const auto& p : placements) right = std::max(right, p.x + p.width);
    if (right <= 0.0f || px < right + 16.0f) return;
    const bool was = pill_shown_at.has_value();
    pill_shown_at = cx.app().now();
    if (!was) cx.notify();
    hide_guide_pill_later(cx);
}

void EmulatorView::add_guide_layers(uifw::Div& layers, float guide_width, uifw::Window& window, Cx& cx) {
    using namespace uifw;
    // Reset on every build, so a closed panel or missing session leaves no column beside the
    // screens.
    guide_column = 0.0f;
    if (!guide_open || !guide) return;
    Session* s = game.session();
    if (!s) return;
    guide_column = guide_width;
    // The tint, at most every 2 seconds.
    const auto now = cx.app().now();
    auto& panel = guide->read(cx.app());
    // The tint is refreshed when it has never been refreshed, or when 2 seconds have passed since
    // the last refresh. The first check keeps a clock earlier than the stamp from causing a
    // refresh.
    if (!panel.window_refresh_at || (now >= *panel.window_refresh_at && now - *panel.window_refresh_at >= std::chrono::seconds(2))) {
        std::vector<std::array<float, 3>> cells;
        if (s->drawing.ambient) {
            cells = s->drawing.ambient->fade.current.cells;
        } else {
            std::vector<const emu_core::video::Frame*> frames;
            for (const auto& f : s->drawing.frames) frames.push_back(&f);
            // Colour correction applies only when it is enabled and the session has a colour
            // table.
            const color::Table* table = settings.color_correction && s->colours ? &*s->colours : nullptr;
            if (auto p = ambient::picture(frames, placements, table)) cells = p->cells;
        }
        if (!cells.empty()) {
            auto target = guide_tint(cells);
            guide->update(cx.app(), [&](GuidePanel& p, GuidePanel::Cx& gcx) {
                p.window_refresh_at = now;
                // The refresh time is stamped even when no tint results. A new fade starts only
                // when the target differs from the palette already being faded to.
                if (target && !(*target == p.palette_to)) {
                    p.palette_from = p.palette;
                    p.palette_to = *target;
                    p.palette_since = now;
                    gcx.notify();
                }
            });
        }
    }
    // The panel is an absolutely placed column on the right, as tall as the window.
    const float H = window.viewport_size().height;
    layers = std::move(layers).child(div().absolute().top(px(0)).right(px(0)).h(px(H)).w(px(guide_width)).child(
        cached_view(*guide, style().w(px(guide_width)).h(px(H)).flex_col())));
}

std::optional<uifw::AnyElement> EmulatorView::guide_pill(Cx& cx) {
    using namespace uifw;
    // Gives nothing while the pill is not shown, while a menu is open, or when no title can be
    // found. The panel's described game is tried first, then a fresh description.
    if (!pill_shown_at || menu_open()) return std::nullopt;
    std::string title;
    if (guide) {
        const auto& g = guide->read(cx.app()).game;
        if (g) title = g->context.short_title();
    }
    if (title.empty())
        if (auto g = guide_game(cx.app())) title = g->context.short_title();
    if (title.empty()) return std::nullopt;
    const bool hovered = pill_hovered;
    auto weak = cx.weak_entity();
    Div pill = div()
                   .id("guide-pill")
                   .flex_row()
                   .items_center()
                   .gap(px(6))
                   .h(px(24))
                   .px_(px(8))
                   .rounded_full()
                   .text_size(rems(0.75f))
                   .font_weight(500)
                   .cursor_pointer()
                   .text_color(hovered ? rgb(0xEDEDF0) : rgb(0x8E8E93))
                   .when(hovered, [](Div d) { return std::move(d).bg(Rgba{1, 1, 1, 20.0f / 255.0f}); })
                   .child(fmt::format("Ask about {}", title))
                   .child(div()
                              .text_color(Rgba{1, 1, 1, (hovered ? 140.0f : 89.0f) / 255.0f})
                              .child(kivrel::keys::shortcut("secondary-j")))
                   .on_hover([weak](bool over, Window&, App& app) {
                       weak.update(app, [&](EmulatorView& v, Cx& cx) {
                           v.pill_hovered = over;
                           // Moving the pointer off the pill re-arms the 2 second hide.
                           if (!over) v.hide_guide_pill_later(cx);
                           cx.notify();
                       });
                   })
                   .on_mouse_down(MouseButton::Left, [](const MouseDownEvent&, Window&, App& app) { app.stop_propagation(); })
                   .on_click([weak](const ClickEvent&, Window& w, App& app) {
                       // Clicking opens the Guide; the mouse-down before it is not passed to
                       // elements below.
                       weak.update(app, [&](EmulatorView& v, Cx& cx) { v.open_guide(w, cx); });
                   });
    if (auto p = kivrel::probe::bordered_part("pill:guide", 0)) pill = std::move(pill).child(std::move(*p));
    // The pill fades in over 160 ms.
    return AnyElement(with_animation(std::move(pill), "guide-pill-in", Animation{std::chrono::milliseconds(160), false, {}},
                                     [](Div d, float t) { return std::move(d).opacity(t); }));
}

uifw::Div EmulatorView::with_guide_listeners(uifw::Div root, Cx& cx) {
    namespace a = kivrel::actions;
    return std::move(root)
        .on_action<a::ToggleGuide>(cx.listener([](EmulatorView& v, const a::ToggleGuide&, uifw::Window& w, Cx& cx) {
            if (!v.game.has_session()) {
                v.show_for(fmt::format("Open a game, then ask Guide about it ({})", kivrel::keys::shortcut("secondary-j")),
                           false, cx);
                return;
            }
            if (v.guide_focused(w, cx.app())) {
                v.guide_open = false;
                v.focus.focus(w);
                cx.notify();
                return;
            }
            v.open_guide(w, cx);
        }))
        .on_action<a::ScreenshotForGuide>(cx.listener(
            [](EmulatorView& v, const a::ScreenshotForGuide&, uifw::Window&, Cx& cx) { v.screenshot_for_guide(cx); }));
}

}  // namespace kivrel::view
