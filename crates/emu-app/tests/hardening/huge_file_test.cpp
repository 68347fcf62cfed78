// A file far larger than its kind can be (a sparse terabyte, which takes no disk) where a reader
// takes a whole file: each reader refuses it before reading, with a message that says what it is
// too big to be where the reader tells its problems, and never sets memory aside for its size.

#include <sys/stat.h>

#include <functional>

#include "../import/fixtures.hpp"
#include "bindings/bindings.hpp"
#include "emu_3ds/install.hpp"
#include "emu_guide/conversation.hpp"
#include "emu_guide/key.hpp"
#include "emu_mkxp/folders.hpp"
#include "emulator/open.hpp"
#include "emulator/saves.hpp"
#include "game/cheats.hpp"
#include "game/scripts.hpp"
#include "game/slots.hpp"
#include "game/unsaved.hpp"
#include "kivrel_test/memory_cap.hpp"
#include "kivrel_test/testroms.hpp"
#include "library/file.hpp"
#include "library/library.hpp"
#include "library_view/library_view.hpp"
#include "persist/persist.hpp"
#include "randomizer/randomizer.hpp"
#include "settings/settings.hpp"

using namespace import_test;

namespace {

// 2^40 bytes, which is 1,099,511,627,776; the shift is done on a uint64_t because 1 << 40 would
// overflow a 32-bit int.
constexpr uint64_t TERABYTE = uint64_t{1} << 40;

// One reader under test: the file made huge for it, how to call it, and the text its answer must
// contain.
struct Case {
    std::string name;
    fs::path huge;                      // made a sparse terabyte before the reader runs
    std::function<std::string()> read;  // what the reader answers, as text
    std::string want;                   // found in that answer
};

// Makes an empty file and then extends it to TERABYTE, so a reader sees a terabyte of size without
// that much being written.
void make_huge(const fs::path& p) {
    // Several huge files sit in folders nothing else creates, such as Guide, OpenRouter, Run and
    // Folder, so the parents are made first.
    fs::create_directories(p.parent_path());
    { std::ofstream(p, std::ios::binary); }
    fs::resize_file(p, TERABYTE);
}

// A game the Game Boy core runs, with its files in a folder of its own.
fs::path real_game(const fs::path& folder) {
    // Copying over an existing file throws with default copy options, so each call needs a folder
    // of its own.
    fs::create_directories(folder);
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", folder / "Game.gb");
    return folder / "Game.gb";
}

// Adds nothing to Sandbox; `dir`, used below, comes from it.
class HugeFiles : public Sandbox {};

TEST_F(HugeFiles, EveryWholeFileReaderRefusesOneFarBeyondItsKind) {
    // The two games below are copied from the test ROMs, so the test cannot run without them.
    KIVREL_NEEDS_TESTROMS();
    const fs::path in = dir / "in";
    // Shared middle of every refusal; a reader's prefix and the kind of file wrap it, as in
    // "cannot read bindings: it is too big to be a bindings file".
    const std::string big = ": it is too big to be ";
    // Two separate games, so the battery-save case opens a game whose only huge file is
    // Saved/Game.sav, and the state case opens one whose .sav is absent and whose huge file is
    // Stated/Game.ss1.
    const fs::path saved_game = real_game(in / "Saved");
    const fs::path stated_game = real_game(in / "Stated");
    // Points KIVREL_3DS_PINS at in/pins.json for this test, and `pins()` takes no path, so the 3DS
    // pins case reads the huge file through this variable.
    kivrel_test::ScopedEnv pins("KIVREL_3DS_PINS", (in / "pins.json").string());
    // Readers that report problems must name the file's kind; readers whose answer is optional
    // must answer "none"; the unsaved note must still yield its leading words.
    std::vector<Case> cases = {
        {"a Lua script", in / "big.lua",
         [&] {
             auto r = kivrel::game::scripts::run_command(in / "big.lua");
             return r ? std::string("read") : r.error();
         },
         "Cannot read " + (in / "big.lua").string() + big + "a script"},
        {"the settings file", in / "settings.toml",
         [&] {
             auto s = kivrel::settings::Stored::open(in / "settings.toml");
             return s.problem.value_or("read") + (s.path ? " and kept to be saved" : "");
         },
         "cannot read settings" + big + "a settings file; using default settings, not saved"},
        {"a bindings file", in / "bindings.toml",
         [&] { return kivrel::bindings::load_global(in / "bindings.toml").problem.value_or("read"); },
         "cannot read bindings" + big + "a bindings file"},
        {"the library file", in / "library.toml",
         [&] {
             auto r = kivrel::library::Library::load(in / "library.toml");
             return r ? std::string("read") : r.error().message();
         },
         "cannot read the library" + big + "a library file"},
        {"a cheat file", in / "Game.cht",
         [&] {
             // Built for a Game Boy game whose files are named from in/Game, so the cheat file it
             // reloads is in/Game.cht.
             kivrel::game::CheatFiles cheats(emu_core::System::Gb, {kivrel::persist::GameFiles{in / "Game"}});
             std::vector<kivrel::emulator::Command> commands;
             // Reloading twice checks that the refusal is told on the first reload and that the
             // second tells nothing.
             std::string first = cheats.reload(commands).value_or("nothing told");
             return first + " | then " + cheats.reload(commands).value_or("nothing told");
         },
         "Cheats not applied: cannot read " + (in / "Game.cht").string() + big + "a cheat file | then nothing told"},
        {"a battery save", in / "Saved/Game.sav",
         [&] {
             // This open fails on the huge battery save, and chain() gives the error with its
             // causes, where the refusal must appear.
             auto r = kivrel::emulator::open_with(std::vector<fs::path>{saved_game}, {0, 0}, std::nullopt);
             return r ? std::string("opened") : r.error().chain();
         },
         "cannot read " + (in / "Saved/Game.sav").string() + big + "a battery save"},
        {"a state in a slot", in / "Stated/Game.ss1",
         [&] {
             auto r = kivrel::emulator::open_with(std::vector<fs::path>{stated_game}, {0, 0}, std::nullopt);
             if (!r) return r.error().chain();
             // Here the open succeeds because Stated has no .sav; the refusal comes only when
             // loading slot 1 reads Game.ss1.
             auto saves = kivrel::emulator::saves::Saves::start(r->loaded);
             if (!saves) return saves.error().message();
             auto loaded = (*saves)->load_state(*r->loaded.core, 1);
             return loaded ? std::string("loaded") : loaded.error().chain();
         },
         "cannot read " + (in / "Stated/Game.ss1").string() + big + "a state"},
        {"a state's preview", in / "Shown.ss2",
         [&] { return kivrel::game::slots::read_preview(in / "Shown.ss2") ? "a preview" : "none"; }, "none"},
        {"the resume point's picture", in / "Shown.ss0.png",
         [&] { return kivrel::library_view::resume_picture(in / "Shown.ss0") ? "a picture" : "none"; }, "none"},
        {"the note of what was not saved", in / "Unsaved.txt",
         [&] { return kivrel::game::take_unsaved(in / "Unsaved.txt").value_or("none"); },
         "When Corvane Emulator last quit: "},
        {"an RPG Maker game's title", in / "Run/Game.ini",
         [&] { return emu_mkxp::title(in / "Run").value_or("none"); }, "none"},
        {"an RPG Maker folder's run file", in / "Folder/run.json",
         [&] { return emu_mkxp::game_folder(in / "Folder") ? "a game" : "none"; }, "none"},
        {"the 3DS pins", in / "pins.json",
         [&] {
             auto r = emu_3ds::install::pins();
             return r ? std::string("read") : r.error();
         },
         "cannot read the 3DS pins in " + (in / "pins.json").string() + big + "a list of pins"},
        {"a Guide conversation", in / "Guide/chat.json",
         [&] { return emu_guide::conversation::read_chat(in / "Guide/chat.json") ? "a chat" : "none"; }, "none"},
        {"the Guide's key file", in / "OpenRouter/auth.json",
         [&] { return emu_guide::key::KeyStore{in / "OpenRouter"}.load_with(std::nullopt) ? "a key" : "none"; },
         "none"},
        {"the randomizer's pin", in / "pin.toml",
         [&] {
             auto r = kivrel::randomizer::read_pin(in / "pin.toml");
             return r ? std::string("read") : r.error();
         },
         "cannot read " + (in / "pin.toml").string() + big + "a pin file"},
    };
    // All files are made huge before any reader runs, so each reader meets every huge file at
    // once.
    for (const Case& c : cases) make_huge(c.huge);

    for (const Case& c : cases) {
        // Far less than any refused file: a reader that sets memory aside for the file's size, or
        // reads it on, ends the child.
        const std::string got = kivrel_test::within_memory(uint64_t{512} << 20, c.read);
        // The wanted text need only appear somewhere in the answer; on failure, the case name and
        // the full answer are printed.
        EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
    }
    // Refused files are left as they were.
    for (const Case& c : cases) {
        if (c.name == "the note of what was not saved") continue;  // read in part, then taken away
        std::error_code ec;
        // With the error_code overload, a missing file gives an error instead of throwing, and
        // file_size then returns -1 cast to uintmax_t, which does not equal TERABYTE.
        EXPECT_EQ(fs::file_size(c.huge, ec), TERABYTE) << c.name;
    }
}

}  // namespace
