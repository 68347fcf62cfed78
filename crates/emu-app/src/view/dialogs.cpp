// Paths into the main window: the file prompts of Open, Open Game Folder, Insert GBA Cartridge,
// Connect Link Cable and Run Script, files dropped on the window, and the window's actions of
// the held input (player, speed switches, microphone) and of the cheat file.

#include "view/dialogs.hpp"

#include <fmt/format.h>

#include "actions/actions.hpp"
#include "emulator/command.hpp"
#include "game_path/game_path.hpp"
#include "view/emulator_view.hpp"
#include "view/input/wiring.hpp"

namespace kivrel::view {

// Joins the message and each cause with ": ". When the text contains any of three portal-related
// markers, a fixed hint about the desktop portal or zenity is returned instead of the raw error.
std::string dialog_failed(const uifw::Error& error) {
    std::string text = error.message();
    for (const auto& cause : error.causes) text += ": " + cause;
    if (text.find("xdg-desktop-portal") != std::string::npos || text.find("ZBus") != std::string::npos ||
        text.find("org.freedesktop") != std::string::npos)
        return "No file dialog: it needs the desktop portal (xdg-desktop-portal) running or zenity installed. Drop "
               "games on the window instead.";
    return fmt::format("The file dialog didn't open: {}", text);
}

// Returns the refusal to show, or none when a second path may be chosen. A cartridge needs a DS
// session. A link cable needs a session with exactly one player, so a two-player session is
// refused.
std::optional<std::string> refuse_second_path(const Session* s, bool cartridge) {
    if (cartridge) {
        if (!s || s->info.system != emu_core::System::Nds) return "Open a DS game first, then insert a GBA cartridge";
    } else if (!s || s->info.players != 1) {
        return "Open a game first, then connect a second console";
    }
    return std::nullopt;
}

// Builds one "Games" filter with the game, archive and patch extensions in that order. It is
// followed by an "All files" filter with an empty extension list.
std::vector<uifw::FileFilter> game_filters() {
    uifw::FileFilter games{"Games", {}};
    namespace gp = game_path;
    for (std::string_view e : gp::GAME_EXTENSIONS) games.extensions.emplace_back(e);
    for (std::string_view e : gp::ARCHIVE_EXTENSIONS) games.extensions.emplace_back(e);
    for (std::string_view e : gp::PATCH_EXTENSIONS) games.extensions.emplace_back(e);
    return {std::move(games), {"All files", {}}};
}

// Prompts for a single path. Directories are always allowed, files only when files is true, and
// the game filters only when games is true. The answer reaches then only when a path came back and
// the view's window still exists. Errors show a timed notice and a cancel does nothing.
void EmulatorView::prompt_for(std::string button, bool files, Chosen then, Cx& cx, bool games) {
    uifw::PathPromptOptions options;
    options.files = files;
    options.directories = true;
    options.multiple = false;
    options.button_label = std::move(button);
    if (games) options.filters = game_filters();
    auto weak = cx.weak_entity();
    cx.app().prompt_for_paths(options, [weak, then = std::move(then)](uifw::PromptAnswer answer, uifw::App& app) {
        weak.update(app, [&](EmulatorView& v, Cx& cx) {
            switch (answer.kind) {
                case uifw::PromptAnswer::Kind::Error:
                    v.show_timed_failure(dialog_failed(answer.error), cx);
                    return;
                case uifw::PromptAnswer::Kind::Cancelled: return;
                case uifw::PromptAnswer::Kind::Paths: break;
            }
            if (answer.paths.empty()) return;
            uifw::Window* w = app.window(v.window_id);
            if (w) then(v, std::move(answer.paths.front()), *w, cx);
        });
    });
}

void EmulatorView::open_rom(Cx& cx) {
    // The chosen file goes to open as a one-path list.
    prompt_for("Open", true, [](EmulatorView& v, std::string path, uifw::Window& w, Cx& cx) {
        v.open({std::move(path)}, w, cx);
    }, cx);
}

namespace {

using Cx = EmulatorView::Cx;

// The second path of a DS with a GBA cartridge, or of two linked consoles.
void prompt_second(EmulatorView& v, bool cartridge, Cx& cx) {
    // s may be null here. refuse_second_path refuses that case, so s is only dereferenced after it
    // returns none.
    Session* s = v.game.session();
    if (auto refusal = refuse_second_path(s, cartridge)) {
        v.show_for(*refusal, false, cx);
        return;
    }
    // The session's first path is captured so that open receives both paths in order, for example
    // the DS game and then the GBA cartridge.
    std::string first = s->paths.empty() ? std::string() : s->paths.front().string();
    v.prompt_for(cartridge ? "Insert" : "Connect", true,
                 [first](EmulatorView& v, std::string path, uifw::Window& w, Cx& cx) {
                     v.open({first, std::move(path)}, w, cx);
                 },
                 cx);
}

// Registers handler f for action A through cx.listener, passing f only the view, window and
// context.
template <class A, class F>
uifw::Div on(uifw::Div root, Cx& cx, F f) {
    return std::move(root).on_action<A>(
        cx.listener([f](EmulatorView& v, const A&, uifw::Window& w, Cx& cx) { f(v, w, cx); }));
}

}  // namespace

uifw::Div EmulatorView::with_ingame_listeners(uifw::Div root, Cx& cx) {
    namespace a = kivrel::actions;
    root = on<a::OpenRom>(std::move(root), cx, [](EmulatorView& v, uifw::Window&, Cx& cx) { v.open_rom(cx); });
    root = on<a::OpenGameFolder>(std::move(root), cx, [](EmulatorView& v, uifw::Window&, Cx& cx) {
        v.prompt_for("Open", false, [](EmulatorView& v, std::string path, uifw::Window& w, Cx& cx) {
            v.open({std::move(path)}, w, cx);
        }, cx);
    });
    root = on<a::InsertGbaCartridge>(std::move(root), cx,
                                     [](EmulatorView& v, uifw::Window&, Cx& cx) { prompt_second(v, true, cx); });
    root = on<a::ConnectLinkCable>(std::move(root), cx,
                                   [](EmulatorView& v, uifw::Window&, Cx& cx) { prompt_second(v, false, cx); });
    // Scripts need a running session, and their prompt leaves out the game filters.
    root = on<a::RunScript>(std::move(root), cx, [](EmulatorView& v, uifw::Window&, Cx& cx) {
        if (!v.game.has_session()) {
            v.show_for("Open a game first, then run a script", false, cx);
            return;
        }
        v.prompt_for("Run", true, [](EmulatorView& v, std::string path, uifw::Window&, Cx& cx) {
            v.run_script_file(path, cx);
        }, cx, false);
    });
    root = on<a::StopScript>(std::move(root), cx, [](EmulatorView& v, uifw::Window&, Cx&) {
        std::vector<kivrel::emulator::Command> commands;
        commands.emplace_back(kivrel::emulator::Command::StopScript{});
        v.send_all(std::move(commands));
    });
    root = on<a::EditCheats>(std::move(root), cx, [](EmulatorView& v, uifw::Window&, Cx& cx) { v.edit_cheats(cx); });
    root = on<a::SwitchPlayer>(std::move(root), cx, [](EmulatorView& v, uifw::Window&, Cx& cx) {
        const Session* s = v.game.session();
        // players is at least 1, so the cycle never divides by zero. With 2 players, player 1 goes
        // to 0, and without a session the result is always 0.
        uint32_t players = s ? std::max<uint32_t>(s->info.players, 1) : 1;
        uint32_t current = v.input ? v.input->in.player : 0;
        v.switch_player((current + 1) % players, cx);
    });
    root = on<a::ToggleMicrophone>(std::move(root), cx,
                                   [](EmulatorView& v, uifw::Window&, Cx& cx) { v.toggle_microphone(cx); });
    // Only the first of several dropped files is opened.
    return std::move(root).on_drop_files(
        cx.listener([](EmulatorView& v, const uifw::FileDropEvent& e, uifw::Window& w, Cx& cx) {
            // A drop with no paths is ignored.
            if (e.paths.empty()) return;
            v.open({e.paths.front()}, w, cx);
        }));
}

}  // namespace kivrel::view
