// Opening games: every way of choosing a game ends here. The game controller decides what the
// paths come to (archives and patches prepared first; a running game stopped first only when the
// two would share a save or cannot run side by side); the game loads on the framework's
// background pool and starts when it is ready.

#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "game/scripts.hpp"
#include "view/emulator_view.hpp"
#include "view/opening/names.hpp"

namespace kivrel::view {

namespace fs = std::filesystem;

void EmulatorView::keep_for_start(std::optional<std::string> note) {
    std::vector<std::string> parts;
    if (start_note) parts.push_back(std::move(*start_note));
    if (note) parts.push_back(std::move(*note));
    start_note.reset();
    if (!parts.empty()) start_note = opening::join(parts);
}

void EmulatorView::open(std::vector<std::string> given, uifw::Window& window, Cx& cx,
                        std::vector<fs::path> unpacked) {
    using Step = kivrel::game::OpenPlan::Step;
    const bool from_command_line = std::exchange(command_line_game, false);
    kivrel::game::OpenPlan plan = game.plan_open(given);
    if (plan.step == Step::Prepare) {
        prepare_and_open(std::move(plan.games), from_command_line, cx);
        return;
    }
    if (plan.step == Step::Nothing) return;

    // Room for the new game.
    std::optional<std::vector<fs::path>> previous;
    if (plan.stop_running && game.has_session()) {
        previous = game.session()->paths;
        send(kivrel::emulator::Command::SaveCheckpoint{0});
        keep_for_start(stop(window, cx));
    }

    // The notice.
    std::string name = plan.name;
    const auto mb = opening::download_megabytes(plan.games);
    const uint64_t loading = show_for(
        mb ? fmt::format("Downloading the 3DS core, about {} MB, the first time only, then loading {}…", *mb, name)
           : fmt::format("Loading {}…", name),
        false, cx);

    // The load, on the background pool, with the command line's script while it waits for its game: read
    // with the game, it runs as the game starts, before anything the player asks of the game.
    std::array<uint8_t, 2> colours{static_cast<uint8_t>(settings.dmg_colors.kind), settings.dmg_colors.palette};
    using Outcome = emu_core::Result<kivrel::emulator::Opened, kivrel::emulator::Error>;
    struct Loaded {
        Outcome outcome;
        std::optional<std::string> script;  // the script's path, as given
        std::optional<ScriptCommand> run;   // what runs it, or why it cannot be read
    };
    std::optional<std::string> script_path = script;
    // The result travels in a shared box so that a dropped continuation still releases it
    // (closing the game's lock files) as soon as the job ends.
    auto job = [games = std::move(plan.games), colours, unpacked = std::move(unpacked),
                script_path]() -> std::shared_ptr<Loaded> {
        auto loaded = std::make_shared<Loaded>(Loaded{kivrel::game::load(games, colours, unpacked), script_path, {}});
        if (script_path) loaded->run = kivrel::game::scripts::run_command(*script_path);
        return loaded;
    };

    // The continuation.
    uifw::Task task = cx.spawn_background<std::shared_ptr<Loaded>>(
        std::move(job), [name, from_command_line, loading](EmulatorView& v, std::shared_ptr<Loaded> loaded, Cx& cx) {
            using End = kivrel::game::LoadEnd::Step;
            Outcome* outcome = &loaded->outcome;
            // The load has ended: what said it was on its way, still waiting to be shown, is no longer true.
            v.withdraw_notice(loading, cx);
            auto end = v.game.finish_load(*outcome ? nullptr : &outcome->error());
            uifw::Window* window = v.main_window(cx);
            if (end.step == End::Start) {
                if (window) {
                    v.command_line_game = from_command_line;
                    if (loaded->run && v.script == loaded->script) v.script_read = std::move(loaded->run);
                    v.start(std::move(outcome->value()), name, *window, cx);
                }
                return;
            }
            if (end.step == End::Reopen && window) {
                v.keep_for_start(std::move(end.text));
                std::vector<std::string> again;
                for (const auto& p : end.reopen) again.push_back(p.string());
                v.open(std::move(again), *window, cx);
                return;
            }
            v.refuse(std::move(end.text), true, from_command_line, cx);
            if (!v.game.has_session()) {
                if (window) v.set_window_title(*window, "Corvane Emulator");
            } else if (v.library_screen) {
                auto played = v.game.session()->paths;
                v.library_view(cx).update(cx.app(), [&](kivrel::library_view::LibraryView& l,
                                                        kivrel::library_view::LibraryView::Cx& lcx) {
                    l.played(played, lcx);
                });
            }
        });

    // The slot.
    game.set_load(opening::Load<uifw::Task>{std::move(plan.paths), std::move(previous), std::move(task)});
}

uifw::Window* EmulatorView::main_window(Cx& cx) { return cx.app().window(window_id); }

void EmulatorView::set_window_title(uifw::Window& window, std::string title) {
    window_title = std::move(title);
    window.set_title(window_title);
}

void EmulatorView::send(kivrel::emulator::Command command) {
    std::vector<kivrel::emulator::Command> one;
    one.push_back(std::move(command));
    send_all(std::move(one));
}

}  // namespace kivrel::view
