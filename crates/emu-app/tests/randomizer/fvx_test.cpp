// FVX's command line, its runs through the launcher (with a fake FVX program), the sentences of
// failed runs, and the make step for cartridge games.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <sstream>

#include "emu_os/folders.hpp"
#include "randomizer/randomizer.hpp"
#include "support.hpp"

namespace rnd = kivrel::randomizer;
using namespace randomizer_test;
using kivrel_test::ScopedEnv;
using kivrel_test::TempDir;

namespace {

// Parses the calls.jsonl the fake FVX program leaves in its folder, one JSON object per non-empty
// line.
std::vector<nlohmann::json> calls(const fs::path& fvx_folder) {
    std::vector<nlohmann::json> out;
    std::istringstream lines(read_file(fvx_folder / "calls.jsonl"));
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
}

// The exit code is shifted left by 8, the layout a wait status uses for a normal exit; exit code 3
// becomes 768.
rnd::Output output(std::string_view out, std::string_view err, int exit_code) {
    return rnd::Output{exit_code << 8, std::vector<uint8_t>(out.begin(), out.end()),
                       std::vector<uint8_t>(err.begin(), err.end())};
}

}  // namespace

TEST(RandomizerFvx, CommandLines) {
    fs::path folder = "/data/Randomizer/upr-fvx-1.6.2";
    // Without a launcher folder the jar runs through -jar and the arguments end with -l.
    auto cart = rnd::fvx(folder, "/g/in.gba", "/w/randomized", "321ABC", 123456, std::nullopt);
    ASSERT_TRUE(cart);
    EXPECT_EQ(cart->program, "/data/Randomizer/upr-fvx-1.6.2/java/bin/java");
    EXPECT_EQ(cart->args, (std::vector<std::string>{"-Xmx4608M", "-Djava.awt.headless=true", "-jar",
                                                    "/data/Randomizer/upr-fvx-1.6.2/UPR-FVX.jar", "cli", "-i",
                                                    "/g/in.gba", "-o", "/w/randomized", "-S", "321ABC", "-z",
                                                    "123456", "-l"}));
    EXPECT_EQ(cart->cwd, folder);
    // These Java variables are listed for removal, so options such as the JAVA_TOOL_OPTIONS set in
    // the launcher test do not reach the run.
    EXPECT_EQ(cart->unset, (std::vector<std::string>{"JAVA_TOOL_OPTIONS", "JDK_JAVA_OPTIONS", "_JAVA_OPTIONS"}));

    // A .cxi game with a launcher folder runs the Launch3ds class from a class path joining the
    // jar and the launcher with ":", and ends with -d.
    auto three_ds = rnd::fvx(folder, "/g/x.cxi", "/w/randomized", "S", 7, fs::path("/data/Randomizer/launcher"));
    ASSERT_TRUE(three_ds);
    EXPECT_EQ(std::vector<std::string>(three_ds->args.begin() + 2, three_ds->args.begin() + 5),
              (std::vector<std::string>{"-cp", "/data/Randomizer/upr-fvx-1.6.2/UPR-FVX.jar:/data/Randomizer/launcher",
                                        "Launch3ds"}));
    EXPECT_EQ(three_ds->args.back(), "-d");

    // A ":" in a path cannot be joined into a class path; cartridge runs do not need one.
    auto colon = rnd::fvx("/da:ta/upr-fvx-1.6.2", "/g/x.cxi", "/w/o", "S", 7, fs::path("/da:ta/launcher"));
    ASSERT_FALSE(colon);
    EXPECT_EQ(colon.error().rfind("Cannot run the randomizer: ", 0), 0u);
    EXPECT_NE(colon.error().find("\":\""), std::string::npos);
    EXPECT_TRUE(rnd::fvx("/da:ta/upr-fvx-1.6.2", "/g/x.gba", "/w/o", "S", 7, std::nullopt));
}

TEST(RandomizerFvx, FailureSentences) {
    struct Case {
        const char* out;
        const char* err;
        int exit_code;
        const char* expected;
    };
    // Error codes after "; " on stderr map to fixed sentences; other error text, stdout ERROR
    // lines and Java exception names are quoted after "stopped"; with nothing recognized the exit
    // status is given.
    const Case cases[] = {
        {"", "ERROR: Cannot open; ENCRYPTED_ROM\nERROR: Randomization failed\n", 1,
         "The randomizer refused the game: the game is encrypted"},
        {"", "ERROR: x; UNREADABLE", 1, "The randomizer refused the game: it cannot read the game"},
        {"", "ERROR: x; INVALID_TOO_SHORT", 1, "The randomizer refused the game: it cannot read the game"},
        {"", "ERROR: x; UNSUPPORTED_ROM", 1,
         "The randomizer refused the game: it does not know this release of the game"},
        {"", "ERROR: x; EXTRA_MEMORY_NOT_AVAILABLE", 1, "The randomizer refused the game: Java ran out of memory"},
        {"", "ERROR: odd; SOMETHING_ELSE", 1, "The randomizer stopped: odd; SOMETHING_ELSE"},
        {"ERROR: Settings string is invalid\n", "", 1, "The randomizer stopped: Settings string is invalid"},
        {"", "Exception in thread \"main\" java.lang.OutOfMemoryError: Java heap space\n\tat x.y(Z.java:1)", 1,
         "The randomizer stopped: Java heap space"},
        {"", "Caused by: java.lang.IllegalStateException\n", 1, "The randomizer stopped: IllegalStateException"},
        {"plain words\n", "not a trace: here\n", 3, "The randomizer stopped: exit status: 3"},
    };
    // The stderr text is streamed on failure to tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(rnd::failure(output(c.out, c.err, c.exit_code)), c.expected) << c.err;
}

TEST(RandomizerFvx, NamesOfRunsAndLogs) {
    // The ":" becomes " -" and the extension comes lowercased from the game file; a file with no
    // extension leaves a trailing dot.
    EXPECT_EQ(rnd::run_name("Pokémon: Emerald", 123456, "/g/emerald.GBA"), "Pokémon - Emerald (Random 123456).gba");
    EXPECT_EQ(rnd::run_name("Red", 100000, "/g/red"), "Red (Random 100000).");
    // .log is appended to the whole run name, extension included.
    EXPECT_EQ(rnd::log_path("/h/E (Random 1).gba"), fs::path("/h/E (Random 1).gba.log"));
    EXPECT_EQ(rnd::log_path("/h/Fan (Random 1)"), fs::path("/h/Fan (Random 1).log"));
    // Fifty draws each must be a six-digit seed.
    for (int i = 0; i < 50; ++i) {
        uint32_t s = rnd::draw_seed();
        EXPECT_GE(s, 100000u);
        EXPECT_LE(s, 999999u);
    }
}

// Both variables are set, yet the environment the fake program records must come back empty.
TEST(RandomizerFvx, LauncherRunsTheProgramWithItsArgumentsAndACleanEnvironment) {
    TempDir t;
    fs::path folder = fake_fvx(t / "Randomizer");
    gba(t / "in.gba", "BPEE");
    ScopedEnv java("JAVA_TOOL_OPTIONS", "-Dinjected=1");
    ScopedEnv other("KIVREL_TEST_KEPT", "yes");
    auto work = kivrel::leftovers::WorkFolder::create("randomize-test");
    ASSERT_TRUE(work);
    auto command = rnd::fvx(folder, t / "in.gba", work->path() / "randomized", "SETTINGS", 424242, std::nullopt);
    ASSERT_TRUE(command);
    auto ran = rnd::run(*work, *command);
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status, 0);
    auto recorded = calls(folder);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0]["args"].get<std::vector<std::string>>(), command->args);
    EXPECT_EQ(fs::path(recorded[0]["cwd"].get<std::string>()), folder);
    EXPECT_TRUE(recorded[0]["env"].empty()) << recorded[0]["env"].dump();
    // The output is named without extension; the run writes randomized.gba.
    EXPECT_TRUE(fs::exists(work->path() / "randomized.gba"));

    // A program that cannot start is reported.
    auto missing = *command;
    // A program path that does not exist must fail with the same prefix as other launch errors.
    missing.program = (t / "nowhere/java").string();
    auto failed = rnd::run(*work, missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Cannot run the randomizer: ", 0), 0u);
}

TEST(RandomizerMake, CartridgeRunsKeepTheGameAndItsLog) {
    TempDir t;
    ScopedEnv home("KIVREL_HOME", (t / "home").string());
    rnd::Randomizer fvx{fake_fvx(t / "Randomizer")};
    fs::path hacks = t / "Hacks";
    gba(t / "games/Emerald.gba", "BPEE");
    write_file(t / "games/Emerald.cht", "cheats");
    write_file(t / "games/Emerald.sav", "save");

    rnd::Job job{t / "games/Emerald.gba", "Pokémon: Emerald", "SETTINGS", 123456, false, rnd::RunKind::Rom, hacks, {}};
    // With no Randomizer given, make fails before anything runs.
    EXPECT_EQ(rnd::make(job, std::nullopt).error(), "The randomizer is not installed");
    auto made = rnd::make(job, fvx);
    ASSERT_TRUE(made) << made.error();
    fs::path image = hacks / "Pokémon - Emerald (Random 123456).gba";
    EXPECT_EQ(made->image, image);
    EXPECT_EQ(made->log, rnd::log_path(image));
    EXPECT_NE(read_file(image).find("RANDOMIZED 123456"), std::string::npos);
    EXPECT_EQ(read_file(*made->log), "Randomization log, seed 123456\n");
    EXPECT_EQ(read_file(hacks / "Pokémon - Emerald (Random 123456).cht"), "cheats");
    // With copy false the save is not carried over.
    EXPECT_FALSE(fs::exists(hacks / "Pokémon - Emerald (Random 123456).sav"));  // New Game

    // Copy My Save copies the save but never overwrites the run's own files.
    write_file(hacks / "Pokémon - Emerald (Random 123456).cht", "the run's own cheats");
    job.copy = true;
    made = rnd::make(job, fvx);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->image, image);  // the identical file is reused
    EXPECT_EQ(read_file(hacks / "Pokémon - Emerald (Random 123456).sav"), "save");
    EXPECT_EQ(read_file(hacks / "Pokémon - Emerald (Random 123456).cht"), "the run's own cheats");

    // The output's work folders are gone.
    for (auto& e : fs::directory_iterator(fs::temp_directory_path()))
        EXPECT_EQ(e.path().filename().string().find(fmt::format("kivrel-randomize-{}-", ::getpid())), std::string::npos);
}

TEST(RandomizerMake, FailedRunsKeepNothing) {
    TempDir t;
    ScopedEnv home("KIVREL_HOME", (t / "home").string());
    rnd::Randomizer fvx{fake_fvx(t / "Randomizer")};
    struct Case {
        const char* marker;
        const char* expected;
    };
    const Case cases[] = {
        {"FAIL-ENCRYPTED", "The randomizer refused the game: the game is encrypted"},
        {"FAIL-OOM", "The randomizer stopped: Java heap space"},
        {"NO-OUTPUT", "The randomizer wrote no game"},
        {"EXIT-7", "The randomizer stopped: exit status: 7"},
    };
    // Each marker written into the game makes the fake program fail in its own way; in.gba is
    // rewritten for every case.
    for (const auto& c : cases) {
        gba(t / "in.gba", "BPEE", c.marker);
        rnd::Job job{t / "in.gba", "Emerald", "S", 111111, false, rnd::RunKind::Rom, t / "Hacks", {}};
        auto made = rnd::make(job, fvx);
        ASSERT_FALSE(made) << c.marker;
        EXPECT_EQ(made.error(), c.expected);
    }
    // No failed case leaves a run file in Hacks.
    EXPECT_FALSE(fs::exists(t / "Hacks/Emerald (Random 111111).gba"));
}

TEST(RandomizerMake, EarlierRunsGoOnlyWhenNeverPlayed) {
    TempDir t;
    fs::path hacks = t / "Hacks";
    struct Case {
        const char* side;  // a file beside the run that marks it as played, or none
        bool removed;
    };
    // Only a run with no file beside it counts as never played; a save, its backup or any of the
    // listed state files keeps it.
    const Case cases[] = {{nullptr, true}, {"sav", false}, {"sav.bak", false}, {"ss0", false}, {"ls9", false},
                          {"ss7", false}};
    for (const auto& c : cases) {
        fs::path image = hacks / "Emerald (Random 222222).gba";
        write_file(image, "run");
        write_file(rnd::log_path(image), "log");
        if (c.side) write_file(hacks / fmt::format("Emerald (Random 222222).{}", c.side), "x");
        // The run and its log are removed together or both kept; remove_all resets Hacks between
        // cases.
        EXPECT_EQ(rnd::remove_unplayed_in(image, hacks, std::nullopt), c.removed) << (c.side ? c.side : "none");
        EXPECT_EQ(fs::exists(image), !c.removed);
        EXPECT_EQ(fs::exists(rnd::log_path(image)), !c.removed);
        fs::remove_all(hacks);
    }
    // Outside the Hacks folder, or not named as a run: left alone.
    write_file(t / "Emerald (Random 222222).gba", "x");
    write_file(hacks / "Emerald.gba", "x");
    // A run outside Hacks, or a file in Hacks not named as a run, is not removed.
    EXPECT_FALSE(rnd::remove_unplayed_in(t / "Emerald (Random 222222).gba", hacks, std::nullopt));
    EXPECT_FALSE(rnd::remove_unplayed_in(hacks / "Emerald.gba", hacks, std::nullopt));
    EXPECT_TRUE(fs::exists(hacks / "Emerald.gba"));
}
