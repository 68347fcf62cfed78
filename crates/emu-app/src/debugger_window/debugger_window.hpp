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
#include "uifw/image.hpp"

namespace kivrel::view {
class EmulatorView;
}

namespace kivrel::debugger_window {

enum class LowerTab : uint8_t { Breakpoints, Graphics, IoRegisters, Scheduler };
enum class Field : uint8_t { Memory, Code, Breakpoint, Watchpoint, TileBase };
using WatchKind = emu_core::debug::WatchKind;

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

// The picture last turned into an image by the graphics viewer.
struct PictureCache {
    std::vector<uint32_t> pixels;
    uint16_t width = 0, height = 0;
    std::optional<uifw::Image> image;
};

// A memory region button: its name and first address.
struct Region {
    const char* name;
    uint32_t start;
};

// The regions the memory panel offers for a system, in button order.
std::vector<Region> regions(emu_core::System system);
// The last first address a memory page may have on a system.
uint32_t last_page_start(emu_core::System system);
// "Debugger — {}" names and the entries' prompts.
const char* field_name(Field f);
const char* field_prompt(Field f);
// "0150" below 0x10000, else "02000000".
std::string hex_address(uint32_t address);
// One line of the I/O registers tab and of the scheduler tab.
std::string io_line(const emu_core::debug::IoRegister& r);
std::string scheduler_line(const emu_core::debug::ScheduledEvent& e);
// The rows of the Breakpoints tab; `names` is the snapshot's CPU list.
std::string breakpoint_row(const emu_core::debug::Breakpoint& b, const std::vector<std::string>& names);
std::string watchpoint_row(const emu_core::debug::Watchpoint& w, const std::vector<std::string>& names);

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
    // The closing step: no more snapshots and no stops; a stopped game stays stopped.
    void close(uifw::App& app);
    // Sends the whole view as it stands (the code address unchanged).
    void send_view(uifw::App& app);
    // The running game's system; none when no game runs.
    std::optional<emu_core::System> system(uifw::App& app);

    // One entry place: the open entry for `field`, or the button that opens it.
    uifw::AnyElement entry_or_button(Field field, std::string label, Cx& cx);
    // Applies and closes the open entry.
    void commit_entry(emu_core::System system, Cx& cx);
    // The root's key-down listener: the open entry, else the selected memory byte.
    void key_down(const uifw::KeyDownEvent& e, Cx& cx);
    // The wheel over the memory rows.
    void wheel(const uifw::ScrollWheelEvent& e, Cx& cx);
    // A mouse press on a memory cell.
    void select_byte(uint32_t address, Cx& cx);
    // A memory region button.
    void jump_to_region(uint32_t start, emu_core::System system, Cx& cx);
    // Breakpoints and watchpoints from typed text; the remove buttons.
    void add_breakpoint(uint32_t address, uifw::App& app);
    void add_watchpoint(uint32_t first, std::optional<uint32_t> last, uifw::App& app);
    void remove_breakpoint(size_t position, uifw::App& app);
    void remove_watchpoint(size_t position, uifw::App& app);

    // The tab strip and the chosen tab's content.
    uifw::AnyElement lower_panel(const kivrel::debugger::Snapshot& s, emu_core::System system, Cx& cx);
    // The image for a picture: the cached one when the pixels are unchanged.
    uifw::Image picture_image(const emu_core::video::Frame& picture);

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
    bool closed = false;
    PictureCache picture_cache;
    std::vector<uifw::Image> retired_images;
    uint64_t images_made = 0;  // pictures turned into images, for the cache's tests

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
    uifw::AnyElement memory(const kivrel::debugger::Snapshot& s, emu_core::System system, Cx& cx);
    uifw::AnyElement breakpoints_tab(const kivrel::debugger::Snapshot& s, Cx& cx);
    uifw::AnyElement graphics_tab(const kivrel::debugger::Snapshot& s, emu_core::System system, Cx& cx);
    void follow_cursor(emu_core::System system, uifw::App& app);
    void set_page(uint32_t start, uifw::App& app);
};

uifw::Div panel(std::string title);
uifw::Div button(std::string id, std::string label, bool chosen = false);
uifw::Div button(std::string id, size_t number, std::string label, bool chosen = false);
uifw::Div button(std::string id, const char* label, bool chosen = false);
uifw::AnyElement message(std::string text);

// Instruction bytes as the disassembly shows them.
std::string instruction_bytes(const std::vector<uint8_t>& bytes, bool game_boy, bool thumb);

}  // namespace kivrel::debugger_window
