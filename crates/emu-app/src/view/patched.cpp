// Archives and patches turned into playable paths before opening: unpacked and patched
// (game::prepare) on the background pool while the library shows an import in progress, then
// opened; a patch whose base game is unknown asks the player for it.

#include <fmt/format.h>

#include "game/prepare.hpp"
#include "library_view/library_view.hpp"
#include "persist/persist.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

namespace fs = std::filesystem;
using kivrel::romhack::MakeError;

void EmulatorView::prepare_and_open(std::vector<kivrel::game_path::Classified> games, bool from_command_line,
                                    Cx& cx) {
    // An empty list opens nothing and leaves no import entry in the library.
    if (games.empty()) return;
    namespace lv = kivrel::library_view;
    // A patch finds its game among the library's: the library file is read whole first.
    const bool reading = library_view(cx).update(cx.app(), [&](lv::LibraryView& view, lv::LibraryView::Cx& lcx) {
        if (view.loaded()) return false;
        view.when_loaded(
            [games, from_command_line, weak = cx.weak_entity()](lv::LibraryView&, lv::LibraryView::Cx& lcx) {
                // The re-run is posted to the app rather than made inside the library's update
                // callback, and it reaches the view only through the weak handle.
                lcx.app().poster().post([games, from_command_line, weak](uifw::App& app) {
                    weak.update(app, [&](EmulatorView& v, Cx& cx) { v.prepare_and_open(games, from_command_line, cx); });
                });
            },
            lcx);
        return true;
    });
    if (reading) return;
    fs::path shown = kivrel::game::shown_path(games);

    // One progress object is shared by the library's import entry and the background job, so the
    // entry can show the job's stage as it advances.
    auto progress = std::make_shared<lv::AddingProgress>();
    std::shared_ptr<const lv::ChecksumSnapshot> sums;
    uint64_t id = library_view(cx).update(cx.app(), [&](lv::LibraryView& view, lv::LibraryView::Cx& lcx) {
        // Ids come from a running counter, so the continuation removes exactly this entry with
        // added(id) even when several imports overlap.
        uint64_t id = view.next_adding++;
        view.adding.emplace_back(id, lv::Adding{shown, kivrel::persist::file_name(shown), lcx.app().now(), progress});
        // The checksum list is snapshotted here on the foreground; the job reads only the
        // snapshot, never the live library.
        sums = view.checksum_snapshot();
        lcx.notify();
        return id;
    });

    using Prepared = std::pair<emu_core::Result<std::vector<fs::path>, MakeError>, std::vector<fs::path>>;
    auto task = cx.spawn_background<Prepared>(
        [games = std::move(games), sums, progress] {
            // prepare records every path it unpacks, so they can be handed on to open or
            // discarded.
            std::vector<fs::path> unpacked;
            auto paths = kivrel::game::prepare(games, sums->list(), *progress, &unpacked);
            return Prepared{std::move(paths), std::move(unpacked)};
        },
        [id, from_command_line](EmulatorView& v, Prepared prepared, Cx& cx) {
            auto& [result, unpacked] = prepared;
            // The import entry is removed whatever the outcome, before the game opens or the
            // failure is shown.
            if (v.library_screen)
                v.library_screen->update(cx.app(),
                                         [&](lv::LibraryView& view, lv::LibraryView::Cx& lcx) { view.added(id, lcx); });
            if (result) {
                std::vector<std::string> open;
                for (const auto& p : *result) open.push_back(p.string());
                // If the main window has closed meanwhile, nothing opens and the unpacked files
                // are discarded.
                if (uifw::Window* w = cx.app().window(v.window_id)) {
                    // open reads and clears command_line_game on entry, so it is set right before
                    // the call to carry the flag across the background step.
                    v.command_line_game = from_command_line;
                    v.open(std::move(open), *w, cx, std::move(unpacked));
                } else {
                    kivrel::game::discard(unpacked);
                }
                return;
            }
            const MakeError& e = result.error();
            // A patch with no known base game is not refused: the player is asked to choose the
            // game instead.
            if (e.no_game())
                v.choose_base(std::get<MakeError::NoGame>(e.v).patch, cx);
            else
                v.refuse(e.message(), false, from_command_line, cx);
        });
    // Detached, the job and its continuation run to their end without this handle being kept.
    task.detach();
}

void EmulatorView::choose_base(const fs::path& patch, Cx& cx) {
    show_for(fmt::format("Choose the game {} patches", kivrel::persist::file_name(patch)), false, cx);
    std::string patch_path = patch.string();
    prompt_for("Patch", true,
               [patch_path](EmulatorView& v, std::string chosen, uifw::Window& w, Cx& cx) {
                   // The chosen game comes first and the patch second; open plans the pair from
                   // the start, as if both had been given together.
                   v.open({std::move(chosen), patch_path}, w, cx);
               },
               cx);
}

}  // namespace kivrel::view
