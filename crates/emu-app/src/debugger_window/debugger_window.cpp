/*
 * Draws the debugger window and turns its clicks, keys and actions into debugger commands for the
 * emulator view that owns the session. Each render reads the main view's current debug target;
 * when its session differs from the one last seen, attach resets the window's stops, cursor and
 * memory defaults and resends everything. The window's ViewState, breakpoints and watchpoints
 * reach the session as View and SetStops commands through send, which does nothing once the main
 * view is gone. close sends a closed view and empty stops at most once, whether it is triggered by
 * the window closing or by the window entity's release.
 */
#include "debugger_window/debugger_window.hpp"

#include <fmt/format.h>

#include "app/run.hpp"
#include "debugger_window/look.hpp"
#include "emulator/command.hpp"
#include "actions/actions.hpp"
#include "keys/keys.hpp"
#include "view/emulator_view.hpp"
#include "view/starting.hpp"

namespace kivrel::debugger_window {

namespace {

using namespace uifw;
using namespace look;
namespace dbg = kivrel::debugger;

struct Defaults {
    uint32_t memory = 0;
    uint32_t tile_base = 0;
};

// Gives the memory address and tile base shown first for each system; any other system starts both
// at 0.
Defaults defaults_for(emu_core::System s) {
    switch (s) {
        case emu_core::System::Gb: return {0xC000, 0};
        case emu_core::System::Gba:
        case emu_core::System::Nds: return {0x02000000, 0x06000000};
        default: return {};
    }
}

// Breakpoint and step stops carry nothing beyond their CPU; watch hits also their access.
bool same_stop(const dbg::Outcome& a, const dbg::Outcome& b) {
    // render calls this only for kinds 0-3 to react once per new stop, so a second hit of the same
    // breakpoint on the same CPU does not move the view again.
    if (a.cpu != b.cpu || a.kind != b.kind) return false;
    if (a.kind >= 2) return true;
    return a.address == b.address && a.value == b.value && a.size == b.size;
}

Div button_look(Div d, std::string part_name, std::string label, bool chosen) {
    // A chosen button gets the highlight colour instead of the plain grey.
    return part(std::move(d).bg(rgb(chosen ? HIGHLIGHT : 0xE4E4E7)).hover(style().bg(rgb(0xD4D4D8)))
                    .rounded(rems(0.25f)).pl(rems(0.5f)).pr(rems(0.5f)).cursor(Cursor::PointingHand)
                    .whitespace_nowrap().child(std::move(label)),
                "button:" + part_name);
}

}  // namespace

// Addresses up to 0xFFFF print with four digits and larger ones with eight, for example C000 and
// 02000000.
std::string hex_address(uint32_t a) { return a <= 0xFFFF ? fmt::format("{:04X}", a) : fmt::format("{:08X}", a); }

dbg::View to_session_view(const std::optional<ViewState>& view) {
    dbg::View v;
    if (!view) return v;  // Closed
    // A set code address means a fixed listing at that address, and none means following pc. The
    // Breakpoints tab asks the session for no panel data.
    v.code = view->code ? dbg::CodeMode::Fixed : dbg::CodeMode::Follow;
    v.code_address = view->code.value_or(0);
    v.cpu = view->cpu;
    v.graphics = view->graphics;
    v.memory_address = view->memory;
    switch (view->tab) {
    case LowerTab::Breakpoints: v.panel = dbg::Panel::None; break;
    case LowerTab::Graphics: v.panel = dbg::Panel::Graphics; break;
    case LowerTab::IoRegisters: v.panel = dbg::Panel::Io; break;
    case LowerTab::Scheduler: v.panel = dbg::Panel::Scheduler; break;
    }
    return v;
}

std::pair<std::string, bool> run_state_text(const dbg::Snapshot& s) {
    switch (s.stop.kind) {
    case 4: return {"Running", false};
    case 5: return {"Paused", true};
    case 7: return {"Running to the next stop…", true};
    default: break;
    }
    std::vector<std::string> names;
    for (const auto& c : s.cpus) names.push_back(c.first);
    // A stop on a CPU other than the one shown is named only by its CPU, because s.pc belongs to
    // the shown CPU.
    if (s.stop.cpu != s.cpu) {
        return {fmt::format("Stopped by the {}", s.stop.cpu < names.size() ? names[s.stop.cpu] : "CPU"), true};
    }
    return {dbg::describe_stop(s.stop, names, s.pc), true};
}

std::string instruction_bytes(const std::vector<uint8_t>& bytes, bool game_boy, bool thumb) {
    std::string out;
    // Game Boy code lists each byte. Other code groups bytes into little-endian units of 2 in
    // Thumb and 4 otherwise, so Thumb bytes 01 20 show as 2001. A short tail unit prints only its
    // own bytes' digits.
    if (game_boy) {
        for (uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
        return out;
    }
    const size_t unit = thumb ? 2 : 4;
    for (size_t i = 0; i < bytes.size(); i += unit) {
        const size_t n = std::min(unit, bytes.size() - i);
        uint32_t v = 0;
        for (size_t k = 0; k < n; ++k) v |= uint32_t(bytes[i + k]) << (8 * k);
        if (!out.empty()) out += ' ';
        out += fmt::format("{:0{}X}", v, n * 2);
    }
    return out;
}

Div panel(std::string title) {
    std::string name = "panel:" + title;
    return part(div().flex_col().bg(rgb(PANEL)).rounded(rems(0.375f)).p(rems(0.5f)).gap(rems(0.25f))
                    .child(div().text_color(rgb(MUTED)).whitespace_nowrap().child(std::move(title))),
                std::move(name));
}

Div button(std::string id, std::string label, bool chosen) {
    std::string name = id;
    return button_look(div().id(std::move(id)), std::move(name), std::move(label), chosen);
}

Div button(std::string id, size_t number, std::string label, bool chosen) {
    std::string name = fmt::format("{}#{}", id, number);
    // The numbered id keeps repeated buttons that share an id distinct; the part name gets
    // "#number" for the same reason.
    return button_look(div().id(std::move(id), static_cast<long long>(number)), std::move(name), std::move(label), chosen);
}

Div button(std::string id, const char* label, bool chosen) { return button(std::move(id), std::string(label), chosen); }

AnyElement message(std::string text) { return div().p(rems(1)).text_color(rgb(MUTED)).child(std::move(text)); }

Result<WindowHandle<DebuggerWindow>> DebuggerWindow::open(Entity<view::EmulatorView> main, App& app) {
    WindowOptions o;
    o.title = "Debugger";
    // The window is 1180 by 820, centred on the primary display, or on a box of its own size at
    // the origin when no display is reported.
    const Size size{1180, 820};
    Bounds screen{{0, 0}, size};
    if (auto d = app.primary_display()) screen = d->bounds;
    o.bounds = WindowBounds::windowed(Bounds::centered(screen, size));
    o.min_size = Size{900, 560};
    o.app_id = "kivrel";
    std::optional<std::string> deco;
    // When the KIVREL_DECORATIONS environment variable is set, its text is passed to
    // decorations_from; otherwise nothing is passed.
    if (const char* d = std::getenv("KIVREL_DECORATIONS")) deco = std::string(d);
    o.decorations = kivrel::app::decorations_from(deco);
    return app.open_window<DebuggerWindow>(o, [main](Window& w, App& app) {
        return app.new_entity<DebuggerWindow>([&](Cx& cx) {
            DebuggerWindow d;
            d.main_view = main.downgrade();
            d.focus_handle = cx.focus_handle();
            w.focus(d.focus_handle);
            // Any notified change of the main view re-renders this window.
            d.subscriptions.push_back(cx.observe(main, [](DebuggerWindow&, auto, Cx& cx) { cx.notify(); }));
            const uint64_t id = w.id();
            // When the main view is released, this window is removed as well. It is looked up by
            // id because it may already be gone.
            d.subscriptions.push_back(cx.observe_release(main, [id](DebuggerWindow&, App& app) {
                if (Window* win = app.window(id)) win->remove();
            }));
            // The main view holds the window's handle, so the view may outlive its window: the
            // closing step runs when the window goes, and at the latest when the view is released.
            auto weak = cx.weak_entity();
            d.subscriptions.push_back(app.on_window_closed([weak, id](App& app, uint64_t closed) {
                if (closed != id) return;
                // The window may go inside one of the view's own handlers: close after it.
                app.defer([weak](App& app) { weak.update(app, [&](DebuggerWindow& self, Cx&) { self.close(app); }); });
            }));
            // Release also runs close; close's flag makes the second of the two calls do nothing.
            cx.on_release([](DebuggerWindow& self, App& app) { self.close(app); });
            return d;
        });
    });
}

void DebuggerWindow::send(dbg::Command command, App& app) {
    auto main = main_view.upgrade();
    // Once the main view is gone, commands are dropped.
    if (!main) return;
    main->update(app, [&](view::EmulatorView& v, view::EmulatorView::Cx&) {
        v.send_debug(std::move(command));
    });
}

void DebuggerWindow::close(App& app) {
    // closed makes close run once, since the window-closed handler and release can both call it.
    if (closed) return;
    closed = true;
    // A closed view asks for no more snapshots, and empty stops clear the session's breakpoints
    // and watchpoints.
    send(dbg::Command::View{to_session_view(std::nullopt)}, app);
    send(dbg::Command::SetStops{}, app);
}

void DebuggerWindow::send_stops(App& app) { send(dbg::Command::SetStops{breakpoints, watchpoints}, app); }

void DebuggerWindow::change_view(Cx& cx) {
    // Clearing the fixed code address switches the listing back to following pc.
    view.code.reset();
    send_view(cx.app());
    cx.notify();
}

void DebuggerWindow::send_view(App& app) { send(dbg::Command::View{to_session_view(view)}, app); }

std::optional<emu_core::System> DebuggerWindow::system(App& app) {
    std::optional<emu_core::System> out;
    if (auto main = main_view.upgrade()) {
        main->update(app, [&](view::EmulatorView& v, view::EmulatorView::Cx&) {
            if (auto t = v.debug_target()) out = t->system;
        });
    }
    return out;
}

void DebuggerWindow::attach(const DebugTarget& t, Window& window, Cx& cx) {
    // A new session starts from scratch. Stops, cursor, last stop and kept registers are cleared,
    // the memory view and scroll go back to the system's defaults, and the view and empty stops
    // are sent so the session matches the window.
    session = t.session;
    breakpoints.clear();
    watchpoints.clear();
    cursor = {};
    last_stop.reset();
    kept_registers.clear();
    const Defaults d = defaults_for(t.system);
    memory_top = view.memory = d.memory;
    scroll_rest = 0;
    view.graphics = {};
    view.graphics.base = d.tile_base;
    send_view(cx.app());
    send(dbg::Command::SetStops{}, cx.app());
    window.set_title("Debugger — " + kivrel::view::system_long_name(t.system));
}

void DebuggerWindow::run_or_pause(App& app) {
    // drawn_running is what the last render showed, so the button does what its label said.
    if (drawn_running) {
        send(dbg::Command::Pause{}, app);
    } else {
        send(dbg::Command::Continue{}, app);
    }
}

void DebuggerWindow::toggle_breakpoint(size_t cpu, uint32_t address, Cx& cx) {
    // An existing breakpoint with the same CPU and address is removed, otherwise one is added;
    // either way the whole list is resent.
    auto it = std::find_if(breakpoints.begin(), breakpoints.end(),
                           [&](const auto& b) { return b.cpu == cpu && b.address == address; });
    if (it != breakpoints.end()) {
        breakpoints.erase(it);
    } else {
        breakpoints.push_back({cpu, address});
    }
    send_stops(cx.app());
    cx.notify();
}

Div DebuggerWindow::with_actions(Div root, Cx& cx) {
    namespace a = kivrel::actions;
    return std::move(root)
        .on_action<a::TogglePause>(cx.listener([](DebuggerWindow& d, const a::TogglePause&, Window&, Cx& cx) {
            d.run_or_pause(cx.app());
        }))
        .on_action<a::DebugStep>(cx.listener([](DebuggerWindow& d, const a::DebugStep&, Window&, Cx& cx) {
            d.send(dbg::Command::Step{d.view.cpu}, cx.app());
        }))
        .on_action<a::DebugStepOver>(cx.listener([](DebuggerWindow& d, const a::DebugStepOver&, Window&, Cx& cx) {
            d.send(dbg::Command::StepOver{d.view.cpu}, cx.app());
        }))
        .on_action<a::DebugNextFrame>(cx.listener([](DebuggerWindow& d, const a::DebugNextFrame&, Window&, Cx& cx) {
            d.send(dbg::Command::NextFrame{}, cx.app());
        }))
        .on_action<a::CloseWindow>(cx.listener([](DebuggerWindow&, const a::CloseWindow&, Window& w, Cx& cx) {
            // Removal is deferred so the window is not torn down inside its own action handler.
            cx.defer([id = w.id()](App& app) {
                if (Window* win = app.window(id)) win->remove();
            });
        }));
}

AnyElement DebuggerWindow::render(Window& window, Cx& cx) {
    // Images put aside since the last frame are released from the window before drawing.
    for (const Image& image : retired_images) window.drop_image(image);
    retired_images.clear();
    auto root = [&](AnyElement content) -> AnyElement {
        Div r = with_actions(div(), cx)
                    .track_focus(focus_handle)
                    .key_context("Debugger")
                    .on_key_down(cx.listener([](DebuggerWindow& d, const KeyDownEvent& e, Window&, Cx& cx) {
                        d.key_down(e, cx);
                    }))
                    .size_full().flex_col().p(rems(0.5f)).gap(rems(0.5f)).bg(rgb(0xFFFFFF))
                    .font_family("DejaVu Sans Mono").text_size(px(11)).line_height(px(15)).text_color(rgb(TEXT));
        if (auto b = kivrel::probe::begin()) r = std::move(r).child(std::move(*b));
        r = std::move(r).child(std::move(content));
        if (auto e = kivrel::probe::end("debugger")) r = std::move(r).child(std::move(*e));
        return r;
    };
    std::optional<DebugTarget> target;
    if (auto main = main_view.upgrade()) {
        // The target is read fresh from the main view on each render; with no main view there is
        // no target.
        main->update(cx.app(), [&](view::EmulatorView& v, view::EmulatorView::Cx&) { target = v.debug_target(); });
    }
    if (!target) return root(message("Open a game to debug it."));
    // A session that differs from the last one seen resets the window before anything is drawn for
    // it.
    if (session != target->session) attach(*target, window, cx);
    if (!target->snapshot) return root(message("Waiting for the game…"));
    const dbg::Snapshot& s = *target->snapshot;
    // Kinds 0-3 are stops; 4 (running), 5 (paused) and 7 (a step under way) are not.
    const bool stopped = s.stop.kind <= 3;
    // Only a stop that differs from the last one moves the view to the stopping CPU. This leaves
    // the player free to pick another CPU while still stopped.
    if (stopped && (!last_stop || !same_stop(*last_stop, s.stop))) {
        last_stop = s.stop;
        if (s.stop.cpu != view.cpu) {
            view.cpu = s.stop.cpu;
            send_view(cx.app());
            cx.notify();
        }
    }
    // The CPU shown must belong to the target's console; if it does not, the first of that
    // console's CPUs is chosen and the view resent. When the console has no CPUs, the choice is
    // left alone.
    std::vector<size_t> mine;
    for (size_t i = 0; i < s.cpus.size(); ++i) {
        if (s.cpus[i].second == target->console) mine.push_back(i);
    }
    if (!mine.empty() && std::find(mine.begin(), mine.end(), view.cpu) == mine.end()) {
        view.cpu = mine.front();
        send_view(cx.app());
        cx.notify();
    }
    drawn_running = s.stop.kind == 4;
    // Register values are kept from the first render after running stops and cleared when running
    // resumes. Changes are therefore marked against the values at that first stopped render,
    // across any later steps.
    if (s.stop.kind == 4) {
        kept_registers.clear();
    } else if (kept_registers.empty()) {
        for (const auto& r : s.registers) kept_registers.push_back(r.value);
    }
    return root(div().flex_col().size_full().min_h_0().gap(rems(0.5f))
                    .child(toolbar(s, target->console, cx))
                    .child(div().flex_row().flex_grow(3).flex_basis(px(0)).min_h_0().gap(rems(0.5f))
                               .child(disassembly(s, target->system, cx))
                               .child(registers(s))
                               .child(memory(s, target->system, cx)))
                    .child(div().flex_col().flex_grow(2).flex_basis(px(0)).min_h_0()
                               .child(lower_panel(s, target->system, cx))));
}

AnyElement DebuggerWindow::toolbar(const dbg::Snapshot& s, uint32_t console, Cx& cx) {
    Div row = div().flex_row().flex_none().items_center().gap(rems(0.5f));
    // Only CPUs of the target's console get a button; choosing one clears the memory cursor and
    // resends the view.
    for (size_t i = 0; i < s.cpus.size(); ++i) {
        if (s.cpus[i].second != console) continue;
        row = std::move(row).child(button("cpu", i, s.cpus[i].first, i == s.cpu)
                                       .on_click(cx.listener([i](DebuggerWindow& self, const ClickEvent&, Window&, Cx& cx) {
                                           self.view.cpu = i;
                                           self.cursor = {};
                                           self.send_view(cx.app());
                                           cx.notify();
                                       })));
    }
    const bool running = s.stop.kind == 4;
    // command is called at click time with the window, so Step and Step over use the CPU chosen at
    // that moment, not the one at render.
    auto run_button = [&](const char* id, std::string label, const char* keys, auto command) {
        return button(id, fmt::format("{} {}", label, kivrel::keys::shortcut(keys)))
            .on_click(cx.listener([command](DebuggerWindow& self, const ClickEvent&, Window&, Cx& cx) {
                self.send(command(self), cx.app());
            }));
    };
    row = std::move(row)
              .child(button("run", fmt::format("{} {}", running ? "Pause" : "Continue",
                                               kivrel::keys::shortcut("secondary-p")))
                         .on_click(cx.listener([](DebuggerWindow& self, const ClickEvent&, Window&, Cx& cx) {
                             self.run_or_pause(cx.app());
                         })))
              .child(run_button("step", "Step", "secondary-shift-i",
                                [](DebuggerWindow& d) -> dbg::Command { return dbg::Command::Step{d.view.cpu}; }))
              .child(run_button("over", "Step over", "secondary-shift-o",
                                [](DebuggerWindow& d) -> dbg::Command { return dbg::Command::StepOver{d.view.cpu}; }))
              .child(run_button("frame", "Next frame", "secondary-shift-n",
                                [](DebuggerWindow&) -> dbg::Command { return dbg::Command::NextFrame{}; }));
    auto [text, attention] = run_state_text(s);
    return std::move(row).child(
        part(div().whitespace_nowrap().text_color(rgb(attention ? ATTENTION : MUTED)).child(std::move(text)), "run-state"));
}

AnyElement DebuggerWindow::disassembly(const dbg::Snapshot& s, emu_core::System system, Cx& cx) {
    Div header = div().flex_row().flex_none().gap(rems(0.25f)).child(entry_or_button(Field::Code, "Go to…", cx));
    // Follow PC is offered only while a fixed address is shown.
    if (view.code) {
        header = std::move(header).child(button("follow", "Follow PC")
                                             .on_click(cx.listener([](DebuggerWindow& self, const ClickEvent&, Window&,
                                                                      Cx& cx) { self.change_view(cx); })));
    }
    Div rows = div().flex_col().flex_1().min_h_0().overflow_hidden();
    const bool gb = system == emu_core::System::Gb;
    // Thumb grouping is taken from the status text containing "Thumb".
    const bool thumb = s.status.find("Thumb") != std::string::npos;
    for (size_t i = 0; i < s.code.size(); ++i) {
        const auto& ins = s.code[i];
        bool mark = false;
        // A breakpoint mark needs both the shown CPU and the line's address to match.
        for (const auto& b : breakpoints) mark |= b.cpu == s.cpu && b.address == ins.address;
        Div row = div().flex_row().flex_none().whitespace_nowrap()
                      .child(div().id("gutter", static_cast<long long>(i)).w(px(14)).flex_none()
                                 .cursor(Cursor::PointingHand).text_color(rgb(MARK)).child(mark ? "●" : " ")
                                 .on_click(cx.listener([at = ins.address](DebuggerWindow& d, const ClickEvent&, Window&,
                                                                          Cx& cx) {
                                     // Clicking the gutter toggles a breakpoint at that line on
                                     // the CPU being viewed at click time.
                                     d.toggle_breakpoint(d.view.cpu, at, cx);
                                 })))
                      .child(fmt::format("{} {:<9} {}", hex_address(ins.address),
                                         instruction_bytes(ins.bytes, gb, thumb), ins.text));
        // The line at the program counter is highlighted.
        if (ins.address == s.pc) row = std::move(row).bg(rgb(HIGHLIGHT));
        rows = std::move(rows).child(std::move(row));
    }
    return panel("Disassembly").w(px(380)).flex_none().min_h_0().overflow_hidden().child(std::move(header)).child(std::move(rows));
}

AnyElement DebuggerWindow::registers(const dbg::Snapshot& s) {
    // Registers fill the left column first: with 7 registers, half is 4, so registers 0-3 go left
    // and 4-6 go right.
    const size_t half = (s.registers.size() + 1) / 2;
    Div cols[2] = {div().flex_col(), div().flex_col()};
    for (size_t i = 0; i < s.registers.size(); ++i) {
        const auto& r = s.registers[i];
        // A register is marked changed only while kept values exist, which is only when the game
        // is not running.
        const bool changed = i < kept_registers.size() && kept_registers[i] != r.value;
        cols[i < half ? 0 : 1] = std::move(cols[i < half ? 0 : 1])
            .child(div().whitespace_nowrap().text_color(rgb(changed ? ATTENTION : TEXT))
                       .child(fmt::format("{:<4} {:0{}X}", r.name, r.value, std::max<int>(1, int(r.width) / 4))));
    }
    return panel("Registers").id("registers").w(px(220)).flex_none().min_h_0().overflow_hidden()
        .child(div().flex_row().gap(rems(1)).child(std::move(cols[0])).child(std::move(cols[1])))
        .child(div().text_color(rgb(MUTED)).child(s.status));
}

AnyElement DebuggerWindow::memory(const dbg::Snapshot& s, emu_core::System system, Cx& cx) {
    Div header = div().flex_row().flex_wrap().flex_none().gap(rems(0.25f));
    const auto places = regions(system);
    for (size_t i = 0; i < places.size(); ++i) {
        header = std::move(header).child(
            button("region", i, places[i].name)
                .on_click(cx.listener([start = places[i].start, system](DebuggerWindow& self, const ClickEvent&, Window&,
                                                                        Cx& cx) { self.jump_to_region(start, system, cx); })));
    }
    header = std::move(header).child(entry_or_button(Field::Memory, "Go to…", cx));
    Div rows = div().id("memory-rows").flex_col().flex_1().min_h_0().overflow_hidden()
                   .on_scroll_wheel(cx.listener([](DebuggerWindow& d, const ScrollWheelEvent& e, Window&, Cx& cx) {
                       d.wheel(e, cx);
                   }));
    // Rows hold 16 bytes each, starting at memory_address; 256 bytes make 16 full rows, and a
    // shorter snapshot leaves the last row short.
    for (size_t k = 0; k * 16 < s.memory.size(); ++k) {
        const uint32_t at = s.memory_address + uint32_t(16 * k);
        Div row = div().flex_row().flex_none().whitespace_nowrap()
                      .child(div().w(px(70)).flex_none().text_color(rgb(MUTED)).child(hex_address(at)));
        std::string chars;
        for (size_t c = 0; c < 16 && 16 * k + c < s.memory.size(); ++c) {
            const auto& b = s.memory[16 * k + c];
            const uint32_t addr = at + uint32_t(c);
            const bool sel = cursor.selected && cursor.address == addr;
            // A byte without a value shows as "--". While a high nibble is being typed, the
            // selected cell shows that nibble followed by "_".
            std::string text = b ? fmt::format("{:02X}", *b) : "--";
            if (sel && cursor.high) text = fmt::format("{:X}_", *cursor.high);
            Div cell = div().id("byte", static_cast<long long>(16 * k + c)).w(px(20)).flex_none()
                           .cursor(Cursor::PointingHand).child(std::move(text))
                           .on_mouse_down(MouseButton::Left,
                                          cx.listener([addr](DebuggerWindow& d, const MouseDownEvent&, Window&, Cx& cx) {
                                              d.select_byte(addr, cx);
                                          }));
            if (sel) cell = std::move(cell).bg(rgb(HIGHLIGHT));
            row = std::move(row).child(std::move(cell));
            // The text column shows printable ASCII as itself and every other byte as a dot.
            chars += (b && *b >= 0x20 && *b <= 0x7E) ? char(*b) : '.';
        }
        rows = std::move(rows).child(std::move(row).child(div().pl(rems(0.5f)).text_color(rgb(MUTED)).child(chars)));
    }
    return panel("Memory — click a byte and type hex to change it").flex_1().min_w_0().min_h_0().overflow_hidden()
        .child(std::move(header)).child(part(std::move(rows), "memory-rows"));
}

}  // namespace kivrel::debugger_window
