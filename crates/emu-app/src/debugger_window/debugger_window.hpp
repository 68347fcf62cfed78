#pragma once
// The Debugger window: a second top-level window that steers the running core only through
// debugger commands and draws the snapshots the emulation thread publishes for it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "debugger/debugger.hpp"
#include "emu_core/debug.hpp"
#include "emu_core/system.hpp"
#include "uifw/app.hpp"
#include "uifw/element.hpp"

namespace kivrel::view {
class EmulatorView;
}

namespace kivrel::debugger_window {

enum class LowerTab : uint8_t { Breakpoints, Graphics, IoRegisters, Scheduler };
enum class Field : uint8_t { Memory, Code, Breakpoint, Watchpoint, TileBase };
enum class WatchKind : uint8_t { Read = 0, Write = 1, Access = 2 };

struct ViewState {
    std::optional<uint32_t> code;  // none: follow the program counter
    size_t cpu = 0;
    emu_core::debug::GraphicsRequest graphics;
    uint32_t memory = 0;
    LowerTab tab = LowerTab::Breakpoints;
};

struct TextEntry {
    std::string text;
    Field field = Field::Memory;
};

struct ByteCursor {
    uint32_t address = 0;
    bool selected = false;
    std::optional<uint8_t> high;  // the high digit typed so far
};

// What the main view offers the window: none when no game runs.
struct DebugTarget {
    uint64_t session = 0;
    uint32_t console = 0;  // the console the keyboard controls
    std::shared_ptr<const kivrel::debugger::Snapshot> snapshot;
    emu_core::System system = emu_core::System::Gb;
};

// The session's form of a view state; none is a closed window.
kivrel::debugger::View to_session_view(const std::optional<ViewState>& view);
// The run-state text and whether it is drawn in the attention colour.
std::pair<std::string, bool> run_state_text(const kivrel::debugger::Snapshot& s);

class DebuggerWindow {
public:
    using Cx = uifw::Context<DebuggerWindow>;

    // Opens the window for the main view; the error when the platform refuses.
    static uifw::Result<uifw::WindowHandle<DebuggerWindow>> open(uifw::Entity<kivrel::view::EmulatorView> main,
                                                                     uifw::App& app);

    uifw::AnyElement render(uifw::Window& window, Cx& cx);

    void send(kivrel::debugger::Command command, uifw::App& app);
    void send_stops(uifw::App& app);
    void change_view(Cx& cx);

    uifw::WeakEntity<kivrel::view::EmulatorView> main_view;
    std::optional<uint64_t> session;
    std::vector<emu_core::debug::Breakpoint> breakpoints;
    std::vector<emu_core::debug::Watchpoint> watchpoints;
    WatchKind watch_kind = WatchKind::Write;
    ViewState view;
    std::optional<TextEntry> entry;
    ByteCursor cursor;
    uint32_t memory_top = 0;
    float scroll_rest = 0.0f;
    std::vector<uint32_t> kept_registers;
    std::optional<kivrel::debugger::Outcome> last_stop;
    uifw::FocusHandle focus_handle;
    std::vector<uifw::Subscription> subscriptions;
    bool drawn_running = false;  // the run state of the last drawing

    // The run button and the Pause/Continue keystroke: decided from the last drawn state.
    void run_or_pause(uifw::App& app);
    // The gutter: adds the breakpoint, or removes it when present.
    void toggle_breakpoint(size_t cpu, uint32_t address, Cx& cx);

private:
    uifw::Div with_actions(uifw::Div root, Cx& cx);
    void attach(const DebugTarget& target, uifw::Window& window, Cx& cx);
    uifw::AnyElement toolbar(const kivrel::debugger::Snapshot& s, uint32_t console, Cx& cx);
    uifw::AnyElement disassembly(const kivrel::debugger::Snapshot& s, emu_core::System system, Cx& cx);
    uifw::AnyElement registers(const kivrel::debugger::Snapshot& s);
    uifw::AnyElement memory(const kivrel::debugger::Snapshot& s);
};

uifw::Div panel(std::string title);
uifw::Div button(std::string id, std::string label, bool chosen = false);
uifw::Div button(std::string id, size_t number, std::string label, bool chosen = false);
uifw::AnyElement message(std::string text);

// Instruction bytes as the disassembly shows them.
std::string instruction_bytes(const std::vector<uint8_t>& bytes, bool game_boy, bool thumb);

}  // namespace kivrel::debugger_window
