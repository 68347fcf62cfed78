/*
 * Helpers behind opening a game: given paths are made absolute, named and compared, and the
 * battery-save keys of the running game and the new one decide whether the running one must stop
 * first. plan_open turns all this into one OpenPlan step. load opens the classified games off the
 * UI thread and removes the unpacked files when it fails. last_message and last_messages turn the
 * events a stopped session left behind into one note, joined with join like the other notes.
 */
#include "game/controller.hpp"

#include "game/prepare.hpp"

#include <fmt/format.h>

#include "emu_3ds/consoles.hpp"
#include "emu_3ds/header.hpp"
#include "emu_3ds/install.hpp"
#include "emu_mkxp/folders.hpp"

namespace kivrel::game {

namespace fs = std::filesystem;

// For example, "/roms/a.gb" and "/roms/b.gb" give "a.gb + b.gb". A path ending in a separator,
// ".", or ".." has no plain last component and is shown whole.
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
        // The error_code form of absolute does not throw, so a failure keeps the path as given.
        fs::path a = fs::absolute(fs::path(p), ec);
        out.push_back(ec ? fs::path(p) : a);
    }
    return out;
}

bool same_paths(const std::vector<fs::path>& a, const std::vector<fs::path>& b) {
    if (a.size() != b.size()) return false;
    // compare works element by element without resolving links, so "a/./b" and "a/b" differ.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].compare(b[i]) != 0) return false;
    return true;
}

std::vector<std::string> save_keys(const std::vector<game_path::Classified>& games) {
    std::vector<std::string> keys;
    for (const auto& g : games) {
        fs::path save;
        // An RPG Maker game's save key is taken from its folder; any other game's comes from its
        // game file's base name.
        if (g.rpg_maker)
            save = persist::GameFiles::named(*g.rpg_maker, "sav");
        else
            save = persist::GameFiles::named(persist::GameFiles::of(g.path).base, "sav");
        keys.push_back(persist::backup_key(save));
    }
    return keys;
}

std::optional<uint64_t> download_megabytes(const std::vector<game_path::Classified>& games) {
    // Only a single 3DS game gets a download size.
    if (games.size() != 1 || !games[0].n3ds) return std::nullopt;
    auto folder = emu_3ds::data_dir();
    if (!folder) return std::nullopt;
    auto pins = emu_3ds::install::pins();
    if (!pins || pins->installed(*folder)) return std::nullopt;
    // Adding 999999 before dividing rounds up: 1500000 bytes gives 2, and a single byte gives 1.
    return (pins->missing_bytes(*folder) + 999999) / 1000000;  // at least 1 for a small download
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        // Empty parts are skipped, so no separator is doubled or left dangling.
        if (p.empty()) continue;
        if (!out.empty()) out += " · ";
        out += p;
    }
    return out;
}

namespace {

// The running game's save keys: the battery save of each of its game files.
std::vector<std::string> running_keys(const Running& r) {
    std::vector<std::string> keys;
    for (size_t i = 0; i < r.files.size(); ++i) {
        std::optional<fs::path> folder;
        // A file that emu_mkxp::game_folder places in a game folder takes its save key from that
        // folder, in line with how save_keys keys RPG Maker games.
        if (i < r.paths.size()) folder = emu_mkxp::game_folder(r.paths[i]);
        fs::path save = persist::GameFiles::named(folder ? *folder : r.files[i].base, "sav");
        keys.push_back(persist::backup_key(save));
    }
    return keys;
}

}  // namespace

OpenPlan plan_open(const std::vector<std::string>& given, const std::optional<Running>& running,
                   const std::vector<fs::path>* loading) {
    OpenPlan plan;
    std::vector<fs::path> paths = absolute_paths(given);
    auto classified = [&] {
        std::vector<game_path::Classified> games;
        games.reserve(paths.size());
        for (const auto& p : paths) games.push_back(game_path::classify(p));
        return games;
    };
    // Any archive or patch sends the whole list to Prepare, before the loading and running checks.
    for (const auto& p : paths)
        if (game_path::is_archive(p) || game_path::is_patch(p)) {
            plan.step = OpenPlan::Step::Prepare;
            plan.games = classified();
            plan.paths = std::move(paths);
            return plan;
        }

    if (loading) {
        // The same paths already loading give Nothing; different paths go on to a new load. With
        // nothing loading, an empty list gives Nothing.
        if (same_paths(*loading, paths)) return plan;
    } else if (paths.empty()) {
        return plan;
    }

    // Each new path is looked at once; the checks below and the load read the record.
    plan.games = classified();
    if (running) {
        const auto& games = plan.games;
        // Whether to stop is decided only when there is at least one game and every game is
        // loadable.
        bool all_loadable = !games.empty();
        for (const auto& g : games) all_loadable = all_loadable && g.loadable();
        if (all_loadable) {
            auto ours = running_keys(*running);
            auto theirs = save_keys(games);
            bool share = false;
            for (const auto& a : ours)
                for (const auto& b : theirs) share = share || a == b;
            // The running game stops whatever the saves if it is an RPG Maker or 3DS game, or if
            // any new game runs outside.
            bool apart = running->system == emu_core::System::RpgMaker || running->system == emu_core::System::N3ds;
            for (const auto& g : games) apart = apart || g.runs_outside();
            plan.stop_running = share || apart;
        }
    }

    plan.step = OpenPlan::Step::Load;
    plan.name = display_name(paths);
    plan.paths = std::move(paths);
    return plan;
}

emu_core::Result<emulator::Opened, emulator::Error> load(const std::vector<game_path::Classified>& games,
                                                         std::array<uint8_t, 2> gb_options,
                                                         const std::vector<std::filesystem::path>& unpacked) {
    auto opened = emulator::open_with(games, gb_options, emulator::default_lock_folder());
    // Files unpacked for this opening are removed only when opening fails.
    if (!opened) discard(unpacked);
    return opened;
}

std::optional<std::string> last_message(const emulator::Event& e) {
    using K = emulator::Event::Kind;
    switch (e.kind) {
        case K::StateSaved:
            // Saving state 0 gives no note, and loading state 0 is told as picking up where the
            // player left off.
            if (e.value == 0) return std::nullopt;
            return fmt::format("Saved state {}", e.value);
        case K::StateLoaded:
            if (e.value == 0) return std::string("Picked up where you left off");
            return fmt::format("Loaded state {}", e.value);
        case K::Failed:
        case K::Notice:
        case K::Output:
        case K::Warning:
        case K::Ended: return e.text;
        case K::Frame:
        case K::Snapshot:
        case K::Recording:
        case K::Resumed: return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> last_messages(emu_core::Receiver<emulator::Event>& events) {
    std::vector<std::string> texts;
    // try_recv drains every waiting event without blocking.
    while (auto e = events.try_recv())
        if (auto text = last_message(*e)) texts.push_back(std::move(*text));
    if (texts.empty()) return std::nullopt;
    return join(texts);
}

}  // namespace kivrel::game
