// The in-game menu, the cheat files, the prompts, drops and scripts in the main window, with a
// session that records the commands it is sent.

#include "window.hpp"

#include "app/actions.hpp"
#include <sstream>

#include "library_view/library_view.hpp"
#include "probe/probe.hpp"
#include "view/dialogs.hpp"

using namespace menu_test;
using kivrel::game_menu::MenuPart;
using kivrel::game_menu::MenuTile;
namespace app = kivrel::app;

namespace {

// The library view's kept index is confirmed against the games at each use.
[[maybe_unused]] const bool library_index_checked = (kivrel::library_view::LibraryView::check_caches = true);

// Gives the menu model only while the view holds a game menu, and nullptr otherwise, so a caller
// that dereferences the result needs the menu open first.
const kivrel::game_menu::GameMenu* menu_of(const EmulatorView& v, uifw::App& app) {
    return v.game_menu ? &v.game_menu->menu.read(app) : nullptr;
}

}  // namespace

// The recorded commands are checked as one exact list: two Input 0 entries around Release 0, then
// Pause and SaveCheckpoint 0. Any extra or reordered command fails the comparison.
TEST_F(Window, EscapeReleasesPausesAndSavesTheResumePointThenResumes) {
    run(emu_core::System::Gb, {"game.gb"});
    // The Release 0 in the expected list answers to this key being down when Escape arrives.
    t.key_down(window(), "d");  // a game key held while the menu opens
    ASSERT_FALSE(sent.empty());
    // The key press has to produce commands of its own, so clearing the list here leaves only
    // those that Escape causes.
    sent.clear();
    t.key_down(window(), "escape");
    EXPECT_EQ(sent, (std::vector<std::string>{"Input 0", "Release 0", "Input 0", "Pause", "SaveCheckpoint 0"}));
    ASSERT_TRUE(view().menu_open());
    const auto* m = menu_of(view(), t.app());
    EXPECT_EQ(m->title, "game.gb");
    EXPECT_EQ(m->focus, MenuPart::tile(MenuTile::Resume));
    // The first console's control list must already be filled when the menu opens.
    EXPECT_FALSE(m->controls[0].empty());
    t.draw();
    // The backdrop shows up in the dumped tree only after a draw.
    EXPECT_NE(t.dump_tree(window()).find("game-menu-backdrop"), std::string::npos);

    // The held key's repeats are swallowed; its release is still handled.
    sent.clear();
    // The third argument marks the press as a key repeat.
    t.key_down(window(), "d", true);
    EXPECT_TRUE(sent.empty());
    t.key_up(window(), "d");
    EXPECT_TRUE(view().menu_open());

    // Escape still held from the opening press does nothing; a fresh press on the main page resumes.
    t.key_down(window(), "escape", true);
    EXPECT_TRUE(view().menu_open());
    // Escape is released before the fresh press, because a repeat of the opening press is ignored.
    t.key_up(window(), "escape");
    sent.clear();
    t.key_down(window(), "escape");
    // Running until parked lets the close and the resume settle before the checks.
    t.run_until_parked();
    EXPECT_FALSE(view().menu_open());
    // Resuming sends only Continue: no input, release or checkpoint command comes with it.
    EXPECT_EQ(sent, (std::vector<std::string>{"Continue"}));

    // The next Escape opens a fresh menu on the Resume tile.
    t.key_up(window(), "escape");
    // A closed menu keeps no focus from before: reopening lands on Resume again.
    t.key_down(window(), "escape");
    ASSERT_TRUE(view().menu_open());
    EXPECT_EQ(menu_of(view(), t.app())->focus, MenuPart::tile(MenuTile::Resume));
}

// Focus starts on Resume, and two Right presses reach Restart. Enter opens Restart's page, and
// Escape on that page goes back to the main page with focus returned to Restart, rather than
// closing the menu.
TEST_F(Window, MenuKeysMoveTheFocusAndPagesGoBack) {
    run(emu_core::System::Gba, {"game.gba"});
    t.key_down(window(), "shift-escape");  // Shift may be held
    ASSERT_TRUE(view().menu_open());
    // Only the plain key is released. The Shift held with Escape doesn't stop the menu from
    // opening.
    t.key_up(window(), "escape");
    for (const char* k : {"right", "right"}) {
        // Each key is pressed and then released, so that no key is still held when the next one
        // arrives.
        t.key_down(window(), k);
        t.key_up(window(), k);
    }
    EXPECT_EQ(menu_of(view(), t.app())->focus, MenuPart::tile(MenuTile::Restart));
    t.key_down(window(), "enter");
    t.key_up(window(), "enter");
    // The page opened from Restart puts focus on its first console's entry, index 0.
    EXPECT_EQ(menu_of(view(), t.app())->focus, MenuPart::start_over(0));
    t.draw();
    // The page's drawn tree includes the text "erase".
    EXPECT_NE(t.dump_tree(window()).find("erase"), std::string::npos);
    t.key_down(window(), "escape");
    t.key_up(window(), "escape");
    t.run_until_parked();
    EXPECT_TRUE(view().menu_open());
    EXPECT_EQ(menu_of(view(), t.app())->focus, MenuPart::tile(MenuTile::Restart));
}

// Escape with Ctrl or with Alt leaves the menu shut. Plain "escape" is released after each try, so
// the next stroke starts from no held key.
TEST_F(Window, ControlAndAltEscapeDoNotOpenTheMenu) {
    run(emu_core::System::Gb, {"game.gb"});
    for (const char* k : {"ctrl-escape", "alt-escape"}) {
        t.key_down(window(), k);
        t.key_up(window(), "escape");
        EXPECT_FALSE(view().menu_open()) << k;
    }
}

// The save is renamed to the first backup name that isn't taken. Here game.sav.bak already exists,
// so game.sav becomes game.sav.bak2 and the older backup is left as it was. The state file, its
// picture and its record are deleted rather than kept.
TEST_F(Window, StartOverSetsTheSaveAsideUnderTheFirstFreeName) {
    run(emu_core::System::Gb, {"game.gb"});
    write(dir / "game.sav", "new save");
    write(dir / "game.sav.bak", "older backup");
    write(dir / "game.ss0", "state");
    write(dir / "game.ss0.png", "picture");
    write(dir / "game.ss0.saves", "record");
    t.key_down(window(), "escape");
    ASSERT_TRUE(view().menu_open());
    // The EraseProgress event for index 0 goes straight to the view through update, without any
    // keys being pressed.
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        v.menu_event({kivrel::game_menu::GameMenuEvent::Kind::EraseProgress, 0}, w, cx);
    });
    // Erasing progress also closes the menu.
    EXPECT_FALSE(view().menu_open());
    EXPECT_FALSE(fs::exists(dir / "game.ss0"));
    EXPECT_FALSE(fs::exists(dir / "game.ss0.png"));
    EXPECT_FALSE(fs::exists(dir / "game.ss0.saves"));
    EXPECT_FALSE(fs::exists(dir / "game.sav"));
    EXPECT_EQ(read(dir / "game.sav.bak"), "older backup");
    EXPECT_EQ(read(dir / "game.sav.bak2"), "new save");
    // The message may land in the notice or in start_note, so both are searched together.
    std::string told = notice() + " " + view().start_note.value_or("");
    EXPECT_NE(told.find("Your old save is kept as game.sav.bak2"), std::string::npos) << told;
}

// The session's own_saves hooks are replaced so that start-over sees two folders and no loose
// files. Each folder is renamed with a .bak suffix, its contents moving with it, rather than
// deleted.
TEST_F(Window, StartOverSetsTheThreeDsSaveFoldersAside) {
    run(emu_core::System::N3ds, {"game.3ds"});
    fs::path id = dir / "console" / "Azahar" / "sdmc" / "Nintendo 3DS" / "id0" / "id1";
    fs::path data = id / "title" / "00040000" / "0abcdef0" / "data";
    fs::path extdata = id / "extdata" / "00000000" / "0000ABCD";
    write(data / "save.bin", "progress");
    write(extdata / "extra.bin", "more");
    update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) {
        // With no files listed, only the folder handling runs.
        v.game.session()->own_saves.files = [] { return std::vector<fs::path>{}; };
        v.game.session()->own_saves.folders = [=] { return std::vector<fs::path>{data, extdata}; };
    });
    t.key_down(window(), "escape");
    ASSERT_TRUE(view().menu_open());
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        v.menu_event({kivrel::game_menu::GameMenuEvent::Kind::EraseProgress, 0}, w, cx);
    });
    EXPECT_FALSE(fs::exists(data));
    EXPECT_FALSE(fs::exists(extdata));
    EXPECT_EQ(read(id / "title" / "00040000" / "0abcdef0" / "data.bak" / "save.bin"), "progress");
    EXPECT_EQ(read(id / "extdata" / "00000000" / "0000ABCD.bak" / "extra.bin"), "more");
    std::string told = notice() + " " + view().start_note.value_or("");
    EXPECT_NE(told.find("Your old save is kept on the 3DS's SD card, in folders renamed to end in .bak"),
              std::string::npos) << told;
}

// The cheat file uses CRLF line endings and marks its second cheat with "off" after the header.
// Toggling rewrites the whole file and then sends the cheats to console 0 again.
TEST_F(Window, ToggleRewritesTheCheatAndAppliesTheFile) {
    run(emu_core::System::Gb, {"game.gb"});
    write(dir / "game.cht", "[Lives]\r\nC0A0:09\r\n[Time] off\r\nC0A1:63\r\n");
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
        // reload_cheats returns a note only when something has changed. Here one of the two cheats
        // is on.
        auto note = v.reload_cheats(cx);
        ASSERT_TRUE(note);
        EXPECT_EQ(*note, "Cheats: 1 on");
    });
    // The second number is the count of cheat entries, not of enabled ones. It is 2 here with one
    // cheat on, and again after the toggle with both on.
    EXPECT_EQ(sent, (std::vector<std::string>{"Cheats 0 2"}));
    sent.clear();
    t.key_down(window(), "escape");
    const auto* m = menu_of(view(), t.app());
    ASSERT_EQ(m->cheats.size(), 2u);
    EXPECT_TRUE(m->cheats[0].on);
    EXPECT_FALSE(m->cheats[1].on);
    sent.clear();
    update([](EmulatorView& v, uifw::Window& w, EmulatorView::Cx& cx) {
        v.menu_event({kivrel::game_menu::GameMenuEvent::Kind::ToggleCheat, 1}, w, cx);
    });
    // The rewrite turns CRLF into LF and drops the "off" marker, so a header without "off" means
    // the cheat is on.
    EXPECT_EQ(read(dir / "game.cht"), "[Lives]\nC0A0:09\n[Time]\nC0A1:63\n");
    EXPECT_EQ(sent, (std::vector<std::string>{"Cheats 0 2"}));
    EXPECT_EQ(notice(), "Cheats: 2 on");
    EXPECT_TRUE(menu_of(view(), t.app())->cheats[1].on);
    // Nothing changed since: nothing to tell.
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { EXPECT_FALSE(v.reload_cheats(cx)); });
}

TEST_F(Window, CheatFilesAreAppliedPerConsole) {
    // The third argument makes this a two-console run. Each console reads the .cht file named
    // after its own game.
    run(emu_core::System::Gb, {"one.gb", "two.gb"}, 2);
    write(dir / "two.cht", "[Lives]\nC0A0:09\n");
    std::optional<std::string> note;
    update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { note = v.reload_cheats(cx); });
    EXPECT_EQ(note, "Player 2 cheats: 1 on");
    // Command indices count from 0 and notes count players from 1, so two.cht goes to "Cheats 1 1"
    // and to "Player 2".
    EXPECT_EQ(sent, (std::vector<std::string>{"Cheats 1 1"}));
    // Removing the file counts as a change too: player 2 drops to 0 cheats, and that is sent.
    fs::remove(dir / "two.cht");
    write(dir / "one.cht", "[Broken]\nnot a code\n");
    sent.clear();
    update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { note = v.reload_cheats(cx); });
    ASSERT_TRUE(note);
    // A line that isn't a code fails the whole of player 1's file. The note begins with the
    // failing line number, nothing is sent for console 0, and each player's part is joined with "
    // · ".
    EXPECT_EQ(note->rfind("Player 1 cheats not applied: line 2", 0), 0u) << *note;
    EXPECT_NE(note->find(" · Player 2 cheats: 0 on"), std::string::npos) << *note;
    EXPECT_EQ(sent, (std::vector<std::string>{"Cheats 1 0"}));
}

// Inserting a GBA cartridge is refused with a notice and no prompt, both with no game and with a
// GB game. Connecting a link cable with a GB game open does prompt.
TEST_F(Window, SecondPathsAreRefusedWithoutTheRightGame) {
    t.dispatch_action(window(), app::InsertGbaCartridge{});
    EXPECT_EQ(notice(), "Open a DS game first, then insert a GBA cartridge");
    run(emu_core::System::Gb, {"game.gb"});
    t.dispatch_action(window(), app::InsertGbaCartridge{});
    EXPECT_EQ(notice(), "Open a DS game first, then insert a GBA cartridge");
    EXPECT_FALSE(prompted());
    t.dispatch_action(window(), app::ConnectLinkCable{});
    EXPECT_TRUE(prompted());

    EXPECT_EQ(kivrel::view::refuse_second_path(nullptr, false), "Open a game first, then connect a second console");
    kivrel::view::Session pair;
    pair.info.players = 2;
    pair.info.system = emu_core::System::Nds;
    EXPECT_EQ(kivrel::view::refuse_second_path(&pair, false), "Open a game first, then connect a second console");
    // For a two-player DS session the answer turns only on the flag: false gives the same refusal
    // as no session at all, and true gives nullopt.
    EXPECT_EQ(kivrel::view::refuse_second_path(&pair, true), std::nullopt);
}

TEST_F(Window, PromptFailuresBecomeNotices) {
    using kivrel::view::dialog_failed;
    // The general form is the message, a colon, then the details.
    EXPECT_EQ(dialog_failed(uifw::Error("A", {"B"})), "The file dialog didn't open: A: B");
    // A ServiceUnknown detail is replaced by advice on what the dialog needs.
    EXPECT_EQ(dialog_failed(uifw::Error("no portal", {"org.freedesktop.DBus.Error.ServiceUnknown"})),
              "No file dialog: it needs the desktop portal (xdg-desktop-portal) running or zenity installed. Drop "
              "games on the window instead.");
    uifw::PromptAnswer failed;
    failed.kind = uifw::PromptAnswer::Kind::Error;
    // This error has no details, yet the notice still starts with "No file dialog:". The advice is
    // therefore also chosen from this message.
    failed.error = uifw::Error("cannot call xdg-desktop-portal");
    // The queued answer is handed to the next prompt, the one that OpenRom raises.
    t.queue_prompt_answer(failed);
    t.dispatch_action(window(), app::OpenRom{});
    t.run_until_parked();
    EXPECT_EQ(notice().rfind("No file dialog:", 0), 0u);
    // A dismissed panel says nothing.
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.notices.clear(); });
    t.dispatch_action(window(), app::OpenGameFolder{});
    t.run_until_parked();
    EXPECT_EQ(notice(), "");
    // The last recorded call shows that the folder action asked for directories.
    EXPECT_EQ(t.recorded_calls().back(), "prompt_for_paths directories");
}

TEST_F(Window, OnlyTheFirstDroppedFileIsOpened) {
    // None of the dropped files exist. The load may still be running with first.gb alone, or it
    // may already have failed with a notice naming first.gb; either result passes. Nothing may
    // mention second.gb.
    t.drop_files(window(), {(dir / "first.gb").string(), (dir / "second.gb").string(), (dir / "third.gb").string()},
                 {100, 100});
    t.run_until_parked();
    auto& v = h.root().read(t.app());
    std::string told = notice();
    bool loading_first = false;
    // game.load() is called through a non-const view and is null when no load is pending.
    if (auto* load = const_cast<EmulatorView&>(v).game.load())
        loading_first = load->paths.size() == 1 && load->paths[0].filename() == "first.gb";
    EXPECT_TRUE(loading_first || told.find("first.gb") != std::string::npos) << told;
    EXPECT_EQ(told.find("second.gb"), std::string::npos);
}

// Without a game, running a script is refused before any prompt. With a game, a directory and a
// file holding a byte that isn't valid UTF-8 are both refused with "Cannot read <path>: ". Only
// the readable file reaches the session, as RunScript with its file name.
TEST_F(Window, ScriptsThatCannotBeReadAreRefused) {
    t.dispatch_action(window(), app::RunScript{});
    EXPECT_EQ(notice(), "Open a game first, then run a script");
    EXPECT_FALSE(prompted());
    run(emu_core::System::Gba, {"game.gba"});
    write(dir / "latin1.lua", "print('caf\xe9')\n");
    write(dir / "ok.lua", "print('ok')\n");
    fs::create_directories(dir / "folder.lua");
    auto run_file = [&](const fs::path& p) {
        update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) { v.run_script_file(p, cx); });
        // The script file is read asynchronously. This polls up to 100 times, 2 ms apart (about
        // 200 ms), until either a command or a notice appears.
        for (int i = 0; i < 100 && sent.empty() && notice().empty(); ++i) {
            usleep(2000);
            t.run_until_parked();
        }
    };
    run_file(dir / "folder.lua");
    EXPECT_EQ(notice().rfind("Cannot read " + (dir / "folder.lua").string() + ": ", 0), 0u) << notice();
    // Notices are cleared between files so that each wait loop stops on its own file's result.
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.notices.clear(); });
    run_file(dir / "latin1.lua");
    EXPECT_EQ(notice().rfind("Cannot read " + (dir / "latin1.lua").string() + ": ", 0), 0u) << notice();
    // The refused file must not reach the session at all.
    EXPECT_TRUE(sent.empty());
    update([](EmulatorView& v, uifw::Window&, EmulatorView::Cx&) { v.notices.clear(); });
    run_file(dir / "ok.lua");
    EXPECT_EQ(sent, (std::vector<std::string>{"RunScript ok.lua"}));
}

TEST_F(Window, EditingCheatsNeedsAGame) {
    t.dispatch_action(window(), app::EditCheats{});
    EXPECT_EQ(notice(), "Open a game first, then edit its cheats");
}

TEST_F(Window, TheMenuMarksItsPartsForTheProbe) {
    // With a probe folder set, each draw writes main.tsv. Every marked part gets one line that
    // starts with its name and a tab.
    kivrel::probe::detail::set_folder((dir / "probe").string());
    fs::create_directories(dir / "probe");
    run(emu_core::System::Gba, {"game.gba"});
    t.key_down(window(), "escape");
    t.advance_clock(std::chrono::milliseconds(400));
    t.draw();
    // A newline is put in front so that every name, including the one on the first line, can be
    // matched at a line start.
    std::string tsv = "\n" + read(dir / "probe" / "main.tsv");
    // The probe folder is reset straight after reading, so later drawing writes no probe file.
    kivrel::probe::detail::set_folder(std::nullopt);
    for (const char* part : {"sheet\t", "menu.header\t", "menu.title\t", "tile:Resume\t", "tile:Library\t",
                             "tile.icon:Cheats\t", "tile.label:Restart\t", "controls\t"})
        EXPECT_NE(tsv.find(std::string("\n") + part), std::string::npos) << part << "\n" << tsv;
    // This game's menu has no Randomizer tile.
    EXPECT_EQ(tsv.find("tile:Randomizer"), std::string::npos);
}

TEST_F(Window, LibraryPlayOpensTheRandomizedCopyWhileItIsOn) {
    namespace lv = kivrel::library_view;
    kivrel::library::Game g;
    g.path = dir / "base.gba";
    g.title = "Base";
    // The last field is the randomized copy's on switch, the one turned off further down.
    g.randomized = kivrel::library::Randomized{dir / "rand.gba", std::nullopt, 7, true};
    auto emit = [&](lv::LibraryEvent e) {
        update([&](EmulatorView& v, uifw::Window&, EmulatorView::Cx& cx) {
            // Each emit first replaces the library with the single game g in its current state,
            // then emits the event from the library view.
            v.library_view(cx).update(cx.app(), [&](lv::LibraryView& l, lv::LibraryView::Cx& lcx) {
                l.library.assign({g});
                lcx.emit(e);
            });
        });
    };
    // Neither file exists: the failed load names the file it tried.
    emit(lv::LibraryEvent::play(dir / "base.gba/"));
    EXPECT_NE(notice().find((dir / "rand.gba").string()), std::string::npos) << notice();

    // Each failure keeps its whole time, what comes meanwhile waits; the library's answer to the player comes
    // once the failure on the screen has been seen 3 s, and that failure's rest after it.
    g.randomized->on = false;
    emit(lv::LibraryEvent::play(dir / "base.gba"));
    emit(lv::LibraryEvent::toast("Added 2 games"));
    EXPECT_NE(notice().find((dir / "rand.gba").string()), std::string::npos) << notice();
    // Display time counts from this first draw. The rand.gba failure is shown for 3.1 s, then the
    // toast for 3 s. The failure then returns for its remaining time: it still shows 8.9 s later
    // and is gone 0.2 s after that, about 12 s in all. The base.gba failure, queued meanwhile,
    // follows and has cleared 12 s later.
    t.draw();
    t.advance_clock(std::chrono::milliseconds(3100));
    EXPECT_EQ(notice(), "Added 2 games");
    t.advance_clock(std::chrono::seconds(3));
    EXPECT_NE(notice().find((dir / "rand.gba").string()), std::string::npos) << notice();
    t.advance_clock(std::chrono::milliseconds(8900));
    EXPECT_NE(notice().find((dir / "rand.gba").string()), std::string::npos) << notice();
    t.advance_clock(std::chrono::milliseconds(200));
    EXPECT_NE(notice().find((dir / "base.gba").string()), std::string::npos) << notice();
    t.advance_clock(std::chrono::seconds(12));
    EXPECT_EQ(notice(), "");
}

TEST_F(Window, ClicksChooseTilesAndTheBackdropResumes) {
    kivrel::probe::detail::set_folder((dir / "probe").string());
    fs::create_directories(dir / "probe");
    run(emu_core::System::Gb, {"game.gb"});
    t.key_down(window(), "escape");
    t.key_up(window(), "escape");
    t.advance_clock(std::chrono::milliseconds(400));
    t.draw();
    // Finds the part's probe line and reads x, y, width and height after the name. Skipping
    // part.size() + 2 passes the leading newline and the tab. The result is the centre of that
    // box.
    auto centre = [&](const std::string& part) -> uifw::Point {
        std::string tsv = "\n" + read(dir / "probe" / "main.tsv");
        size_t at = tsv.find("\n" + part + "\t");
        EXPECT_NE(at, std::string::npos) << part;
        if (at == std::string::npos) return {0, 0};
        std::istringstream line(tsv.substr(at + part.size() + 2));
        float x, y, w, h;
        line >> x >> y >> w >> h;
        return {x + w / 2, y + h / 2};
    };
    t.click(window(), centre("tile:Cheats"));
    // Clicking the Cheats tile opens its page with focus on the first cheat.
    EXPECT_EQ(menu_of(view(), t.app())->focus, MenuPart::cheat(0));
    // Clicks use the boxes from the latest probe file, so the view is redrawn before the back
    // button is looked up.
    t.draw();
    t.click(window(), centre("button:back"));
    EXPECT_EQ(menu_of(view(), t.app())->focus, MenuPart::tile(MenuTile::Cheats));
    t.draw();
    // A click on the sheet itself does nothing; beside it the game resumes.
    sent.clear();
    // The title lies inside the sheet, while (5, 5) is taken to lie on the backdrop outside it.
    t.click(window(), centre("menu.title"));
    t.run_until_parked();
    EXPECT_TRUE(view().menu_open());
    t.click(window(), {5, 5});
    t.run_until_parked();
    // The probe folder is reset before the checks.
    kivrel::probe::detail::set_folder(std::nullopt);
    EXPECT_FALSE(view().menu_open());
    EXPECT_EQ(sent, (std::vector<std::string>{"Continue"}));
}
