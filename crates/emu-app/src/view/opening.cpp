// Opening games: every way of choosing a game ends here. Archives and patches are prepared
// first; a running game is stopped first only when the two would share a save or cannot run
// side by side; the game loads on the framework's background pool and starts when it is ready.

#include <filesystem>

#include <fmt/format.h>

#include "emu_3ds/header.hpp"
#include "emu_mkxp/folders.hpp"
#include "emu_os/folders.hpp"
#include "persist/persist.hpp"
#include "romhack/romhack.hpp"
#include "view/emulator_view.hpp"
#include "view/opening/names.hpp"

namespace kivrel::view {

namespace fs = std::filesystem;

namespace opening {

std::string display_name(const std::vector<fs::path>& paths) {
    std::string out;
    for (const auto& p : paths) {
        if (!out.empty()) out += " + ";
        fs::path last = p.filename();
        bool plain = !last.empty() && last != "." && last != "..";
        out += persist::text(plain ? last : p);
    }
    return out;
}

std::vector<fs::path> absolute_paths(const std::vector<std::string>& paths) {
    std::vector<fs::path> out;
    out.reserve(paths.size());
    for (const auto& p : paths) {
        std::error_code ec;
        fs::path a = fs::absolute(fs::path(p), ec);
        out.push_back(ec ? fs::path(p) : a);
    }
    return out;
}

bool same_paths(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].compare(b[i]) != 0) return false;
    return true;
}

std::vector<std::string> save_keys(const std::vector<fs::path>& paths) {
    std::vector<std::string> keys;
    for (const auto& p : paths) {
        fs::path save;
        if (auto folder = emu_mkxp::game_folder(p))
            save = persist::GameFiles::named(*folder, "sav");
        else
            save = persist::GameFiles::named(persist::GameFiles::of(p).base, "sav");
        keys.push_back(persist::backup_key(save));
    }
    return keys;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += " · ";
        out += p;
    }
    return out;
}

}  // namespace opening

namespace {

bool is_archive_or_patch(const std::string& path) {
    fs::path p(path);
    return kivrel::emulator::is_archive(p) || kivrel::romhack::is_patch(p);
}

// The session's save keys: the battery save of each of its game files.
std::vector<std::string> session_keys(const Session& s) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < s.files.size(); ++i) {
        std::optional<fs::path> folder;
        if (i < s.paths.size()) folder = emu_mkxp::game_folder(s.paths[i]);
        fs::path save = persist::GameFiles::named(folder ? *folder : s.files[i].base, "sav");
        keys.push_back(persist::backup_key(save));
    }
    return keys;
}

bool runs_outside(const fs::path& p) { return emu_3ds::is_game(p) || emu_mkxp::game_folder(p).has_value(); }

}  // namespace

void EmulatorView::keep_for_start(std::optional<std::string> note) {
    std::vector<std::string> parts;
    if (start_note) parts.push_back(std::move(*start_note));
    if (note) parts.push_back(std::move(*note));
    start_note.reset();
    if (!parts.empty()) start_note = opening::join(parts);
}

void EmulatorView::open(std::vector<std::string> given, uifw::Window& window, Cx& cx) {
    // Archives and patches become playable paths first.
    for (const auto& p : given)
        if (is_archive_or_patch(p)) {
            prepare_and_open(std::move(given), window, cx);
            return;
        }

    // Absolute paths, links left as they are.
    std::vector<fs::path> paths = opening::absolute_paths(given);

    // The same game loading already.
    if (auto* load = game.load()) {
        if (opening::same_paths(load->paths, paths)) return;
    } else if (paths.empty()) {
        return;
    }

    // Room for the new game.
    std::optional<std::vector<fs::path>> previous;
    if (Session* s = game.session()) {
        bool all_loadable = !paths.empty();
        for (const auto& p : paths) all_loadable = all_loadable && kivrel::emulator::loadable(p);
        if (all_loadable) {
            auto ours = session_keys(*s);
            auto theirs = opening::save_keys(paths);
            bool share = false;
            for (const auto& a : ours)
                for (const auto& b : theirs) share = share || a == b;
            bool apart = s->info.system == emu_core::System::RpgMaker || s->info.system == emu_core::System::N3ds;
            for (const auto& p : paths) apart = apart || runs_outside(p);
            if (share || apart) {
                previous = s->paths;
                send(kivrel::emulator::Command::SaveCheckpoint{0});
                keep_for_start(stop(window, cx));
            }
        }
    }

    // The notice.
    std::string name = opening::display_name(paths);
    show_for(fmt::format("Loading {}…", name), false, cx);

    // The load, on the background pool.
    std::array<uint8_t, 2> colours{static_cast<uint8_t>(settings.dmg_colors.kind), settings.dmg_colors.palette};
    using Outcome = emu_core::Result<kivrel::emulator::Opened, kivrel::emulator::Error>;
    // The result travels in a shared box so that a dropped continuation still releases it
    // (closing the game's lock files) as soon as the job ends.
    auto job = [paths, colours]() -> std::shared_ptr<Outcome> {
        auto locks = kivrel::emulator::default_lock_folder();
        return std::make_shared<Outcome>(kivrel::emulator::open_with(paths, colours, locks));
    };

    // The continuation.
    uifw::Task task = cx.spawn_background<std::shared_ptr<Outcome>>(
        std::move(job), [name](EmulatorView& v, std::shared_ptr<Outcome> outcome, Cx& cx) {
            auto load = v.game.take_load();
            std::optional<std::vector<fs::path>> previous;
            if (load) {
                previous = std::move(load->previous);
                load->task.detach();  // this very continuation
            }
            uifw::Window* window = v.main_window(cx);
            if (*outcome) {
                if (window) v.start(std::move(outcome->value()), name, *window, cx);
                return;
            }
            std::string text = outcome->error().chain();
            if (previous && window) {
                v.keep_for_start(std::move(text));
                std::vector<std::string> again;
                for (const auto& p : *previous) again.push_back(p.string());
                v.open(std::move(again), *window, cx);
                return;
            }
            v.show_for(std::move(text), true, cx);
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
    game.set_load(opening::Load<uifw::Task>{std::move(paths), std::move(previous), std::move(task)});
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
