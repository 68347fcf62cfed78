#pragma once
// The main window's root view: the settings it works from, the bindings, the library, the game
// slot, the notice line and the window's own placement.
//
// Later parts of the program plug in at named points, each in a file of its own:
//   view/library_slot.cpp  library_element      what the window shows while no game runs
//   view/presentation.cpp  game_element, start_readout, start_upscaler
//   view/input_glue.cpp    start_gamepads, focus_in, key handling of the root element
//   view/opening.cpp       open                 turning paths into a running game
//   view/lifecycle.cpp     on_quit, on_released what ends with the window

#include <chrono>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bindings/bindings.hpp"
#include "game_menu/game_menu.hpp"
#include "layout/layout.hpp"
#include "library/library.hpp"
#include "library_view/library_view.hpp"
#include "microphone/microphone.hpp"
#include "settings/settings.hpp"
#include "ui/notice.hpp"
#include "uifw/app.hpp"
#include "uifw/element.hpp"
#include "uifw/window_menus.hpp"
#include "emu_core/result.hpp"
#include "emulator/command.hpp"
#include "emulator/open.hpp"
#include "view/opening/game.hpp"
#include "view/input/input.hpp"
#include "view/screens/readout.hpp"
#include "view/screens/upscaler.hpp"
#include "debugger_window/debugger_window.hpp"
#include "view/session.hpp"

namespace kivrel::randomize_window {
class RandomizeWindow;
}
namespace kivrel::settings_window {
class SettingsWindow;
}
namespace kivrel::guide {
class GuidePanel;
struct GuideGame;
struct GuideEvent;
}

namespace kivrel::view {

struct InputWiring;  // held controls, key routing and the gamepad thread (view/input_glue.cpp)

// The game slot (no game, loading, a running session, or one whose game ended) with the game
// controller's rules of opening, loading and stopping; the window adds what only it has.
using GameSlot = opening::Game<Session, uifw::Task>;

class EmulatorView {
public:
    using Cx = uifw::Context<EmulatorView>;
    // What runs a script file in the session, or why the file cannot be read.
    using ScriptCommand = emu_core::Result<kivrel::emulator::Command, std::string>;

    static constexpr auto NOTICE_TIME = std::chrono::seconds(3);
    static constexpr auto LONG_NOTICE_TIME = std::chrono::seconds(12);
    static constexpr auto SAVE_DELAY = std::chrono::milliseconds(500);

    // Builds the view for the new main window (the constructor of the window's root view).
    static EmulatorView create(std::vector<std::string> paths, std::optional<std::string> script,
                               uifw::Window& window, Cx& cx);
    // Opens the main window with this view as its root.
    static uifw::Result<uifw::WindowHandle<EmulatorView>> open(uifw::App& app, uifw::WindowOptions options,
                                                               std::vector<std::string> paths,
                                                               std::optional<std::string> script);

    uifw::AnyElement render(uifw::Window& window, Cx& cx);

    // Notices and persistence. The notice line (kivrel::ui::NoticeLine) decides which notice shows, for
    // how long, and which wait; the window feeds it and draws what it shows. A notice's time counts from
    // the first frame that shows it on the screen, so a slow start shows it whole.
    using NoticeKeep = kivrel::ui::NoticeKeep;
    using NoticeKind = kivrel::ui::NoticeKind;
    using NoticeSource = kivrel::ui::NoticeSource;
    // A notice of the window's own; its id.
    uint64_t show_for(std::string text, bool long_notice, Cx& cx, NoticeKeep keep = NoticeKeep::Timed,
                      NoticeKind kind = NoticeKind::Answer);
    // A notice from anywhere; its id.
    uint64_t post_notice(kivrel::ui::Notice notice, Cx& cx);
    // Drops a notice that no longer holds true, unless it has been on the screen (NoticeLine::withdraw).
    void withdraw_notice(uint64_t id, Cx& cx);
    // What the shown notice says, and whether it is a long one.
    std::optional<std::string> notice() const;
    bool notice_long() const;
    // Starts the time of the notice a presented frame showed, once, or lets it go on.
    void count_notice_time(Cx& cx);
    // The window is no longer seen: the shown notice's time stops with what it has left.
    void pause_notice_time(Cx& cx);
    // What is shown changed: its old time ends, a picture whose notice is gone is released, and the
    // window draws again.
    void notice_changed(Cx& cx);
    // A failure the user must see: shown long, with later notices waiting behind it.
    void show_failure(std::string text, Cx& cx);
    // A failure shown for a notice's usual time, with later notices waiting behind it.
    void show_timed_failure(std::string text, Cx& cx) {
        (void)show_for(std::move(text), false, cx, NoticeKeep::Timed, NoticeKind::Failure);
    }
    // A game that cannot be opened or started. The command line's game is also told on standard
    // error, and its notice holds: the library's first notices would otherwise replace it at once.
    // It also carries the global bindings file's problem, which that game's start would have told.
    void refuse(std::string text, bool long_notice, bool from_command_line, Cx& cx);
    // Saves the settings; a failure is the failure of the action whose answer `told` is (an id, or 0).
    void save_settings(Cx& cx, uint64_t told = 0);
    void remember_window_place(uifw::Window& window, Cx& cx);
    // Stores a changed placement and saves the settings 500 ms after the last change.
    void note_window_place(const kivrel::settings::WindowPlace& place, Cx& cx);
    void window_activation(uifw::Window& window, Cx& cx);
    static void apply_look(kivrel::theme::Accent accent, kivrel::settings::AppIcon icon, uifw::App& app);
    void refresh_menus(uifw::App& app);

    // The Settings window (view/settings_link.cpp): brings it to the front or opens it.
    void show_settings_at(Cx& cx);
    // Applies what `set` changes in the shown settings, one step, saving as each step does.
    void apply_picked(const std::function<void(kivrel::settings::Settings&)>& set, Cx& cx);
    uifw::Div with_settings_actions(uifw::Div root, Cx& cx);
    // Set when the window opens; stale once it closes (a use then fails and opens a new one).
    std::optional<uifw::WindowHandle<kivrel::settings_window::SettingsWindow>> settings_window;

    // The Randomize window (view/randomizer_link.cpp): brings the open one to the front (reading the
    // games again when it shows an outcome) or opens one on the game at the path.
    void show_randomizer(std::optional<std::filesystem::path> path, Cx& cx);
    uifw::Div with_randomizer_actions(uifw::Div root, Cx& cx);
    std::optional<uifw::WindowHandle<kivrel::randomize_window::RandomizeWindow>> randomize_window;
    bool opening_randomizer = false;
    // The in-game menu's randomizer entries (view/game_menu.cpp): the set-up opens the window on the
    // played game's library game; the row is read again in the background.
    void set_up_randomizer(Cx& cx);
    void read_menu_randomizer(Cx& cx);

    // Extension points (see the file list above).
    uifw::AnyElement library_element(uifw::Window& window, Cx& cx);
    uifw::Entity<kivrel::library_view::LibraryView>& library_view(Cx& cx);
    void library_key_down(const uifw::KeyDownEvent& event, Cx& cx);
    uifw::AnyElement game_element(uifw::Window& window, Cx& cx);
    void start_readout(Cx& cx);
    void start_upscaler(Cx& cx);
    void start_gamepads(Cx& cx);
    void focus_in(uifw::Window& window, Cx& cx);
    // The root element's key-down, key-up and modifier listeners.
    uifw::Div with_key_listeners(uifw::Div root, Cx& cx);
    // `unpacked`: files an archive gave for this opening, removed if it fails.
    void open(std::vector<std::string> paths, uifw::Window& window, Cx& cx,
              std::vector<std::filesystem::path> unpacked = {});

    // Game opening and the session (view/opening.cpp, view/lifecycle.cpp).
    void keep_for_start(std::optional<std::string> note);
    // Ends the running game; the last messages of the stopped game, if any.
    std::optional<std::string> stop(uifw::Window& window, Cx& cx);
    // Sends commands to the session, in order, while one is present (view/input_glue.cpp).
    void send_all(std::vector<kivrel::emulator::Command> commands);
    // Archives and patches become playable paths first (game::prepare, view/patched.cpp).
    void prepare_and_open(std::vector<kivrel::game_path::Classified> games, bool from_command_line, Cx& cx);
    // Reads and sends the players' cheats (game::CheatFiles); the note for the start notice.
    std::optional<std::string> reload_cheats(Cx& cx);
    // Runs a Lua script in the session (view/scripts.cpp).
    // Reads the script off the UI thread and runs it in the session. One named on the command line
    // that cannot be read is also told on standard error, and its failure holds.
    void run_script_file(const std::filesystem::path& path, Cx& cx, bool from_command_line = false);
    void on_quit(uifw::App& app);
    void on_released(uifw::App& app);

    // Screen presentation (view/presentation.cpp, view/display_actions.cpp).
    // Forces every screen image to be rebuilt at the next drawing; drops the backdrop.
    void rebuild_images(Cx& cx);
    void set_picture(kivrel::settings::PictureStyle picture, Cx& cx);
    void set_resolution_3d(kivrel::picture::Resolution3d choice, Cx& cx);
    void rotate(kivrel::layout::Rotation rotation, Cx& cx);
    void set_backdrop(bool ambient, Cx& cx);
    // Stops the speed readout and clears what it shows.
    void stop_readout();
    // The root element's handlers of the display choices.
    uifw::Div with_display_actions(uifw::Div root, Cx& cx);
    // The status column: import progress, the notice and the speed readout.
    std::optional<uifw::AnyElement> status_column(Cx& cx);
    // ---- A game's life: starting, the session's events, stopping, the window's actions and
    // the state slot (view/starting.cpp, view/lifecycle.cpp, view/action_listeners.cpp, view/slot_choice.cpp).
    void start(kivrel::emulator::Opened opened, std::string name, uifw::Window& window, Cx& cx);
    void handle_event(const kivrel::emulator::Event& event, Cx& cx);
    // Adds the play time counted so far to the library entries of the consoles' games.
    void record_play_time(uifw::App& app);
    void close_game(uifw::Window& window, Cx& cx);
    void change_state_slot(bool forward, Cx& cx);
    // The path prompt of "Add to Library" (files and folders) and "Add Game Folders".
    void add_chosen(bool folders, Cx& cx);
    // The root element's action listeners.
    uifw::Div with_action_listeners(uifw::Div root, Cx& cx);
    void set_window_title(uifw::Window& window, std::string title);
    // The main window, while it is open.
    uifw::Window* main_window(Cx& cx);
    // Closes the in-game menu when one is open; true when it was.
    bool close_game_menu(Cx& cx);
    void send(kivrel::emulator::Command command);
    // ---- The Debugger window's glue (view/debugger_glue.cpp).
    // None without a running game; reading it re-arms the snapshot notice.
    std::optional<kivrel::debugger_window::DebugTarget> debug_target();
    void send_debug(kivrel::debugger::Command command);
    // Sends step(the CPU the Debugger window shows); nothing without a Debugger window, whose
    // stale handle is forgotten.
    void step_in_debugger(const std::function<kivrel::debugger::Command(size_t)>& step, uifw::App& app);
    void show_debugger(Cx& cx);
    uifw::Div with_debugger_listeners(uifw::Div root, Cx& cx);
    std::optional<uifw::WindowHandle<kivrel::debugger_window::DebuggerWindow>> debugger_window;
    // Stands in for the emulation thread's snapshots of a session without one (tests).
    std::function<std::shared_ptr<const kivrel::debugger::Snapshot>()> snapshot_tap;
    std::string window_title = "Corvane Emulator";
    uifw::Task slot_task;  // the pending read of a state slot
    // ---- end of a game's life

    // ---- The Guide's parts (view/guide_glue.cpp).
    // Builds the question field and the panel and subscribes to them (the window's construction).
    void start_guide(uifw::Window& window, Cx& cx);
    // The running game as the Guide describes it; none without a game.
    std::optional<kivrel::guide::GuideGame> guide_game(uifw::App& app) const;
    void open_guide(uifw::Window& window, Cx& cx);
    void screenshot_for_guide(Cx& cx);
    void hide_guide_pill_later(Cx& cx);
    void tell_guide_settings(Cx& cx);
    void guide_event(const kivrel::guide::GuideEvent& event, uifw::Window& window, Cx& cx);
    // Tells the panel the running game (none when no game runs).
    void tell_guide_game(Cx& cx);
    // Whether the Guide is shown with its question field focused.
    bool guide_focused(const uifw::Window& window, uifw::App& app) const;
    // Gives the keys back to the game when the question field has them.
    void leave_guide_field(uifw::Window& window, Cx& cx);
    // A game stops: the keys go back to the window, the panel has no game.
    void guide_game_ended(uifw::Window& window, Cx& cx);
    // The Guide column beside the screens, its tint and the pill over the game.
    void add_guide_layers(uifw::Div& layers, float guide_width, uifw::Window& window, Cx& cx);
    std::optional<uifw::AnyElement> guide_pill(Cx& cx);
    // The pointer moved over the game: far enough right of the screens it shows the pill.
    void reveal_guide_pill(float px, Cx& cx);
    uifw::Div with_guide_listeners(uifw::Div root, Cx& cx);
    std::optional<uifw::Entity<kivrel::guide::GuidePanel>> guide;
    uifw::Task pill_task;
    bool pill_hovered = false;
    std::optional<std::chrono::steady_clock::time_point> pill_shown_at;
    float guide_column = 0.0f;  // the Guide column's width in the last drawing; 0 while none is shown
    // ---- end of the Guide's parts

    // ---- Input, paths in and the in-game menu (view/input_glue.cpp, view/dialogs.cpp,
    // view/game_menu.cpp, view/cheat_files.cpp, view/scripts.cpp, view/patched.cpp).
    struct MenuSlot {
        uifw::Entity<kivrel::game_menu::GameMenu> menu;
        uifw::Subscription subscription;
    };
    // The context the held controls are synced with for the current player.
    kivrel::view::input::InputContext input_context() const;
    bool menu_open() const { return game_menu.has_value(); }
    // Escape during play: release, pause, fill and show the menu, save the resume point.
    void open_game_menu(uifw::Window& window, Cx& cx);
    void menu_event(const kivrel::game_menu::GameMenuEvent& event, uifw::Window& window, Cx& cx);
    // Drops the in-game menu without resuming (the game stops or is replaced).
    void drop_game_menu(Cx& cx);
    // The in-game menu's randomizer row for a library game.
    static std::optional<kivrel::game_menu::RandomizerRow> randomizer_row(const kivrel::library::Game* game,
                                                                         bool randomizable, bool spoiler);
    // Gives the keyboard, pointer and gamepads to another console.
    void switch_player(uint32_t player, Cx& cx);
    void toggle_microphone(Cx& cx);
    // Each new frame: the loudness the microphone measured, sent when it changed.
    void forward_microphone();
    // Cheat files of the running game.
    std::vector<kivrel::game_menu::CheatRow> menu_cheats();
    void refresh_menu_cheats(Cx& cx);
    void toggle_cheat(size_t index, Cx& cx);
    void edit_cheats(Cx& cx);
    // One path prompt; `then` gets the first chosen path. Its files are games unless `games` is false.
    using Chosen = std::function<void(EmulatorView&, std::string, uifw::Window&, Cx&)>;
    void prompt_for(std::string button, bool files, Chosen then, Cx& cx, bool games = true);
    void open_rom(Cx& cx);
    void choose_base(const std::filesystem::path& patch, Cx& cx);
    // The root element's listeners of this group: actions and dropped files.
    uifw::Div with_ingame_listeners(uifw::Div root, Cx& cx);
    // The pointer listeners of the element that shows the game.
    uifw::Div with_pointer_listeners(uifw::Div game_area, Cx& cx);
    std::optional<MenuSlot> game_menu;
    // The menus drawn in the window: the button at the top right, or F10.
    std::optional<uifw::Entity<uifw::WindowMenus>> window_menus;
    // The open microphone and its level while the microphone is on.
    std::optional<kivrel::microphone::Opened> microphone;
    // Sees every command sent while a session is present (tests).
    std::function<void(const kivrel::emulator::Command&)> command_tap;
    // ---- end of input, paths in and the in-game menu

    // Members, in release order from `focus` to `subscriptions`.
    kivrel::settings::Settings settings;
    uifw::FocusHandle focus;
    kivrel::bindings::Bindings bindings;  // the global bindings; the input state takes them over
    std::optional<std::string> start_note;
    // The global bindings file's problem found at construction while the command line's game is
    // on its way: its start reads the file again and tells it then, its refusal tells this one.
    std::optional<std::string> opening_bindings_note;
    // The game named on the command line is on its way: set by `create`, taken by the `open` it
    // calls and handed on through preparing, loading and starting, so that its refusal is told
    // as `refuse` tells it.
    bool command_line_game = false;
    uifw::Task save_task;
    std::optional<std::filesystem::path> settings_path;
    uifw::Task readout_task;
    std::optional<std::string> readout;
    // The running game; declared before the library view so that it ends after it.
    GameSlot game;
    kivrel::library::Library library;  // read here; the library view takes it over
    std::optional<std::filesystem::path> library_path;
    // The library file's version as it was read; or, for a large file, that the library view reads it.
    std::optional<kivrel::library::FileStamp> library_stamp;
    bool library_read_later = false;
    std::optional<uifw::Entity<kivrel::library_view::LibraryView>> library_screen;
    std::optional<std::string> script;
    // The command line's script, read with its game's load: what runs it, or why it cannot be read.
    std::optional<ScriptCommand> script_read;
    std::vector<kivrel::layout::Placement> placements;  // where the last drawing put the screens
    kivrel::ui::NoticeLine notices;
    uifw::Task notice_task;  // ends the shown notice's time
    uifw::Instant notice_due;  // when it does
    std::optional<uifw::Image> slot_picture;  // shown beside its notice
    uint64_t slot_picture_notice = 0;          // that notice's id
    uint64_t start_told = 0;  // the running game's start notice, which its resume point continues
    uint64_t game_told = 0;   // the session's last answer, which a failure of its action completes
    std::vector<uifw::Image> retired_images;  // released from the window by the next drawing
    uifw::Task pad_task;
    std::shared_ptr<InputWiring> input;
    std::vector<uifw::Subscription> subscriptions;
    bool save_waiting = false;  // save_task holds a placement save
    bool guide_open = false;
    bool fixed_layout = false;
    uint64_t starts = 0;
    uint64_t window_id = 0;
    std::optional<bool> drawing_flag;  // the window buttons' visibility last applied
    // Screen presentation.
    std::unique_ptr<screens::Upscaler> upscaler = std::make_unique<screens::Upscaler>();
    bool upscaler_watching = false;  // a foreground task waits for the batch on the GPU
    screens::ReadoutSample readout_sample;
};

// Start-up notes joined by " · ".
std::string join_notes(const std::vector<std::string>& notes);

}  // namespace kivrel::view
