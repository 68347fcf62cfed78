// The running game's drawing: placing the screens, keeping the session supplied with the
// render scale and the display period, taking its newest frame, the screens' pictures, the
// ambient backdrop and the overlays; the speed readout's loop and the GPU upscaler's start.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "probe/probe.hpp"
#include "trace/trace.hpp"
#include "uifw/async.hpp"
#include "video/video.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"
#include "view/screens/overlays.hpp"
#include "view/screens/placing.hpp"
#include "window_chrome/window_chrome.hpp"

namespace kivrel::view {

namespace {

using Cx = EmulatorView::Cx;
using Clock = std::chrono::steady_clock;

// Screens are shared out among the consoles only when each console has more than one.
uint32_t consoles_of(const emu_core::core::CoreInfo& info) {
    // Example: two players and four screens give 2 consoles of two screens each; two players with
    // two screens, or a single player, give 1.
    if (info.players >= 2 && info.screens.size() > info.players) return info.players;
    return 1;
}

double native_fps(const emu_core::core::CoreInfo& info) {
    // Clock over cycles per frame, e.g. 6000 Hz and 100 cycles give 60.0; a core reporting zero
    // cycles per frame gives 0.0.
    return info.cycles_per_frame ? double(info.clock_hz) / double(info.cycles_per_frame) : 0.0;
}

// The frame period in whole nanoseconds, rounded to nearest.
std::chrono::nanoseconds frame_period(const emu_core::core::CoreInfo& info) {
    // With no clock rate, 16 ms is used. Otherwise e.g. 100 cycles at 6000 Hz gives 16,666,666.7
    // ns, rounded to 16,666,667 ns; zero cycles with a nonzero clock gives 0 ns.
    if (info.clock_hz == 0) return std::chrono::milliseconds(16);
    const double ns = double(info.cycles_per_frame) * 1e9 / double(info.clock_hz);
    return std::chrono::nanoseconds(int64_t(std::llround(ns)));
}

governor::Speed speed_in_effect(const EmulatorView& v) {
    // The speed comes from the mode last sent with the input: 1 is fast-forward, 2 slow motion,
    // anything else, or no input at all, is normal speed.
    uint8_t mode = 0;
    if (v.input) mode = v.input->in.last_sent().speed;
    if (mode == 1) return governor::Speed{v.settings.fast_forward};
    if (mode == 2) return governor::Speed{v.settings.slow_motion};
    return governor::Speed{1.0};
}

std::vector<const emu_core::video::Frame*> frame_list(const std::vector<emu_core::video::Frame>& frames) {
    // One entry per frame, in screen order, with a null for a frame of zero width or height, so
    // indexes still match the screens.
    std::vector<const emu_core::video::Frame*> out;
    out.reserve(frames.size());
    for (const auto& f : frames) out.push_back(f.width && f.height ? &f : nullptr);
    return out;
}

std::optional<uifw::Image> backdrop_image(const ambient::Picture& p) {
    const auto frame = p.frame();
    std::vector<uint8_t> bytes(frame.pixels.size() * 4);
    // Each 32-bit pixel is split lowest byte first, e.g. 0xFF102030 becomes 30 20 10 FF, the byte
    // order handed to bgra_image.
    for (size_t i = 0; i < frame.pixels.size(); ++i) {
        const uint32_t px = frame.pixels[i];
        bytes[i * 4] = uint8_t(px), bytes[i * 4 + 1] = uint8_t(px >> 8), bytes[i * 4 + 2] = uint8_t(px >> 16),
                  bytes[i * 4 + 3] = uint8_t(px >> 24);
    }
    auto image = video::bgra_image(frame.width, frame.height, std::move(bytes));
    if (!image) return std::nullopt;
    return std::move(*image);
}

// True only when the top byte of every pixel in every frame is 0xFF; the AND carries across
// frames, and with no pixels at all it stays all ones and gives true.
bool opaque(const std::vector<emu_core::video::Frame>& frames) {
    // Two pixels a word and four words a step, so that the scan keeps up with memory.
    uint64_t all = ~uint64_t{0};
    for (const auto& f : frames) {
        const size_t n = f.pixels.size();
        const uint32_t* p = f.pixels.data();
        size_t i = 0;
        // Each lane starts from the result so far, so earlier frames stay in the AND.
        uint64_t a[4] = {all, all, all, all};
        for (; i + 8 <= n; i += 8)
            for (int k = 0; k < 4; ++k) {
                uint64_t w;
                // memcpy reads two neighbouring pixels as one word with no alignment requirement;
                // each half of the word is one pixel.
                std::memcpy(&w, p + i + 2 * k, sizeof w);
                a[k] &= w;
            }
        all = a[0] & a[1] & a[2] & a[3];
        // Leftover pixels, fewer than eight, go into the low half only; the upper half is held at
        // ones so it cannot clear the result.
        for (; i < n; ++i) all &= 0xFFFFFFFF00000000ull | p[i];
    }
    // Bits 24 to 31 and 56 to 63 are the top byte of each half, that is of each pixel of a pair.
    return ((all >> 24) & 0xFF) == 0xFF && (all >> 56) == 0xFF;
}

bool same_picture(const ambient::Picture& a, const ambient::Picture& b) {
    // Equal when size and every cell match; game_element uses this to tell whether a fade is still
    // moving.
    return a.width == b.width && a.height == b.height && a.cells == b.cells;
}

}  // namespace

uifw::AnyElement EmulatorView::game_element(uifw::Window& window, Cx& cx) {
    using namespace uifw;
    // Called only with a session open: the session is dereferenced without a check.
    Session& s = *game.session();
    auto& d = s.drawing;
    const auto& info = s.info;
    const Size size = window.viewport_size();
    const float W = size.width, H = size.height;
    const float scale = window.scale_factor();

    // Where the screens go.
    layout::Layout lay = settings.layout;
    // fixed_layout forces the Horizontal arrangement for this draw only; the saved setting is left
    // as it is.
    if (fixed_layout) lay.arrangement = layout::Arrangement::Horizontal;
    const uint32_t consoles = consoles_of(info);
    float area_width = W;
    float guide_width = 0.0f;
    // With the guide open, the consoles are first placed across the full width to find their right
    // edge; guide_split then divides the width and they are placed again in the part left to the
    // screens.
    if (guide_open) {
        float right = 0.0f;
        for (const auto& p : layout::place_consoles(lay, info.screens, consoles, W, H))
            right = std::max(right, p.x + p.width);
        const auto split = screens::guide_split(W, right);
        guide_width = split.guide_width;
        area_width = split.screens_width;
    }
    // Snapped to the scale factor, these placements are kept on the view and drive everything
    // drawn below.
    placements = screens::snap(layout::place_consoles(lay, info.screens, consoles, area_width, H), scale);

    // The 3D render scale, sent only when it changes.
    const auto now_scale = cx.app().now();
    const uint32_t desired = render_scale(settings.resolution_3d, info.system, info.screens, placements, scale);
    uint32_t to_send = desired;
    // A fixed resolution setting sends the desired scale as it is; otherwise the governor decides
    // from frames run, native rate and speed whether to move to it yet.
    if (!settings.resolution_3d.is_fixed()) {
        governor::Inputs in;
        in.desired = desired;
        in.last_sent = s.render_scale;
        in.frames_run = s.emulator ? s.emulator->latest()->frames_run() : 0;
        in.native_fps = native_fps(info);
        in.speed = speed_in_effect(*this);
        in.now = now_scale;
        to_send = d.governor.step(in);
    }
    // Only a change is sent, and the governor is told after each send; s.render_scale holds the
    // last value sent.
    if (to_send != s.render_scale) {
        kivrel::trace::event("scale", {to_send});
        s.render_scale = to_send;
        if (s.emulator) s.emulator->send(emulator::Command::RenderScale{to_send});
        d.governor.scale_sent();
    }

    // The display's refresh period, sent when the window is on another display.
    const std::optional<uint32_t> display = window.display();
    // d.display starts empty, so the period is sent on the first draw and again only when the
    // window's display changes. A refresh rate of zero or below leaves fps empty for
    // display_period_ns.
    if (!d.display || *d.display != display) {
        d.display = display;
        const float hz = kivrel::window_chrome::refresh_rate(window);
        std::optional<int64_t> fps;
        if (hz > 0.0f) fps = int64_t(std::lround(hz));
        std::optional<std::chrono::nanoseconds> period;
        if (auto ns = screens::display_period_ns(fps)) period = std::chrono::nanoseconds(int64_t(*ns));
        if (s.emulator) s.emulator->send(emulator::Command::DisplayPeriod{period});
    }

    // The newest frame, by buffer exchange.
    const auto now0 = cx.app().now();
    std::optional<uint64_t> taken;
    // take_frame fills d.frames and gives a value only when a newer frame was waiting; otherwise
    // the frames already held are drawn again.
    if (s.emulator) taken = s.emulator->latest()->take_frame(d.frames, now0);
    if (taken) {
        d.taken = *taken;
        // The serial moves only with a new frame, telling the slots below whether their pictures
        // are stale; opacity is checked once per frame taken, not once per draw.
        ++d.serial;
        d.opaque = opaque(d.frames);
        d.last_new_frame = cx.app().now();
        kivrel::trace::event("take", {*taken});
    }

    // The pictures.
    const auto frames = frame_list(d.frames);
    // The colour table applies only when correction is on and the session has a table.
    const color::Table* table = settings.color_correction && s.colours ? &*s.colours : nullptr;
    screens::Source src{frames, info.screens, d.serial};
    src.table = table;
    src.style = screens::drawing_style(settings.picture, info.system);
    src.upscaler_failed = upscaler->failed();
    src.scale_factor = scale;
    // Images freed by the refresh join retired_images, as every image replaced in this method
    // does.
    auto refreshed = d.slots.refresh(placements, src, *upscaler);
    for (auto& image : refreshed.freed) retired_images.push_back(std::move(image));
    // While an upscale is in flight, a single watcher polls the upscaler every millisecond;
    // upscaler_watching stops a second one from starting. It ends when poll reports done,
    // repainting the view, or when the view is gone.
    if (refreshed.in_flight && !upscaler_watching) {
        upscaler_watching = true;
        auto weak = cx.weak_entity();
        uifw::spawn(cx.app(), [weak](uifw::AsyncApp& acx) -> uifw::Async<void> {
            for (;;) {
                co_await acx.timer(std::chrono::milliseconds(1));
                bool done = true;
                const bool alive = acx.update(weak, [&](EmulatorView& v, Cx& cx) {
                    done = v.upscaler->poll();
                    if (done) {
                        v.upscaler_watching = false;
                        cx.notify();
                    }
                });
                if (!alive || done) co_return;
            }
        }).detach();
    }
    if (taken) {
        const auto now = cx.app().now();
        kivrel::trace::event("drawn", {*taken, kivrel::trace::micros(now - now0)});
    }

    // Opaque screens over the whole window hide the backdrop and their shadow: neither is made
    // nor drawn (a full-window pass of each is costly on software rasterisers).
    const auto& slots = d.slots.slots();
    // Every placed screen needs a slot that shows a picture; fewer slots than placements count as
    // not all shown.
    const bool all_shown = slots.size() >= placements.size() &&
                           std::all_of(slots.begin(), slots.begin() + placements.size(),
                                       [](const screens::Slot& slot) { return slot.shows(); });
    const bool hidden_below = d.opaque && all_shown && screens::cover_window(placements, W, H);
    // Once hidden, the backdrop is dropped entirely and is built afresh when it shows again.
    if (hidden_below && d.ambient) {
        if (d.ambient->image) retired_images.push_back(*d.ambient->image);
        d.ambient.reset();
    }

    // The ambient backdrop.
    if (settings.backdrop && !hidden_below) {
        const auto now = cx.app().now();
        bool rebuild = false;
        bool running = false;
        // Same frame and same placements: no new picture is made and only the fade advances. The
        // image is rebuilt only if current and target differed before this step, that is while the
        // fade was still moving.
        if (d.ambient && d.ambient->frame == d.taken && d.ambient->placements == placements) {
            const bool same = same_picture(d.ambient->fade.current, d.ambient->fade.target);
            running = d.ambient->fade.step(now);
            rebuild = !same;
        } else {
            // A new frame or new placements give a new target picture; when none can be made, the
            // backdrop is removed.
            auto picture = ambient::picture(frames, placements, table);
            if (!picture) {
                if (d.ambient && d.ambient->image) retired_images.push_back(*d.ambient->image);
                d.ambient.reset();
            } else {
                // The first picture starts with current equal to target, so it appears without a
                // fade; later ones fade from the current picture.
                if (!d.ambient) {
                    d.ambient.emplace();
                    d.ambient->fade.current = *picture;
                    d.ambient->fade.target = std::move(*picture);
                    d.ambient->fade.last = now;
                } else {
                    d.ambient->fade.set_target(std::move(*picture), now);
                }
                d.ambient->placements = placements;
                d.ambient->frame = d.taken;
                running = d.ambient->fade.step(now);
                rebuild = true;
            }
        }
        // An image is also made when the backdrop has none yet, e.g. when bgra_image gave none on
        // an earlier draw.
        if (d.ambient && (rebuild || !d.ambient->image)) {
            if (d.ambient->image) retired_images.push_back(*d.ambient->image);
            d.ambient->image = backdrop_image(d.ambient->fade.current);
        }
        // While the fade runs, repaints must continue. If a frame arrived less than two periods
        // ago, a repaint is scheduled two periods out; at 60 fps that is about 33 ms. Otherwise
        // the window is asked for an animation frame.
        if (d.ambient && running) {
            const auto period = frame_period(info);
            if (d.last_new_frame && now >= *d.last_new_frame && now - *d.last_new_frame < 2 * period) {
                d.render_task = cx.spawn_after(std::chrono::duration_cast<uifw::Duration>(2 * period),
                                               [](EmulatorView&, Cx& cx) { cx.notify(); });
            } else {
                window.request_animation_frame();
            }
        }
    }

    // The layers, in order.
    Div layers = div().absolute().left(px(0)).top(px(0)).w(px(W)).h(px(H));
    // The backdrop layer covers the window and crops the picture, placed at the rectangle
    // backdrop_rect gives for the picture's size.
    if (settings.backdrop && d.ambient && d.ambient->image) {
        const auto r = screens::backdrop_rect(W, H, d.ambient->fade.current.width, d.ambient->fade.current.height);
        layers = std::move(layers).child(div().absolute().left(px(0)).top(px(0)).w(px(W)).h(px(H)).overflow_hidden().child(
            img(*d.ambient->image).absolute().left(px(r.x)).top(px(r.y)).w(px(r.width)).h(px(r.height)).object_fit(
                ObjectFit::Fill)));
    }
    // Shadows are skipped under the same condition that drops the backdrop.
    if (!hidden_below)
        for (const auto& r : screens::shadow_rects(placements))
            layers = std::move(layers).child(div().absolute().left(px(r.x)).top(px(r.y)).w(px(r.width)).h(px(r.height)).shadow(
                {BoxShadow{rgba(0x00000099), {0, 8}, 40, 0}}));
    for (size_t i = 0; i < placements.size() && i < slots.size(); ++i) {
        const auto& p = placements[i];
        // A slot holding an upscaler texture is painted from it; otherwise its image is used, and
        // a slot with neither draws nothing.
        if (slots[i].texture) {
            // The upscaler's picture, drawn straight from its texture.
            const GpuTexture t = *slots[i].texture;
            Canvas c = canvas([](Bounds, Window&, App&) { return 0; },
                              [t](Bounds b, int&, Window& w, App&) { w.paint_texture(b, t, {}, Sampling::Linear); });
            c.element_id = "screen#" + std::to_string(i);
            layers = std::move(layers).child(
                std::move(c).absolute().left(px(p.x)).top(px(p.y)).w(px(p.width)).h(px(p.height)));
            continue;
        }
        if (!slots[i].image) continue;
        layers = std::move(layers).child(img(*slots[i].image)
                                             .id("screen", i)
                                             .absolute()
                                             .left(px(p.x))
                                             .top(px(p.y))
                                             .w(px(p.width))
                                             .h(px(p.height))
                                             .object_fit(ObjectFit::Fill)
                                             .sampling(Sampling::Linear));
    }
    if (s.emulator) {
        const auto drawings = s.emulator->latest()->drawings();
        // Only entries holding an emu_script::draw::Draw are drawn; any other type in the list is
        // skipped.
        if (drawings && !drawings->empty()) {
            std::vector<emu_script::draw::Draw> list;
            list.reserve(drawings->size());
            for (const auto& any : *drawings)
                if (const auto* one = std::any_cast<emu_script::draw::Draw>(&any)) list.push_back(*one);
            for (auto& e : screens::script_drawings(placements, info.screens, list))
                layers = std::move(layers).child(std::move(e));
        }
    }
    if (refreshed.error)
        show_timed_failure(fmt::format("Upscaling is off: {}", refreshed.error->message()), cx);
    // The touch cursor is drawn only when a touch point exists and touch_cursor_screen picks a
    // screen for this player.
    if (input && input->in.touch_point) {
        const uint32_t consoles_now = consoles_of(info);
        if (auto screen = screens::touch_cursor_screen(consoles_now, info.screens.size(), input->in.player,
                                                       info.touch_screen))
            for (auto& e : screens::touch_cursor(placements, info.screens, *screen, *input->in.touch_point,
                                                 input->in.last_sent().touch_held))
                layers = std::move(layers).child(std::move(e));
    }
    if (!window.is_fullscreen() && settings.controls) layers = std::move(layers).child(screens::title_scrim());
    add_guide_layers(layers, guide_width, window, cx);
    auto pill = guide_pill(cx);
    if (s.recording || pill) {
        // The corner sits 8 px in from the right, moved left by the guide's width.
        Div corner = div().absolute().top(px(8)).right(px(8 + guide_width)).flex_row().items_center().gap(px(8));
        if (pill) corner = std::move(corner).child(std::move(*pill));
        if (s.recording) corner = std::move(corner).child(screens::recording_mark());
        layers = std::move(layers).child(std::move(corner));
    }
    return layers;
}

void EmulatorView::rebuild_images(Cx& cx) {
    if (Session* s = game.session()) {
        // Invalidating the slots and dropping the backdrop makes the next game_element build every
        // picture again; the old backdrop image joins retired_images. With no session, only a
        // repaint is asked for.
        s->drawing.slots.invalidate();
        if (s->drawing.ambient) {
            if (s->drawing.ambient->image) retired_images.push_back(*s->drawing.ambient->image);
            s->drawing.ambient.reset();
        }
    }
    cx.notify();
}

std::optional<uifw::AnyElement> EmulatorView::status_column(Cx& cx) {
    using namespace uifw;
    std::vector<AnyElement> children;
    const bool running = game.has_session();
    if (running && library_screen) {
        const auto now = cx.app().now();
        const auto& adding = library_screen->read(cx.app()).adding;
        const kivrel::library_view::Adding* first = nullptr;
        size_t more = 0;
        for (const auto& [id, a] : adding) {
            // An import shows only once it has run 250 ms; one whose start lies ahead of now is
            // skipped too. The first shown is named and the rest counted, e.g. three such imports
            // show the first plus 2 more.
            if (now < a.started || now - a.started < std::chrono::milliseconds(250)) continue;
            if (!first)
                first = &a;
            else
                ++more;
        }
        if (first) {
            Div line = screens::pill().child(screens::import_line({first->name, first->stage()}, more));
            if (auto p = kivrel::probe::bordered_part("adding", 0)) line = std::move(line).child(std::move(*p));
            // The line pulses over 1600 ms, repeating: opacity is 0.45 at t = 0 and t = 1 and
            // peaks at 1.0 at t = 0.5.
            children.emplace_back(with_animation(std::move(line), "adding",
                                                 Animation{std::chrono::milliseconds(1600), true, {}},
                                                 [](Div d, float t) {
                                                     return std::move(d).opacity(
                                                         0.45f + 0.55f * (1.0f - std::abs(2.0f * t - 1.0f)));
                                                 }));
        }
    }
    if (const auto* shown = notices.shown()) {
        // The slot picture goes with the notice only while the notice shown carries
        // slot_picture_notice.
        const bool own = shown->has(slot_picture_notice);
        children.push_back(screens::notice_pill(shown->display(), own ? slot_picture : std::optional<uifw::Image>()));
    }
    if (running && settings.show_fps && !menu_open() && readout)
        children.push_back(screens::readout_text(*readout));
    if (children.empty()) return std::nullopt;
    Div column = div().absolute().left(px(16)).flex_col().items_start().gap(px(6));
    // With the menu open the column moves to the top, 44 px down; otherwise it sits 16 px above
    // the bottom.
    column = menu_open() ? std::move(column).top(px(44)) : std::move(column).bottom(px(16));
    for (auto& c : children) column = std::move(column).child(std::move(c));
    return AnyElement(std::move(column));
}

void EmulatorView::start_readout(Cx& cx) {
    auto weak = cx.weak_entity();
    // Every 500 ms the readout is recomputed from the frames run; outside the Running state it is
    // cleared. The loop ends once the view is gone.
    readout_task = uifw::spawn(cx.app(), [weak](uifw::AsyncApp& acx) -> uifw::Async<void> {
        for (;;) {
            co_await acx.timer(std::chrono::milliseconds(500));
            const bool alive = acx.update(weak, [](EmulatorView& v, Cx& cx) {
                Session* s = v.game.state() == GameSlot::State::Running ? v.game.session() : nullptr;
                if (!s) {
                    v.readout.reset();
                    return;
                }
                const uint64_t count = s->emulator ? s->emulator->latest()->frames_run() : 0;
                v.readout = screens::readout_tick(v.readout_sample, v.starts, count, cx.app().now(),
                                                  native_fps(s->info));
                cx.notify();
            });
            if (!alive) co_return;
        }
    });
}

void EmulatorView::stop_readout() {
    readout_task = uifw::Task();
    readout.reset();
    // The readout and the time of its last sample are cleared together with the loop's handle.
    readout_sample.at.reset();
}

void EmulatorView::start_upscaler(Cx& cx) {
    using P = kivrel::settings::PictureStyle;
    // Set-up is tried once: any state other than NotStarted returns. LcdGrid and Scanlines return
    // before set_starting, so the state stays NotStarted and a later call under another style can
    // still start it.
    if (upscaler->state() != screens::Upscaler::State::NotStarted) return;
    if (settings.picture == P::LcdGrid || settings.picture == P::Scanlines) return;
    upscaler->set_starting();
    // The passes compile on the window's OpenGL context, which lives on this thread: the
    // set-up runs as a foreground task once the current update is over.
    const uint64_t id = window_id;
    // The window is looked up again by id when the task runs; if it has closed, set_up gets no
    // GPU. rebuild_images then redraws every screen so the outcome takes effect.
    cx.spawn_after(uifw::Duration(0), [id](EmulatorView& v, Cx& cx) {
        uifw::Window* w = cx.app().window(id);
        v.upscaler->set_up(w ? w->gpu() : nullptr);
        v.rebuild_images(cx);
    }).detach();
}

}  // namespace kivrel::view
