#pragma once
// The Randomize window: pick a Pokémon game of the library, what changes and how the run starts,
// then make a randomized run and play it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "emu_core/result.hpp"
#include "library/library.hpp"
#include "randomizer/randomizer.hpp"
#include "uifw/app.hpp"
#include "uifw/element.hpp"
#include "uifw/input.hpp"

namespace kivrel::view {
class EmulatorView;
}
namespace kivrel::library_view {
class LibraryView;
}

namespace kivrel::randomize_window {

namespace fs = std::filesystem;
using Candidate = kivrel::randomizer::Candidate;

// Set while a run is being made: one run at a time in the process.
extern std::atomic<bool> RUNNING;

enum class Preset : uint8_t { WildPokemon = 0, Classic = 1, Everything = 2 };
const char* label(Preset p);
const char* description(Preset p);
// The preset's FVX settings string (131 characters).
const char* settings_string(Preset p);

// One "What Changes" choice: a preset, or a pasted settings string.
struct Changes {
    std::optional<Preset> preset;  // none: pasted
    std::string pasted;
    static Changes of(Preset p) { return {p, {}}; }
    static Changes paste(std::string text) { return {std::nullopt, std::move(text)}; }
    bool operator==(const Changes& o) const {
        return preset == o.preset && (preset || pasted == o.pasted);
    }
};

struct State {
    enum class Kind : uint8_t { Reading, Ready, Installing, Randomizing, Done };
    Kind kind = Kind::Ready;
    std::optional<std::string> text;  // Ready: a refusal or failure; Done: the message
    fs::path image;                   // Done
    std::optional<fs::path> log;      // Done
    bool busy() const { return kind == Kind::Reading || kind == Kind::Installing || kind == Kind::Randomizing; }
    static State ready(std::optional<std::string> text = std::nullopt) { return {Kind::Ready, std::move(text), {}, {}}; }
};

// The library's games, one (path, title, seed) per game, in library order.
std::vector<kivrel::randomizer::LibraryGame> library_games(const std::vector<kivrel::library::Game>& games);
// The games the window offers, sorted; reads files (run it in the background).
std::vector<Candidate> candidates(const std::vector<kivrel::randomizer::LibraryGame>& games);
// The index of the first candidate at the path, else 0.
size_t index_of(const std::vector<Candidate>& list, const std::optional<fs::path>& path);

// Checks a pasted settings string: the accepted text (white space removed, perhaps relabelled) or
// the refusal.
emu_core::Result<std::string, std::string> paste_check(std::string_view clipboard);

// "The settings pasted, {}. Whatever they say changes." with long strings cut in the middle.
std::string pasted_description(const std::string& text);

class RandomizeWindow {
public:
    using Cx = uifw::Context<RandomizeWindow>;

    std::vector<Candidate> candidates;
    size_t chosen = 0;
    Changes changes = Changes::of(Preset::Classic);
    std::optional<std::string> pasted;
    bool copy_save = false;
    State state;
    uifw::FocusHandle focus;
    uifw::WeakEntity<kivrel::view::EmulatorView> view;
    uint64_t window = 0;  // the main window
    uint64_t own_window = 0;
    std::optional<uifw::WeakEntity<kivrel::library_view::LibraryView>> library;
    uifw::ScrollHandle scroll;

    // A view over computed candidates, choosing the game at the path (else the first).
    static RandomizeWindow make(std::vector<Candidate> list, const std::optional<fs::path>& path);

    const Candidate* chosen_candidate() const { return chosen < candidates.size() ? &candidates[chosen] : nullptr; }
    bool has_save() const { auto* c = chosen_candidate(); return c && c->has_save; }
    std::vector<Changes> change_choices() const;
    void keep_to_choices();
    // The settings text a run of the chosen game uses.
    std::string settings_text() const;

    void choose_game(size_t index, Cx& cx);
    void choose_start(bool copy, Cx& cx);
    void choose_changes(Changes c, Cx& cx);
    void paste(std::string_view clipboard, Cx& cx);
    void refresh(std::optional<fs::path> path, Cx& cx);
    void play(Cx& cx);
    void randomize(Cx& cx);
    void close(Cx& cx);
    void key_down(const uifw::KeyDownEvent& event, uifw::Window& window, Cx& cx);

    uifw::AnyElement render(uifw::Window& window, Cx& cx);

    // The status line's text and whether it is drawn in ink.
    std::pair<std::string, bool> status() const;
    std::string hint() const;
};

}  // namespace kivrel::randomize_window
