// The Debugger window's lower panel: the tab strip, the Breakpoints tab, the I/O registers and
// scheduler lines, and the graphics viewer with its picture cache.

#include <fmt/format.h>

#include "debugger_window/debugger_window.hpp"
#include "debugger_window/look.hpp"
#include "video/video.hpp"

namespace kivrel::debugger_window {

using namespace uifw;
using namespace look;
namespace dbg = kivrel::debugger;
using emu_core::debug::GraphicsPage;

namespace {

// The final return is reached only for a value outside the enum.
const char* kind_label(WatchKind k) {
    switch (k) {
        case WatchKind::Read: return "read";
        case WatchKind::Write: return "write";
        case WatchKind::Access: return "access";
    }
    return "";
}

// A CPU index missing from the snapshot's list is shown as "CPU".
std::string cpu_name(size_t cpu, const std::vector<std::string>& names) {
    return cpu < names.size() ? names[cpu] : "CPU";
}

struct Preset {
    const char* label;
    uint32_t base;
};

// The tile-base buttons; the graphics tab shows this row only for systems other than the Game Boy,
// and systems without a case get none.
std::vector<Preset> presets(emu_core::System system) {
    switch (system) {
        case emu_core::System::Gba: return {{"BG", 0x06000000}, {"OBJ", 0x06010000}};
        case emu_core::System::Nds:
            return {{"A BG", 0x06000000}, {"B BG", 0x06200000}, {"A OBJ", 0x06400000}, {"B OBJ", 0x06600000},
                    {"LCDC", 0x06800000}};
        default: return {};
    }
}

// The shared horizontal layout for rows of buttons and labels; its items wrap when the panel is
// narrow.
Div row() { return div().flex_row().flex_wrap().items_center().gap(rems(0.5f)); }

}  // namespace

// The value's digit count comes from the register's bit width through the nested width field:
// value 0x91 prints as 91 at width 8 and as 0091 at width 16, and widths below 4 still print one
// digit. The name is padded to 16 columns.
std::string io_line(const emu_core::debug::IoRegister& r) {
    return fmt::format("{}  {:<16} {:0{}X}", hex_address(r.address), r.name, r.value,
                       std::max<int>(1, int(r.width) / 4));
}

// cycles is printed as a signed 64-bit number, right-aligned in nine columns.
std::string scheduler_line(const emu_core::debug::ScheduledEvent& e) {
    return fmt::format("in {:>9} cycles  {}", static_cast<int64_t>(e.cycles), e.name);
}

std::string breakpoint_row(const emu_core::debug::Breakpoint& b, const std::vector<std::string>& names) {
    return fmt::format("{} {}", cpu_name(b.cpu, names), hex_address(b.address));
}

std::string watchpoint_row(const emu_core::debug::Watchpoint& w, const std::vector<std::string>& names) {
    // Both ends are printed, so a one-address watch shows the same address twice, followed by its
    // kind.
    return fmt::format("{} {}-{} {}", cpu_name(w.cpu, names), hex_address(w.first), hex_address(w.last),
                       kind_label(w.kind));
}

// Tabs come from indexes 0–3 cast to LowerTab, so `labels` must keep the enum's order. Choosing a
// tab calls send_view because the tab is part of the view state that send_view sends.
AnyElement DebuggerWindow::lower_panel(const dbg::Snapshot& s, emu_core::System system, Cx& cx) {
    static constexpr const char* labels[] = {"Breakpoints", "Graphics", "I/O registers", "Scheduler"};
    Div tabs = div().flex_row().flex_none().gap(rems(0.5f));
    for (size_t t = 0; t < 4; ++t) {
        const auto tab = static_cast<LowerTab>(t);
        tabs = std::move(tabs).child(button("panel", t, labels[t], view.tab == tab)
                                         .on_click(cx.listener([tab](DebuggerWindow& d, const ClickEvent&, Window&, Cx& cx) {
                                             d.view.tab = tab;
                                             d.send_view(cx.app());
                                             cx.notify();
                                         })));
    }
    // min_h_0 lets the content shrink inside the column, so long lists scroll here instead of
    // stretching the window's layout.
    Div content = div().id("lower").flex_col().flex_1().min_h_0().overflow_y_scroll().bg(rgb(PANEL))
                      .rounded(rems(0.375f)).p(rems(0.5f)).gap(rems(0.25f));
    switch (view.tab) {
        case LowerTab::Breakpoints: content = std::move(content).child(breakpoints_tab(s, cx)); break;
        case LowerTab::Graphics: content = std::move(content).child(graphics_tab(s, system, cx)); break;
        case LowerTab::IoRegisters:
            for (const auto& r : s.io) content = std::move(content).child(div().whitespace_nowrap().child(io_line(r)));
            break;
        case LowerTab::Scheduler:
            // An empty scheduled list gets an explanation, and the loop below then adds nothing.
            if (s.scheduled.empty()) {
                content = std::move(content).child(message("No scheduler: this core ticks every component each cycle."));
            }
            for (const auto& e : s.scheduled) {
                content = std::move(content).child(div().whitespace_nowrap().child(scheduler_line(e)));
            }
            break;
    }
    return div().flex_col().size_full().min_h_0().gap(rems(0.5f)).child(std::move(tabs))
        .child(part(std::move(content), "lower"));
}

// Names are taken in the snapshot's order, so a stop's cpu index selects its name in
// breakpoint_row and watchpoint_row.
AnyElement DebuggerWindow::breakpoints_tab(const dbg::Snapshot& s, Cx& cx) {
    std::vector<std::string> names;
    for (const auto& c : s.cpus) names.push_back(c.first);
    Div out = div().flex_col().gap(rems(0.25f));
    out = std::move(out).child(row().child("Breakpoints (or click the gutter beside an instruction)")
                                   .child(entry_or_button(Field::Breakpoint, "Add…", cx)));
    // One listed stop: its remove button, then its text.
    auto listed = [&](const char* id, size_t i, std::string text, void (DebuggerWindow::*remove)(size_t, App&)) {
        // The button id carries the index, and the listener calls the given remove member with
        // that position as it was when the tab was drawn.
        return row().child(button(id, i, "✕").on_click(
                               cx.listener([i, remove](DebuggerWindow& d, const ClickEvent&, Window&, Cx& cx) {
                                   (d.*remove)(i, cx.app());
                                   cx.notify();
                               })))
            .child(std::move(text));
    };
    for (size_t i = 0; i < breakpoints.size(); ++i) {
        out = std::move(out).child(
            listed("remove-break", i, breakpoint_row(breakpoints[i], names), &DebuggerWindow::remove_breakpoint));
    }
    Div kinds = row().child("Watchpoints: stop after");
    // Kinds come from indexes 0–2 cast to WatchKind, matching kind_label's three cases. Choosing a
    // kind sends nothing: it applies only to watchpoints added later.
    for (size_t k = 0; k < 3; ++k) {
        const auto kind = static_cast<WatchKind>(k);
        kinds = std::move(kinds).child(button("kind", k, kind_label(kind), watch_kind == kind)
                                           .on_click(cx.listener([kind](DebuggerWindow& d, const ClickEvent&, Window&,
                                                                        Cx& cx) {
                                               d.watch_kind = kind;
                                               cx.notify();
                                           })));
    }
    out = std::move(out).child(std::move(kinds).child(entry_or_button(Field::Watchpoint, "Add…", cx)));
    for (size_t i = 0; i < watchpoints.size(); ++i) {
        out = std::move(out).child(
            listed("remove-watch", i, watchpoint_row(watchpoints[i], names), &DebuggerWindow::remove_watchpoint));
    }
    return std::move(out).child(div().text_color(rgb(MUTED))
                                    .child("Watchpoints see the CPU's own loads and stores, not DMA or the HLE BIOS's."));
}

// A cached image is reused only when the width, height and every pixel match. Otherwise a new
// image is made and counted in images_made, and the replaced image is moved to retired_images.
Image DebuggerWindow::picture_image(const emu_core::video::Frame& picture) {
    PictureCache& c = picture_cache;
    if (c.image && c.width == picture.width && c.height == picture.height && c.pixels.size() == picture.pixels.size() &&
        std::equal(c.pixels.begin(), c.pixels.end(), picture.pixels.begin())) {
        return *c.image;
    }
    // Pictures up to 256 wide are rendered at 4 times their size, wider ones at 2 times: a 256 by
    // 192 picture becomes 1024 by 768.
    const uint32_t factor = picture.width <= 256 ? 4 : 2;
    Image image = kivrel::video::render_image(picture, factor);
    ++images_made;
    if (c.image) retired_images.push_back(*c.image);
    c.pixels.assign(picture.pixels.begin(), picture.pixels.end());
    c.width = picture.width;
    c.height = picture.height;
    c.image = image;
    return image;
}

AnyElement DebuggerWindow::graphics_tab(const dbg::Snapshot& s, emu_core::System system, Cx& cx) {
    static constexpr const char* pages[] = {"Tiles", "Map", "Sprites", "Palettes"};
    auto& g = view.graphics;
    // A control that changes the request, then sends the view and redraws.
    auto control = [&](Div b, auto change) {
        // Every control applies its change to view.graphics, then sends the whole view and
        // redraws.
        return std::move(b).on_click(cx.listener([change](DebuggerWindow& d, const ClickEvent&, Window&, Cx& cx) {
            change(d.view.graphics);
            d.send_view(cx.app());
            cx.notify();
        }));
    };
    Div out = div().flex_col().gap(rems(0.25f));
    Div page_row = row();
    for (size_t p = 0; p < 4; ++p) {
        // Page buttons use indexes 0–3, which are later cast to GraphicsPage, so `pages` must keep
        // that enum's order.
        page_row = std::move(page_row).child(control(button("view", p, pages[p], g.page == p),
                                                     [p](auto& r) { r.page = uint8_t(p); }));
    }
    out = std::move(out).child(std::move(page_row));
    const bool gb = system == emu_core::System::Gb;
    // Only the Nds gets engine buttons; on other systems g.engine keeps whatever value it has.
    if (system == emu_core::System::Nds) {
        Div engines = row().child("Engine");
        for (size_t e = 0; e < 2; ++e) {
            engines = std::move(engines).child(control(button("engine", e, e == 0 ? "A" : "B", g.engine == e),
                                                       [e](auto& r) { r.engine = uint8_t(e); }));
        }
        out = std::move(out).child(std::move(engines));
    }
    const auto page = static_cast<GraphicsPage>(g.page);
    if (page == GraphicsPage::Tiles && !gb) {
        Div bases = row().child(fmt::format("From {:08X}", g.base));
        const auto list = presets(system);
        for (size_t i = 0; i < list.size(); ++i) {
            const uint32_t base = list[i].base;
            bases = std::move(bases).child(
                control(button("base", i, list[i].label, g.base == base), [base](auto& r) { r.base = base; }));
        }
        // The ±32K steps use unsigned arithmetic, so stepping below 0 wraps to the top of the
        // address space.
        bases = std::move(bases)
                    .child(control(button("base-down", "−32K"), [](auto& r) { r.base -= 0x8000; }))
                    .child(control(button("base-up", "+32K"), [](auto& r) { r.base += 0x8000; }))
                    .child(entry_or_button(Field::TileBase, "From…", cx))
                    .child(control(button("bpp", g.eight_bpp ? "8bpp" : "4bpp"),
                                   [](auto& r) { r.eight_bpp = !r.eight_bpp; }));
        out = std::move(out).child(std::move(bases));
    }
    if (page == GraphicsPage::Tiles) {
        // The palette index stays within 0–31 in both directions.
        out = std::move(out).child(
            row().child(fmt::format("Palette {}", g.palette))
                .child(control(button("palette-down", "−"), [](auto& r) { r.palette = r.palette > 0 ? r.palette - 1 : 0; }))
                .child(control(button("palette-up", "+"), [](auto& r) { r.palette = r.palette < 31 ? r.palette + 1 : 31; })));
    }
    // The Game Boy offers two map layers, all other systems four; `count` keeps the index inside
    // the chosen array.
    if (page == GraphicsPage::Map) {
        static constexpr const char* gb_layers[] = {"9800", "9C00"};
        static constexpr const char* layers[] = {"BG0", "BG1", "BG2", "BG3"};
        Div layer_row = row().child("Layer");
        const size_t count = gb ? 2 : 4;
        for (size_t i = 0; i < count; ++i) {
            layer_row = std::move(layer_row).child(control(button("layer", i, gb ? gb_layers[i] : layers[i], g.layer == i),
                                                           [i](auto& r) { r.layer = uint8_t(i); }));
        }
        out = std::move(out).child(std::move(layer_row));
    }
    // Without a picture the controls are still drawn, so the request can be changed until the core
    // can draw it.
    if (!s.graphics) return std::move(out).child(message("This core cannot draw that."));
    const auto& picture = s.graphics->picture;
    // The box shows the picture at twice its size up to 256 wide, else at its own size: 256 by 192
    // gives a 512 by 384 box for a 1024 by 768 image, and nearest sampling keeps pixel edges
    // sharp.
    const float scale = picture.width <= 256 ? 2.0f : 1.0f;
    const float w = picture.width * scale, h = picture.height * scale;
    out = std::move(out).child(part(div().id("picture").w(px(w)).h(px(h)).flex_none().child(
                                        img(picture_image(picture)).w(px(w)).h(px(h)).sampling(Sampling::Nearest)),
                                    "picture"));
    // Each of the core's notes goes on its own line below the picture.
    for (const auto& note : s.graphics->notes) out = std::move(out).child(div().child(note));
    return out;
}

}  // namespace kivrel::debugger_window
