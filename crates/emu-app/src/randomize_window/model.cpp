// The Randomize window's choices, keys, pasted settings and the run it starts.
#include <zlib.h>

#include <algorithm>

#include <fmt/format.h>

#include "emu_core/utf8.hpp"
#include "emu_os/folders.hpp"
#include "emu_os/process.hpp"
#include "keys/keys.hpp"
#include "library_view/library_view.hpp"
#include "randomize_window/randomize_window.hpp"
#include "romhack/romhack.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::randomize_window {

namespace rnd = kivrel::randomizer;
using kivrel::library_view::LibraryEvent;
using kivrel::library_view::LibraryView;
using uifw::App;
using uifw::Window;

// Set by randomize and cleared by RunningFlag's destructor, so at most one run goes on at a time
// in the process, across all Randomize windows.
std::atomic<bool> RUNNING{false};

const char* label(Preset p) {
    switch (p) {
        case Preset::WildPokemon: return "Wild Pokémon";
        case Preset::Classic: return "Classic";
        case Preset::Everything: return "Everything";
    }
    // Reached only for a value outside the enum, which gets an empty label.
    return "";
}

const char* description(Preset p) {
    switch (p) {
        case Preset::WildPokemon:
            return "New wild Pokémon, the same ones in each place every visit. Trainers, starters and items stay as they were.";
        case Preset::Classic:
            return "A new starter, wild Pokémon, trainers' teams, gifts and trades, each about as strong as what it replaces.";
        case Preset::Everything:
            return "Classic, and every Pokémon's types, abilities and moves, the TMs, the tutors and the items lying around.";
    }
    return "";
}

// Version 428 settings bodies of 96 bytes with their CRC-32 in place. Wild Pokémon turns on the
// wild encounters (similar strength, one per area); Classic adds the starters, trainers' teams
// and the gifts and trades; Everything adds types, abilities, moves, TMs, tutors and field items.
const char* settings_string(Preset p) {
    switch (p) {
        case Preset::WildPokemon:
            return "428AAAAAAAAAAAAAAAAAAAAAAUAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAID3T0oAAAAA";
        case Preset::Classic:
            return "428AAAAAAIAAAAAAAAAAAAAAAUAAAADAAAAAAADAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAJrrgGMAAAAA";
        case Preset::Everything:
            return "428AAAAAAIAAAABAAEAAQAAAAUAAAADAAAAAAADAAAAAQABAAAAAQAAAAAAAAAAAAAAAAA"
                   "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAMuzXyQAAAAA";
    }
    return "";
}

// Only the path of each checksum entry is used; games that rnd::match does not recognise are
// dropped.
std::vector<rnd::LibraryGame> library_games(const std::vector<kivrel::library::Game>& games) {
    std::vector<rnd::LibraryGame> out;
    for (const auto& [crc, path] : LibraryView::checksums(games)) {
        (void)crc;
        if (auto m = rnd::match(path, games)) out.push_back(std::move(*m));
    }
    return out;
}

// Games rejected by rnd::candidate are left out, and the rest are put in rnd::sort_candidates
// order.
std::vector<Candidate> candidates(const std::vector<rnd::LibraryGame>& games) {
    std::vector<Candidate> out;
    for (const auto& g : games)
        if (auto c = rnd::candidate(g)) out.push_back(std::move(*c));
    rnd::sort_candidates(out);
    return out;
}

// Falls back to 0 when there is no path, when the path is unmatched, or when the list is empty, so
// the result is a valid index only for a non-empty list.
size_t index_of(const std::vector<Candidate>& list, const std::optional<fs::path>& path) {
    if (!path) return 0;
    for (size_t i = 0; i < list.size(); ++i)
        if (kivrel::library::same_path(list[i].path, *path)) return i;
    return 0;
}

namespace {

// Standard base64 with canonical padding and no leftover bits; none when it is not.
std::optional<std::vector<uint8_t>> base64(std::string_view text) {
    // Base64 text comes in whole quartets; an empty text decodes to no bytes.
    if (text.size() % 4 != 0) return std::nullopt;
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = text[i + k];
            if (c == '=') {
                // Padding is allowed only in the last quartet, and only in its third and fourth
                // places.
                if (i + 4 != text.size() || k < 2) return std::nullopt;
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, which are taken as up to three bytes from the top.
        uint32_t n = static_cast<uint32_t>(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
        // Padding may only hide zero bits: "QQ==" gives n = 0x410000 and the byte 0x41, while
        // "QR==" leaves 0x1000 in the low 16 bits and is refused.
        if (pad == 2 && (n & 0xFFFF) != 0) return std::nullopt;
        if (pad == 1 && (n & 0xFF) != 0) return std::nullopt;
        out.push_back(static_cast<uint8_t>(n >> 16));
        if (pad < 2) out.push_back(static_cast<uint8_t>(n >> 8));
        if (pad < 1) out.push_back(static_cast<uint8_t>(n));
    }
    return out;
}

}  // namespace

emu_core::Result<std::string, std::string> paste_check(std::string_view clipboard) {
    std::string text;
    // Unicode whitespace is dropped so that wrapped or indented pastes still match; bytes that
    // valid_at rejects are kept one at a time and later fail the digit or base64 check.
    for (size_t i = 0; i < clipboard.size();) {
        size_t start = i;
        size_t bad = 0;
        if (emu_core::utf8::valid_at(clipboard, i, bad) == 0) {
            text += clipboard[i++];
            continue;
        }
        char32_t c = emu_core::utf8::decode(clipboard, i);
        if (!emu_core::utf8::is_space(c)) text.append(clipboard.substr(start, i - start));
    }
    const std::string not_settings = "That is not a randomizer settings string";
    // The text must start with three decimal digits, the version, followed by base64.
    if (text.size() < 3 || !std::all_of(text.begin(), text.begin() + 3, [](char c) { return c >= '0' && c <= '9'; }))
        return emu_core::err(not_settings);
    auto body = base64(std::string_view(text).substr(3));
    if (!body) return emu_core::err(not_settings);
    // stoi cannot fail here, because the three characters are digits.
    int version = std::stoi(text.substr(0, 3));
    // Any version from 429 up is refused as newer than the bundled randomizer.
    if (version >= 429)
        return emu_core::err(fmt::format("Those settings are from a newer randomizer than the app's, FVX {}",
                                         rnd::FVX_VERSION));
    const std::string mistyped = "That settings string is cut short or mistyped";
    // The body's last eight bytes start with a big-endian CRC-32 of every byte before them.
    if (body->size() >= 8) {
        size_t at = body->size() - 8;
        uint32_t stored = uint32_t((*body)[at]) << 24 | uint32_t((*body)[at + 1]) << 16 | uint32_t((*body)[at + 2]) << 8 |
                          uint32_t((*body)[at + 3]);
        uint32_t crc = static_cast<uint32_t>(::crc32(0, body->data(), static_cast<uInt>(at)));
        // Only versions from 300 up are held to the CRC; older strings pass whatever those bytes
        // hold.
        if (version >= 300 && crc != stored) return emu_core::err(mistyped);
        // A 322 string whose body length equals byte 51 plus 60 is relabelled as 321, with the
        // same body.
        if (version == 322 && body->size() >= 52 && body->size() == size_t((*body)[51]) + 60) return "321" + text.substr(3);
    } else if (version >= 300) {
        return emu_core::err(mistyped);
    }
    // The cleaned text is returned, so the stored string carries no whitespace.
    return text;
}

std::string pasted_description(const std::string& text) {
    std::u32string chars;
    // Counted in code points so that shortening never splits a character.
    for (size_t i = 0; i < text.size();) chars.push_back(emu_core::utf8::decode(text, i));
    std::string shown = text;
    // Fifteen or more characters are shortened to the first seven, an ellipsis and the last four,
    // so 20 characters show as 12.
    if (chars.size() >= 15) {
        shown.clear();
        for (size_t i = 0; i < 7; ++i) emu_core::utf8::append(shown, chars[i]);
        shown += "…";
        for (size_t i = chars.size() - 4; i < chars.size(); ++i) emu_core::utf8::append(shown, chars[i]);
    }
    return fmt::format("The settings pasted, {}. Whatever they say changes.", shown);
}

RandomizeWindow RandomizeWindow::make(std::vector<Candidate> list, const std::optional<fs::path>& path) {
    RandomizeWindow w;
    // The index is found before list is moved into the window, since index_of reads it.
    w.chosen = index_of(list, path);
    w.candidates = std::move(list);
    w.scroll.scroll_to_item(w.chosen);
    return w;
}

std::vector<Changes> RandomizeWindow::change_choices() const {
    auto* c = chosen_candidate();
    // An essentials game is offered only the two presets it can run, and never the pasted
    // settings.
    if (c && c->essentials) return {Changes::of(Preset::WildPokemon), Changes::of(Preset::Classic)};
    std::vector<Changes> out{Changes::of(Preset::WildPokemon), Changes::of(Preset::Classic),
                             Changes::of(Preset::Everything)};
    // The pasted choice is offered only once something has been pasted.
    if (pasted) out.push_back(Changes::paste(*pasted));
    return out;
}

void RandomizeWindow::keep_to_choices() {
    auto offered = change_choices();
    // Classic is in both lists, so it is always a valid fallback, for example after moving from a
    // ROM with Everything chosen to an essentials game.
    if (std::find(offered.begin(), offered.end(), changes) == offered.end()) changes = Changes::of(Preset::Classic);
}

std::string RandomizeWindow::settings_text() const {
    auto* c = chosen_candidate();
    // For an essentials game, any choice other than Wild Pokémon runs as classic; keep_to_choices
    // leaves only those two possible.
    if (c && c->essentials) return changes.preset == Preset::WildPokemon ? "essentials:wild" : "essentials:classic";
    // A pasted choice carries its own text in changes.pasted.
    return changes.preset ? settings_string(*changes.preset) : changes.pasted;
}

void RandomizeWindow::choose_game(size_t index, Cx& cx) {
    // Ignored while busy or for an index past the end, so stepping down from the last game does
    // nothing.
    if (state.busy() || index >= candidates.size()) return;
    chosen = index;
    scroll.scroll_to_item(index);
    keep_to_choices();
    // Resetting to ready clears any earlier message or finished run.
    state = State::ready();
    cx.notify();
}

void RandomizeWindow::choose_start(bool copy, Cx& cx) {
    if (state.busy()) return;
    copy_save = copy;
    state = State::ready();
    cx.notify();
}

void RandomizeWindow::choose_changes(Changes c, Cx& cx) {
    if (state.busy()) return;
    changes = std::move(c);
    state = State::ready();
    cx.notify();
}

void RandomizeWindow::paste(std::string_view clipboard, Cx& cx) {
    if (state.busy()) return;
    auto* c = chosen_candidate();
    if (c && c->essentials) {
        state = State::ready("A fan game takes no settings string");
        cx.notify();
        return;
    }
    // On failure the reason is shown, and the earlier paste and choice are kept.
    auto checked = paste_check(clipboard);
    if (!checked) {
        state = State::ready(checked.error());
        cx.notify();
        return;
    }
    // Stored so that the paste stays among change_choices and keep_to_choices does not drop it.
    pasted = *checked;
    choose_changes(Changes::paste(*checked), cx);
}

void RandomizeWindow::refresh(std::optional<fs::path> path, Cx& cx) {
    if (state.busy()) return;
    // Without a path, the current choice is kept across the reload.
    if (!path)
        if (auto* c = chosen_candidate()) path = c->path;
    state = State{State::Kind::Reading, {}, {}, {}};
    cx.notify();
    std::vector<rnd::LibraryGame> games;
    // The library is read on this thread; only candidates() runs in the background, on a copy of
    // the games.
    if (library)
        if (auto lv = library->upgrade()) games = library_games(lv->read(cx.app()).library.games());
    cx.spawn_background<std::vector<Candidate>>(
          [games] { return randomize_window::candidates(games); },
          [path](RandomizeWindow& self, std::vector<Candidate> list, Cx& cx) {
              // The index is looked up again by path, since the new list may differ in order or
              // length.
              self.chosen = index_of(list, path);
              self.candidates = std::move(list);
              self.keep_to_choices();
              self.scroll.scroll_to_item(self.chosen);
              self.state = State::ready();
              cx.notify();
          })
        .detach();
}

void RandomizeWindow::close(Cx& cx) {
    // Removal is deferred and goes by id, so it does nothing if the window has already gone.
    uint64_t id = own_window;
    cx.app().defer([id](App& app) {
        if (Window* w = app.window(id)) w->remove();
    });
}

void RandomizeWindow::play(Cx& cx) {
    auto main = view.upgrade();
    // Only a finished run can be played, and only while the main view still exists.
    if (!main || state.kind != State::Kind::Done) return;
    fs::path image = state.image;
    // The image opens in the emulator view of window `window`; the Randomize window closes even
    // when that window is gone.
    if (Window* w = cx.app().window(window)) {
        w->activate();
        main->update(cx.app(), [&](kivrel::view::EmulatorView& v, uifw::Context<kivrel::view::EmulatorView>& vcx) {
            v.open({image.string()}, *w, vcx);
        });
    }
    close(cx);
}

namespace {

// Clears the one-run flag when the run finishes, or however the run task ends.
struct RunningFlag {
    // RunInputs owns it through a shared_ptr, so RUNNING clears when the last owner releases it.
    ~RunningFlag() { RUNNING.store(false); }
};

// One shared copy travels through install, make and finish.
struct RunInputs {
    fs::path game;
    std::string title;
    rnd::Job job;
    fs::path randomizer_dir;
    uifw::WeakEntity<RandomizeWindow> window;
    std::optional<uifw::WeakEntity<LibraryView>> library;
    std::shared_ptr<RunningFlag> flag;
};

void finish(const std::shared_ptr<RunInputs>& in, emu_core::Result<rnd::Made, std::string> made, App& app) {
    // The run is over before it is shown so: the tasks' own copies of the inputs may go later.
    in->flag.reset();
    std::string message;
    if (!made) {
        message = made.error();
        // update returns false when the window is gone; the failure then goes to the library as a
        // toast.
        bool shown = in->window.update(app, [&](RandomizeWindow& w, RandomizeWindow::Cx& cx) {
            w.state = State::ready(message);
            cx.notify();
        });
        if (!shown && in->library)
            in->library->update(app, [&](LibraryView&, auto& lcx) { lcx.emit(LibraryEvent::toast(message, kivrel::ui::NoticeKind::Failure)); });
        return;
    }
    message = fmt::format("{} is randomized, seed {}. Switch it off in its menu.", in->title, in->job.seed);
    // With the window closed the library tells it, in one notice with what the library did.
    const bool window_open = in->window.update(app, [](RandomizeWindow&, RandomizeWindow::Cx&) {});
    std::optional<std::string> told = window_open ? std::nullopt : std::optional<std::string>(message);
    if (in->library) {
        in->library->update(app, [&](LibraryView& view, auto& vcx) {
            // The library's games are known once its file was read whole.
            view.when_loaded([in, made = *made, told](LibraryView& lv, LibraryView::Cx& lcx) mutable {
            // A game not in the library is added from the made image, with the notice when the
            // window was closed.
            auto at = lv.library.find(in->game);
            if (!at) {
                lv.add_paths({made.image}, true, lcx, std::move(told));
                return;
            }
            // The previous randomized record is kept so that its image can be removed once it has
            // been replaced.
            auto earlier = lv.library[*at].randomized;
            lv.library.edit(*at, [&](kivrel::library::Game& g) {
                g.randomized = kivrel::library::Randomized{made.image, in->job.settings, in->job.seed, true};
            });
            kivrel::library::Game changed = lv.library[*at];
            lv.refresh({std::move(changed)}, lcx);
            lcx.emit(LibraryEvent{LibraryEvent::Kind::RandomizedSwitched, in->game, {}});
            // The notice, if any, is given together with the outcome of saving.
            lv.save_then(lcx, [told](LibraryView& v, std::vector<std::string> problems, LibraryView::Cx& cx) {
                v.tell_outcome(told, problems, cx);
            });
            lcx.notify();
            // An earlier image at a different path goes to rnd::remove_unplayed_in in the
            // background, and its result is ignored.
            if (earlier && !kivrel::library::same_path(earlier->image, made.image)) {
                fs::path old = earlier->image, hacks = in->job.hacks;
                auto data = in->job.data;
                lcx.app().spawn_background<bool>([old, hacks, data] { return rnd::remove_unplayed_in(old, hacks, data); },
                                                 [](bool, App&) {})
                    .detach();
            }
            }, vcx);
        });
    }
    // Candidates for the same game take the new seed, which status then mentions.
    in->window.update(app, [&](RandomizeWindow& w, RandomizeWindow::Cx& cx) {
        for (auto& c : w.candidates)
            if (kivrel::library::same_path(c.path, in->game)) c.seed = in->job.seed;
        w.state = State{State::Kind::Done, message, made->image, made->log};
        cx.notify();
    });
}

void make_step(const std::shared_ptr<RunInputs>& in, std::optional<rnd::Randomizer> fvx, App& app) {
    // Sets Randomizing here as well, since an essentials game has no install step to set it.
    in->window.update(app, [](RandomizeWindow& w, RandomizeWindow::Cx& cx) {
        w.state = State{State::Kind::Randomizing, {}, {}, {}};
        cx.notify();
    });
    // finish runs on completion with the made result or its error.
    app.spawn_background<emu_core::Result<rnd::Made, std::string>>(
           [in, fvx] { return rnd::make(in->job, fvx); },
           [in](emu_core::Result<rnd::Made, std::string> made, App& app) { finish(in, std::move(made), app); })
        .detach();
}

}  // namespace

void RandomizeWindow::randomize(Cx& cx) {
    auto* c = chosen_candidate();
    // A run needs a chosen game and no work in progress.
    if (state.busy() || !c) return;
    auto dir = rnd::randomizer_dir();
    auto hacks = kivrel::romhack::hacks_dir();
    // This check comes before RUNNING is taken, so an early return never leaves the flag set.
    if (!dir || !hacks) {
        state = State::ready("There is no folder to keep the randomizer in");
        cx.notify();
        return;
    }
    // exchange sets the flag and reports whether another run already held it.
    if (RUNNING.exchange(true)) {
        state = State::ready("The randomizer is still making another game");
        cx.notify();
        return;
    }
    auto in = std::make_shared<RunInputs>();
    // From here on, RunningFlag releases the flag whichever path the run takes.
    in->flag = std::make_shared<RunningFlag>();
    in->game = c->path;
    in->title = c->title;
    in->job.game = c->path;
    in->job.title = c->title;
    in->job.settings = settings_text();
    in->job.seed = rnd::draw_seed();
    // The save is copied only when the user asked for it and the game has one.
    in->job.copy = copy_save && c->has_save;
    // ROMs run as Rom; essentials games run wild only for the Wild Pokémon preset, and classic
    // otherwise.
    in->job.kind = !c->essentials                         ? rnd::RunKind::Rom
                   : changes.preset == Preset::WildPokemon ? rnd::RunKind::EssentialsWild
                                                           : rnd::RunKind::EssentialsClassic;
    in->job.hacks = *hacks;
    in->job.data = emu_os::data_dir();
    in->randomizer_dir = *dir;
    in->window = cx.weak_entity();
    in->library = library;

    // Essentials games need no randomizer download and go straight to making.
    if (c->essentials) {
        make_step(in, std::nullopt, cx.app());
        return;
    }
    // Installing is shown only when rnd::installed finds no randomizer in dir.
    state = State{rnd::installed(*dir) ? State::Kind::Randomizing : State::Kind::Installing, {}, {}, {}};
    cx.notify();
    cx.app()
        .spawn_background<emu_core::Result<rnd::Randomizer, std::string>>(
            [in] { return rnd::install(in->randomizer_dir); },
            [in](emu_core::Result<rnd::Randomizer, std::string> got, App& app) {
                // An install failure ends the run through finish, which shows the error and
                // releases RUNNING.
                if (!got) return finish(in, emu_core::err(got.error()), app);
                make_step(in, *got, app);
            })
        .detach();
}

void RandomizeWindow::key_down(const uifw::KeyDownEvent& event, Window& window, Cx& cx) {
    const auto& k = event.keystroke;
    // With the secondary modifier, only v without alt is handled: it pastes the clipboard, or an
    // empty string when there is no text, and other such keys are left to propagate.
    if (k.modifiers.secondary()) {
        if (k.key == "v" && !k.modifiers.alt) {
            paste(cx.app().read_from_clipboard().value_or(""), cx);
            cx.stop_propagation();
        }
        return;
    }
    // Other modifier combinations are not keys for this window.
    if (k.modifiers.control || k.modifiers.alt || k.modifiers.platform) return;
    const std::string& key = k.key;
    auto step_changes = [&](int direction) {
        auto offered = change_choices();
        auto at = std::find(offered.begin(), offered.end(), changes);
        // A choice that is no longer offered snaps to the first one; moving past either end does
        // nothing rather than wrapping.
        if (at == offered.end()) return choose_changes(offered.front(), cx);
        auto i = static_cast<long>(at - offered.begin()) + direction;
        if (i < 0 || i >= static_cast<long>(offered.size())) return;
        choose_changes(offered[static_cast<size_t>(i)], cx);
    };
    // At the top, up chooses game 0 again, which still resets the state.
    if (key == "up" || key == "w") choose_game(chosen == 0 ? 0 : chosen - 1, cx);
    else if (key == "down" || key == "s") choose_game(chosen + 1, cx);
    else if (key == "left" || key == "a") step_changes(-1);
    else if (key == "right" || key == "d") step_changes(1);
    else if (key == "tab") {
        // Tab toggles copying the save only for games that have one.
        if (has_save()) choose_start(!copy_save, cx);
    } else if (key == "enter") {
        // A held Enter is ignored so that key repeat does not trigger it again.
        if (event.is_held) return;
        if (state.kind == State::Kind::Done) play(cx);
        else randomize(cx);
    } else if (key == "escape") {
        close(cx);
    } else {
        // Unhandled keys return before stop_propagation, so they reach other handlers.
        return;
    }
    (void)window;
    cx.stop_propagation();
}

// The flag is true only when the text comes from state, that is, from a finished run or a message.
std::pair<std::string, bool> RandomizeWindow::status() const {
    switch (state.kind) {
        case State::Kind::Reading: return {"Reading your games…", false};
        case State::Kind::Installing:
            return {fmt::format("Downloading the randomizer, FVX {} ({} MB)…", rnd::FVX_VERSION, rnd::FVX_MEGABYTES), false};
        case State::Kind::Randomizing: return {"Randomizing…", false};
        case State::Kind::Done: return {state.text.value_or(""), true};
        case State::Kind::Ready: break;
    }
    if (state.text) return {*state.text, true};
    auto* c = chosen_candidate();
    // With no message, the chosen game is described: an earlier seed first, then an essentials
    // game, then the default text.
    if (c && c->seed) return {fmt::format("Takes the place of seed {}, which is kept if it was played.", *c->seed), false};
    if (c && c->essentials) return {"Your game keeps its own save, and its files are not changed.", false};
    return {"Your game keeps its own save. Trade evolutions happen by level.", false};
}

std::string RandomizeWindow::hint() const {
    if (state.kind == State::Kind::Done) return "↩ play · choose again to make another";
    auto* c = chosen_candidate();
    // The start and paste hints appear only when those keys would do something.
    std::string start = has_save() ? " · ⇥ start" : "";
    std::string paste_part = c && c->essentials ? "" : fmt::format(" · {} paste settings", kivrel::keys::shortcut("secondary-v"));
    return fmt::format("↑↓ game · ←→ what changes{}{} · ↩ randomize", start, paste_part);
}

}  // namespace kivrel::randomize_window
