// Archives and patches turned into playable paths before opening: unpacked and patched on the
// background pool while the library shows an import in progress, then opened; a patch whose
// base game is unknown asks the player for it.

#include "view/patched.hpp"

#include <fmt/format.h>

#include "library_view/library_view.hpp"
#include "persist/persist.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

namespace fs = std::filesystem;
using kivrel::romhack::MakeError;

namespace patched {

namespace {

MakeError failed(std::string message) { return MakeError{MakeError::Failed{std::move(message)}}; }

fs::path absolute_or_same(const fs::path& p) {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    return ec ? p : a;
}

}  // namespace

fs::path shown_path(const std::vector<fs::path>& paths) {
    for (const auto& p : paths)
        if (kivrel::archive::is_archive(p)) return absolute_or_same(p);
    for (const auto& p : paths)
        if (kivrel::romhack::is_patch(p)) return absolute_or_same(p);
    return paths.empty() ? fs::path() : paths.front();
}

emu_core::Result<std::vector<fs::path>, MakeError> prepare(const std::vector<fs::path>& paths,
                                                           const kivrel::romhack::Candidates& library,
                                                           kivrel::archive::Progress& progress) {
    std::vector<fs::path> games, patches;
    for (const auto& p : paths) {
        std::vector<fs::path> group;
        if (kivrel::archive::is_archive(p)) {
            auto unpacked = kivrel::archive::unpack(p, progress);
            if (!unpacked) return emu_core::err(failed(unpacked.error()));
            group = std::move(*unpacked);
        } else {
            group.push_back(p);
        }
        bool game_taken = false, patch_taken = false;
        for (const auto& g : group) {
            bool patch = kivrel::romhack::is_patch(g);
            if (patch && !patch_taken) {
                patches.push_back(g);
                patch_taken = true;
            } else if (!patch && !game_taken) {
                games.push_back(g);
                game_taken = true;
            }
        }
    }
    if (patches.empty()) return games;
    if (patches.size() > 1) return emu_core::err(failed("Open one patch at a time"));
    if (games.size() > 1) return emu_core::err(failed("Open a patch with just the game it patches"));
    std::optional<fs::path> game;
    if (!games.empty()) game = games.front();
    auto made = kivrel::romhack::make(patches.front(), game, library);
    if (!made) return emu_core::err(std::move(made.error()));
    return std::vector<fs::path>{*made};
}

}  // namespace patched

void EmulatorView::prepare_and_open(std::vector<std::string> given, uifw::Window&, Cx& cx) {
    if (given.empty()) return;
    std::vector<fs::path> paths(given.begin(), given.end());
    fs::path shown = patched::shown_path(paths);

    namespace lv = kivrel::library_view;
    auto progress = std::make_shared<lv::AddingProgress>();
    kivrel::romhack::Candidates sums;
    uint64_t id = library_view(cx).update(cx.app(), [&](lv::LibraryView& view, lv::LibraryView::Cx& lcx) {
        uint64_t id = view.next_adding++;
        view.adding.emplace_back(id, lv::Adding{shown, kivrel::persist::file_name(shown), lcx.app().now(), progress});
        sums = lv::LibraryView::checksums(view.library.games);
        lcx.notify();
        return id;
    });

    using Prepared = emu_core::Result<std::vector<fs::path>, MakeError>;
    auto task = cx.spawn_background<Prepared>(
        [paths, sums, progress] { return patched::prepare(paths, sums, *progress); },
        [id](EmulatorView& v, Prepared result, Cx& cx) {
            if (v.library_screen)
                v.library_screen->update(cx.app(),
                                         [&](lv::LibraryView& view, lv::LibraryView::Cx& lcx) { view.added(id, lcx); });
            if (result) {
                std::vector<std::string> open;
                for (const auto& p : *result) open.push_back(p.string());
                if (uifw::Window* w = cx.app().window(v.window_id)) v.open(std::move(open), *w, cx);
                return;
            }
            const MakeError& e = result.error();
            if (e.no_game())
                v.choose_base(std::get<MakeError::NoGame>(e.v).patch, cx);
            else
                v.show_for(e.message(), false, cx);
        });
    task.detach();
}

void EmulatorView::choose_base(const fs::path& patch, Cx& cx) {
    show_for(fmt::format("Choose the game {} patches", kivrel::persist::file_name(patch)), false, cx);
    std::string patch_path = patch.string();
    prompt_for("Patch", true,
               [patch_path](EmulatorView& v, std::string chosen, uifw::Window& w, Cx& cx) {
                   v.prepare_and_open({std::move(chosen), patch_path}, w, cx);
               },
               cx);
}

}  // namespace kivrel::view
