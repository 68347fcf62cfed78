#pragma once
// The life of a game apart from the window that shows it: the game slot with the rules of
// opening (what a list of paths comes to, when the running game must stop first), of a finished
// load (start, reopen the stopped game, or report), and of ending a session (the emulation
// thread ends, then the texts of the events it left behind).
//
//   auto plan = controller.plan_open(paths);       // Prepare, Nothing or Load
//   auto opened = load(plan.games, colours);       // on the owner's background pool
//   auto end = controller.finish_load(failure);    // Start, Reopen or Report
//   auto note = controller.end_session(before, after);
//
// The owner (the main window) runs the load on its background pool, shows the notices and
// keeps what only a window has (sound device, images, the event loop's task).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/channel.hpp"
#include "emu_core/system.hpp"
#include "emulator/error.hpp"
#include "emulator/open.hpp"
#include "emulator/event.hpp"
#include "game/slot.hpp"
#include "game_path/game_path.hpp"
#include "persist/persist.hpp"

namespace kivrel::game {

// The running game, as far as opening another one goes.
struct Running {
    const std::vector<std::filesystem::path>& paths;  // absolute
    const std::vector<persist::GameFiles>& files;     // one per game file
    emu_core::System system;
};

// What opening a list of paths comes to.
struct OpenPlan {
    enum class Step : uint8_t {
        Prepare,  // archives or patches among them: unpacked and patched first, then opened again
        Nothing,  // nothing given, or the same game is loading already
        Load,     // `paths` load in the background
    };
    Step step = Step::Nothing;
    std::vector<std::filesystem::path> paths;  // Prepare, Load: absolute, links left as they are
    // Prepare, Load: each path classified once, in order; the later steps read these records.
    std::vector<game_path::Classified> games;
    std::string name;                          // Load: the display name of the paths
    // Load: the running game shares a battery save with the new one, or one of the two runs in an
    // outside process; it saves its resume point and stops first, and comes back if the load fails.
    bool stop_running = false;
};

// What a finished load comes to.
struct LoadEnd {
    enum class Step : uint8_t {
        Start,   // the game starts
        Reopen,  // the load failed after a game was stopped for it: that game opens again
        Report,  // the load failed: `text` is shown
    };
    Step step = Step::Start;
    std::vector<std::filesystem::path> reopen;  // Reopen: the paths of the stopped game
    std::string text;                           // Reopen, Report: the failure with its causes
};

// Each path's last component (the whole path when it has no plain last component), joined
// with " + ".
std::string display_name(const std::vector<std::filesystem::path>& paths);
// Each path made absolute against the current folder without resolving links; kept as given
// when that fails.
std::vector<std::filesystem::path> absolute_paths(const std::vector<std::string>& paths);
// Same length and equal component by component at each place.
bool same_paths(const std::vector<std::filesystem::path>& a, const std::vector<std::filesystem::path>& b);
// The comparison key of each game's battery save (an RPG Maker game's folder save included).
std::vector<std::string> save_keys(const std::vector<game_path::Classified>& games);
// For one 3DS game while the pinned 3DS core is not installed: the size of its download in MB
// (rounded up), for the download notice; else none.
std::optional<uint64_t> download_megabytes(const std::vector<game_path::Classified>& games);

// The non-empty parts joined with " · ".
std::string join(const std::vector<std::string>& parts);

// How `given` opens while `running` runs (if anything) and `loading` loads (if anything).
OpenPlan plan_open(const std::vector<std::string>& given, const std::optional<Running>& running,
                   const std::vector<std::filesystem::path>* loading);
// The load itself, run off the UI thread: the classified paths open into a game (see
// `emulator::open_with`), holding the game's lock files in the data folder. The files unpacked
// for this opening (`game::prepare`) are removed when it fails.
emu_core::Result<emulator::Opened, emulator::Error> load(const std::vector<game_path::Classified>& games,
                                                         std::array<uint8_t, 2> gb_options,
                                                         const std::vector<std::filesystem::path>& unpacked = {});
// What an event left behind in a stopped session's channel says to the player, if anything.
std::optional<std::string> last_message(const emulator::Event& event);
// The texts of every event still in the channel, joined with " · "; none when there are none.
std::optional<std::string> last_messages(emu_core::Receiver<emulator::Event>& events);

// The game slot with its rules. `S` is the owner's record of a running game: it has `paths`,
// `files`, `info.system`, an optional `emulator` and a shared `events` receiver. `L` is the task
// of a load, with `detach()`.
template <class S, class L>
class Controller : public Slot<S, L> {
public:
    OpenPlan plan_open(const std::vector<std::string>& given) const {
        std::optional<Running> running;
        if (const S* s = this->session()) running.emplace(Running{s->paths, s->files, s->info.system});
        const Load<L>* load = this->load();
        return game::plan_open(given, running, load ? &load->paths : nullptr);
    }

    // Called by the load's own continuation: takes the load out of the slot (its task, the
    // caller, is detached rather than cancelled) and tells what follows; `failure` is none when
    // the game loaded.
    LoadEnd finish_load(const emulator::Error* failure) {
        std::optional<Load<L>> load = this->take_load();
        std::optional<std::vector<std::filesystem::path>> previous;
        if (load) {
            previous = std::move(load->previous);
            load->task.detach();
        }
        LoadEnd end;
        if (!failure) return end;
        end.text = failure->chain();
        if (previous) {
            end.step = LoadEnd::Step::Reopen;
            end.reopen = std::move(*previous);
        } else {
            end.step = LoadEnd::Step::Report;
        }
        return end;
    }

    // Takes the session out of the slot and ends it: `before(session)` runs first (the owner lets
    // go of what it shows), then the emulation thread handles what was sent to it (the resume
    // point), ends and is joined, then `after(session)` runs (the owner stops the sound). Answers
    // the session's last messages; none when the slot held no session or nothing was left.
    template <class Before, class After>
    std::optional<std::string> end_session(Before before, After after) {
        std::unique_ptr<S> s = this->end();
        if (!s) return std::nullopt;
        before(*s);
        s->emulator.reset();
        after(*s);
        std::optional<std::string> texts;
        if (s->events) texts = last_messages(*s->events);
        s.reset();  // the rest, lock files last
        return texts;
    }
};

}  // namespace kivrel::game
