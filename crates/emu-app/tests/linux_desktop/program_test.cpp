// The built program as a desktop program: its command line, no display, termination requests from
// start-up on, and games given on the command line that cannot be opened.

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <tuple>
#include <thread>

#include <gtest/gtest.h>

#include "../common/program.hpp"
#include "../common/temp_dir.hpp"
#include "kivrel_test/testroms.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

namespace {

namespace fs = std::filesystem;
using kivrel_test::PROGRAM;

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string, because
// the failed stream yields no characters; the pollers below rely on that before the program has
// written anything.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs the program to its end with its output in files: {status, standard output, standard error}.
std::tuple<int, std::string, std::string> run(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                              const fs::path& dir) {
    // Both files are truncated so that text from an earlier run in the same folder is never read
    // back. Mode 0600 leaves them readable by the owner only.
    int out = open((dir / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = kivrel_test::spawn(args, env, err, out);
    // The parent's descriptors are not used again after spawning. Both files are read back by path
    // once the wait has returned.
    close(out);
    close(err);
    // A failed spawn gives status -2 with empty texts. This keeps it apart from any exit status
    // and from -1, which the no-display test reads as a program that did not end.
    if (pid <= 0) return {-2, "", ""};
    int status = kivrel_test::wait_status_within(pid);
    return {status, read_file(dir / "out.txt"), read_file(dir / "err.txt")};
}

// Appended to each unknown-option line in the cases below. The help test spells the same text out
// in full.
const std::string USAGE = "usage: kivrel [--script SCRIPT.lua] [--] [ROM [LINKED_ROM | GBA_ROM]]\n";

// A run under the private Xvfb with its own home, probe and temporary folders inside `dir`.
std::vector<std::string> desktop_env(const fs::path& dir) {
    // The three folders must exist before the program starts; create_directories leaves existing
    // ones alone. Each caller requires the display tool first, so DISPLAY is set by the time
    // getenv reads it: a null there would make the std::string construction undefined.
    for (const char* sub : {"home", "probe", "tmp"}) fs::create_directories(dir / sub);
    // An empty KIVREL_3DS_PINS is what the 3DS case below expects to be refused for. The dummy SDL
    // audio driver means no sound device is needed, and LIBGL_ALWAYS_SOFTWARE asks Mesa to render
    // in software.
    return {"DISPLAY=" + std::string(getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1",
            "KIVREL_HOME=" + (dir / "home").string(), "KIVREL_PROBE=" + (dir / "probe").string(),
            "TMPDIR=" + (dir / "tmp").string(), "SDL_AUDIODRIVER=dummy", "KIVREL_3DS_PINS="};
}

// The text of the notice the main window shows, from its probe file; none while it shows none.
std::optional<std::string> shown_notice(const fs::path& dir) {
    // Every call re-reads the probe file, so repeated polling sees the latest notice. A missing
    // file gives no lines and so no notice.
    std::istringstream lines(read_file(dir / "probe/main.tsv"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("notice:", 0) == 0) return line.substr(7, line.find('\t') - 7);
    return std::nullopt;
}

// Whether the process handles the signal itself (its SigCgt mask).
bool catches(pid_t pid, int sig) {
    // Once the process is gone the status file cannot be read, the text is empty, and the answer
    // is false.
    std::istringstream lines(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("SigCgt:", 0) == 0) return (std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1;
    return false;
}

// Polls every 5 ms for up to 30 s.
template <class F>
bool wait_for(F done) {
    // 6000 tries with a 5 ms sleep make the 30 s. Time spent inside done() comes on top, so the
    // real bound is somewhat longer.
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Leaves a socket's file at the path (bound from its folder by its name alone: a socket's address
// holds only a short path); whether it could.
bool make_socket(const fs::path& at) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    // Zero-initialising the address leaves a NUL after the copied name whenever the name is
    // shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only the file name goes into sun_path. That field holds about a hundred bytes, too few for a
    // deep temporary path.
    const std::string name = at.filename().string();
    std::copy(name.begin(), name.end(), address.sun_path);
    // The working folder is changed for the whole test process while the bind runs, then restored,
    // so the bare name binds inside the game's folder.
    const fs::path back = fs::current_path();
    fs::current_path(at.parent_path());
    const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    fs::current_path(back);
    // Closing the descriptor leaves the socket file on disk. That is all the refusal cases need:
    // the program finds a socket where the game should be.
    close(fd);
    return bound;
}

// Whether the game started within 30 s: the window shows its start notice, "Running {name}".
bool game_started(const fs::path& dir, const std::string& name) {
    // A missing notice becomes "" and simply fails the check. starts_with lets the notice carry
    // more text after the name.
    return wait_for([&] { return shown_notice(dir).value_or("").starts_with("Running " + name); });
}

TEST(DesktopProgram, HelpPrintsTheUsageAndExitsZero) {
    kivrel_test::TempDir dir;
    // DISPLAY is empty, so help must be answered before any display is needed. KIVREL_HOME points
    // into the temporary folder so no real home folder is touched.
    auto [status, out, err] = run({PROGRAM, "--help"}, {"DISPLAY=", "KIVREL_HOME=" + dir.path().string()}, dir.path());
    EXPECT_EQ(status, 0);
    // rfind from position 0 only checks that the output begins with the usage text; more lines may
    // follow it.
    EXPECT_EQ(out.rfind("usage: kivrel [--script SCRIPT.lua] [--] [ROM [LINKED_ROM | GBA_ROM]]\n", 0), 0u) << out;
    EXPECT_EQ(err, "");
}

TEST(DesktopProgram, VersionAndUnknownOptionsAnswerWithoutAWindow) {
    // A display is available here, so the missing probe file shows the program chose not to draw,
    // rather than that it could not.
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1280, 1024), "Xvfb");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string out, err;
    };
    // The last case shows that options after a game name are still parsed. The unknown -x is
    // refused with status 2 before --version is answered.
    const std::vector<Case> cases = {
        {{"--version"}, 0, "Corvane Emulator 0.1.0\n", ""},
        {{"-v"}, 0, "Corvane Emulator 0.1.0\n", ""},
        {{"--fullscreen"}, 2, "", "kivrel: unknown option --fullscreen\n" + USAGE},
        {{"GAME.gb", "-x", "--version"}, 2, "", "kivrel: unknown option -x\n" + USAGE},
    };
    for (const auto& c : cases) {
        kivrel_test::TempDir dir;
        // The program path goes first, as argv[0], ahead of the case's arguments.
        std::vector<std::string> args{PROGRAM};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto [status, out, err] = run(args, desktop_env(dir.path()), dir.path());
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(err, c.err);
        // The probe file is taken as the sign of a drawn window; the later tests wait on it for
        // that reason.
        EXPECT_FALSE(fs::exists(dir.path() / "probe/main.tsv")) << "a window was drawn";
    }
}

TEST(DesktopProgram, AfterADoubleDashEveryArgumentIsAGame) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1280, 1024), "Xvfb");
    // Named as they stand in the working folder: the game "-x.gb" opens and runs, and "--version" is
    // taken for a game too.
    {
        kivrel_test::TempDir dir;
        // The copy sits in the temporary folder under a name that begins with a dash, so only the
        // `--` keeps it from being read as an option.
        fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", dir.path() / "-x.gb");
        int devnull = open("/dev/null", O_WRONLY);
        // The folder passed last is the one the bare name "-x.gb" is meant to resolve in.
        pid_t app = kivrel_test::spawn({PROGRAM, "--", "-x.gb"}, desktop_env(dir.path()), devnull, devnull,
                                       dir.path().string());
        close(devnull);
        ASSERT_GT(app, 0);
        EXPECT_TRUE(game_started(dir.path(), "-x.gb")) << "the game did not run";
        // A moment of play before the signal, so there is a running game to save.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(app, SIGTERM);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0);
        // The resume point takes the game's stem with ".ss0" and sits beside it: "-x.gb" gives
        // "-x.ss0".
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "-x.ss0"));
    }
    {
        kivrel_test::TempDir dir;
        int out = open((dir.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int devnull = open("/dev/null", O_WRONLY);
        // Standard output is captured here to show that nothing is printed for it: "--version" is
        // not answered as an option.
        pid_t app = kivrel_test::spawn({PROGRAM, "--", "--version"}, desktop_env(dir.path()), devnull, out,
                                       dir.path().string());
        close(out);
        close(devnull);
        ASSERT_GT(app, 0);
        // The expected notice holds the full path under the folder, not the bare argument.
        const std::string refusal =
            (dir.path() / "--version").string() + " is not a .gb, .gbc, .gba, .nds or .3ds file, or an RPG Maker game";
        EXPECT_TRUE(wait_for([&] { return shown_notice(dir.path()) == refusal; }))
            << shown_notice(dir.path()).value_or("(no notice)");
        kill(app, SIGTERM);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0);
        EXPECT_EQ(read_file(dir.path() / "out.txt"), "");
    }
}

TEST(DesktopProgram, NoDisplayIsOneErrorAndAFailure) {
    kivrel_test::TempDir dir;
    // An empty DISPLAY counts as unset.
    auto [status, out, err] =
        run({PROGRAM}, {"DISPLAY=", "WAYLAND_DISPLAY=", "KIVREL_HOME=" + dir.path().string()}, dir.path());
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "the program did not end";
    // Standard error must be exactly this one line, with nothing else printed around it.
    EXPECT_EQ(err, "kivrel: opening the main window: no display: neither DISPLAY nor WAYLAND_DISPLAY is set\n");
}

TEST(DesktopProgram, TerminationDuringAGameWritesTheResumePoint) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1600, 1000), "Xvfb");
    // Both signals must lead to the same orderly quit, with status 0.
    for (int sig : {SIGTERM, SIGINT}) {
        kivrel_test::TempDir dir;
        fs::path game = dir.path() / "GAME.gb";
        fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
        int devnull = open("/dev/null", O_WRONLY);
        pid_t app = kivrel_test::spawn({PROGRAM, game.string()}, desktop_env(dir.path()), devnull, devnull);
        close(devnull);
        ASSERT_GT(app, 0);
        // The game runs once its start notice shows (its battery lock is taken earlier, while it still
        // loads, and a quit then has no game to save); give it a moment of play.
        ASSERT_TRUE(game_started(dir.path(), "GAME.gb")) << "signal " << sig;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        kill(app, sig);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0) << "signal " << sig;
        // The resume file exists after the quit, which shows the state was written on the way out.
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "GAME.ss0")) << "signal " << sig;
    }
}

// A resume point grown to a sparse terabyte cannot be picked up; the quit keeps it aside before the
// new one is written, and the next start tells where it is.
TEST(DesktopProgram, AResumePointTooBigToReadIsKeptAsideAtTheQuit) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1600, 1000), "Xvfb");
    kivrel_test::TempDir dir;
    fs::path game = dir.path() / "GAME.gb";
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
    const fs::path resume = dir.path() / "GAME.ss0";
    // The program is killed before the started check is asserted, so a failed wait never leaves it
    // running. A failed assertion in this lambda ends only the lambda, and the test body goes on.
    auto play = [&](const std::function<bool()>& started) {
        int devnull = open("/dev/null", O_WRONLY);
        pid_t app = kivrel_test::spawn({PROGRAM, game.string()}, desktop_env(dir.path()), devnull, devnull);
        close(devnull);
        ASSERT_GT(app, 0);
        const bool ok = started();
        kill(app, SIGTERM);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0);
        ASSERT_TRUE(ok) << shown_notice(dir.path()).value_or("(no notice)");
    };
    // A first, ordinary run leaves a normal resume point to grow.
    play([&] { return game_started(dir.path(), "GAME.gb"); });
    ASSERT_TRUE(fs::is_regular_file(resume));
    // 1 << 40 is 1,099,511,627,776 bytes. Resizing a small file that far makes it sparse, so the
    // added zeros take no disk blocks.
    constexpr uintmax_t terabyte = uintmax_t{1} << 40;
    fs::resize_file(resume, terabyte);

    const std::string refused =
        "Could not pick up where you left off: cannot read " + resume.string() + ": it is too big to be a state";
    // ends_with is used because other text may come before the refusal in the notice.
    play([&] { return wait_for([&] { return shown_notice(dir.path()).value_or("").ends_with(refused); }); });
    // The old file is kept as ".bak" at its full size, not cut down.
    EXPECT_EQ(fs::file_size(dir.path() / "GAME.ss0.bak"), terabyte);
    // A file under 1 << 20 bytes (1 MiB) shows a fresh resume point replaced the huge one at the
    // quit.
    EXPECT_LT(fs::file_size(resume), uintmax_t{1} << 20);
    // The note is written under KIVREL_HOME, in the program's folder there.
    EXPECT_EQ(read_file(dir.path() / "home/Library/Application Support/kivrel/Unsaved.txt"),
              "GAME.ss0 could not be read (it is too big to be a state); it is kept as GAME.ss0.bak\n");
}

TEST(DesktopProgram, TerminationDuringStartUpQuitsCleanly) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1600, 1000), "Xvfb");
    // Handled means SIGTERM is sent as soon as the process shows it catches the signal.
    // WindowShown means it is sent once the probe file appears.
    enum class Moment { Handled, WindowShown };
    for (Moment moment : {Moment::Handled, Moment::WindowShown}) {
        SCOPED_TRACE(moment == Moment::Handled ? "as soon as the signal is handled" : "as the window first shows");
        kivrel_test::TempDir dir;
        fs::path game = dir.path() / "GAME.gb";
        fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
        auto env = desktop_env(dir.path());
        int devnull = open("/dev/null", O_WRONLY);
        pid_t app = kivrel_test::spawn({PROGRAM, game.string()}, env, devnull, devnull);
        close(devnull);
        ASSERT_GT(app, 0);
        // Waiting on SigCgt keeps the signal from arriving before the handler is installed. Then
        // the default action would end the process instead of a clean exit.
        if (moment == Moment::Handled)
            ASSERT_TRUE(wait_for([&] { return catches(app, SIGTERM); }));
        else
            ASSERT_TRUE(wait_for([&] { return fs::exists(dir.path() / "probe/main.tsv"); }));
        kill(app, SIGTERM);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0);
        // Only the earlier moment is checked for files; at the later one a game may already be
        // loading.
        if (moment == Moment::Handled) {
            // Asked to end before it launched: no window, no game.
            EXPECT_FALSE(fs::exists(dir.path() / "probe/main.tsv"));
            EXPECT_FALSE(fs::exists(dir.path() / "GAME.ss0"));
        }
    }
}

// A script, a settings file and a library file each a sparse terabyte: each is refused for its size,
// the game plays on, the quit is clean and the files the app keeps are not written over.
TEST(DesktopProgram, FilesFarTooBigToBeWhatTheyAreNamedAreRefusedAndKept) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1600, 1000), "Xvfb");
    constexpr uintmax_t terabyte = uintmax_t{1} << 40;
    kivrel_test::TempDir dir;
    fs::path game = dir.path() / "Game.gb";
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
    auto env = desktop_env(dir.path());
    const fs::path config = dir.path() / "home/Library/Application Support/kivrel";
    fs::create_directories(config);
    // The first file is passed as the script on the command line. The other two sit where the
    // program reads its settings and library, under KIVREL_HOME.
    const std::vector<fs::path> huge = {dir.path() / "big.lua", config / "settings.toml", config / "library.toml"};
    for (const fs::path& p : huge) {
        // Each file is created empty and then resized, so the three sparse terabytes cost no disk.
        std::ofstream(p, std::ios::binary).close();
        fs::resize_file(p, terabyte);
    }
    int err = open((dir.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t app = kivrel_test::spawn({PROGRAM, "--script", huge[0].string(), game.string()}, env, err);
    close(err);
    ASSERT_GT(app, 0);
    // The start is recorded before the kill, and asserted only after the wait, so the program
    // always ends.
    const bool started = game_started(dir.path(), "Game.gb");
    kill(app, SIGTERM);
    EXPECT_EQ(kivrel_test::wait_status_within(app), 0);
    EXPECT_TRUE(started) << shown_notice(dir.path()).value_or("(no notice)");
    const std::string errors = read_file(dir.path() / "err.txt");
    // "terminate" in standard error would be the C++ runtime's message when an exception escapes.
    EXPECT_EQ(errors.find("terminate"), std::string::npos) << errors;
    // An unchanged size shows that no file was written over, since a rewrite would leave a small
    // file.
    for (const fs::path& p : huge) EXPECT_EQ(fs::file_size(p), terabyte) << p;
}

TEST(DesktopProgram, AGameThatCannotOpenIsToldInTheWindowAndOnStandardError) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1600, 1000), "Xvfb");
    struct Case {
        std::string name;
        // Run before the program starts, so the game's path is in place when it is opened.
        std::function<std::string(const fs::path& at)> make;  // makes the game, answers the refusal
    };
    auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
    const std::vector<Case> cases = {
        {"Game.3ds",
         [&](const fs::path& at) {
             // A file of 0x4000 zero bytes. It is refused for the missing pins set empty in the
             // environment, not for its contents.
             write(at, std::string(0x4000, '\0'));
             return std::string("could not download the 3DS core: its size and digest are not checked yet; "
                                "name a pins file in KIVREL_3DS_PINS");
         }},
        {"RpgFolder",
         [&](const fs::path& at) {
             fs::create_directories(at);
             // The folder counts as a game only through this ini file, which holds a [Game]
             // section.
             write(at / "Game.ini", "[Game]\nTitle=Rpg\n");
             return at.string() + " is an RPG Maker game for Windows: it needs an mkxp-z player app in its folder";
         }},
        {"notes.txt",
         [&](const fs::path& at) {
             write(at, "not a game");
             return at.string() + " is not a .gb, .gbc, .gba, .nds or .3ds file, or an RPG Maker game";
         }},
        {"Missing.gb",
         [&](const fs::path& at) { return "cannot read " + at.string() + ": " + std::strerror(ENOENT); }},
        // Archives are unpacked before the game opens.
        {"Broken.zip",
         [&](const fs::path& at) {
             write(at, "not a zip");
             return "Cannot unpack " + at.string() + ": invalid Zip archive: no end of central directory record";
         }},
        // A named pipe is refused at once, not waited on (the app would then not even quit).
        {"Pipe.7z",
         [&](const fs::path& at) {
             // Opening a FIFO for reading blocks until a writer appears. EXPECT rather than ASSERT
             // lets the case still run if mkfifo fails.
             EXPECT_EQ(mkfifo(at.c_str(), 0600), 0);
             return "Cannot unpack " + at.string() + ": it is a named pipe, not a file";
         }},
        {"Pipe.gb",
         [&](const fs::path& at) {
             EXPECT_EQ(mkfifo(at.c_str(), 0600), 0);
             return "cannot read " + at.string() + ": it is a named pipe, not a file";
         }},
        // A socket, which open() itself refuses, is told by what it is as well.
        {"Sock.gb",
         [&](const fs::path& at) {
             EXPECT_TRUE(make_socket(at));
             return "cannot read " + at.string() + ": it is a socket, not a file";
         }},
        {"Sock.zip",
         [&](const fs::path& at) {
             EXPECT_TRUE(make_socket(at));
             return "Cannot unpack " + at.string() + ": it is a socket, not a file";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivrel_test::TempDir dir;
        fs::path game = dir.path() / c.name;
        // The refusal is worked out from the same path the program is given.
        const std::string refusal = c.make(game);
        auto env = desktop_env(dir.path());
        int err = open((dir.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t app = kivrel_test::spawn({PROGRAM, game.string()}, env, err);
        close(err);
        ASSERT_GT(app, 0);
        // The notice must equal the refusal exactly, not merely contain it.
        bool shown = wait_for([&] { return shown_notice(dir.path()) == refusal; });
        // The last notice is taken before the kill and kept for the failure message.
        std::optional<std::string> last = shown_notice(dir.path());
        kill(app, SIGTERM);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0);
        EXPECT_TRUE(shown) << last.value_or("(no notice)");
        // The same text must reach standard error with the "kivrel: " prefix and a newline; other
        // lines may surround it.
        EXPECT_NE(read_file(dir.path() / "err.txt").find("kivrel: " + refusal + "\n"), std::string::npos)
            << read_file(dir.path() / "err.txt");
    }
}

TEST(DesktopProgram, AScriptNamedOnTheCommandLineIsToldInTheWindowAndOnStandardError) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1600, 1000), "Xvfb");
    auto write = [](const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; };
    struct Case {
        std::string name;
        std::function<std::string(const fs::path& at)> make;  // makes the script, answers the notice to see
    };
    // Script refusals begin with a capital "Cannot read", unlike the game's lowercase "cannot
    // read".
    auto cannot = [](const fs::path& at, const std::string& why) { return "Cannot read " + at.string() + ": " + why; };
    const std::vector<Case> cases = {
        {"missing.lua", [&](const fs::path& at) { return cannot(at, std::strerror(ENOENT)); }},
        {"folder.lua",
         [&](const fs::path& at) {
             fs::create_directories(at);
             return cannot(at, std::strerror(EISDIR));
         }},
        {"latin1.lua",
         [&](const fs::path& at) {
             // The byte 0xE9 standing alone is not a valid UTF-8 sequence, so the script is
             // refused before it runs.
             write(at, "print('caf\xe9')\n");
             return cannot(at, "stream did not contain valid UTF-8");
         }},
        {"pipe.lua",
         [&](const fs::path& at) {
             EXPECT_EQ(mkfifo(at.c_str(), 0600), 0);
             return cannot(at, "it is a named pipe, not a file");
         }},
        // One that runs is told too, behind the game's start notice.
        {"hello.lua",
         [&](const fs::path& at) {
             // The script prints one line and registers a frame callback. Its notice is "Running"
             // with the script's name.
             write(at, "print('hello from the script')\nemu.on_frame(function() end)\n");
             return std::string("Running hello.lua");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kivrel_test::TempDir dir;
        fs::path game = dir.path() / "Game.gb";
        fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
        fs::path script = dir.path() / c.name;
        const std::string told = c.make(script);
        auto env = desktop_env(dir.path());
        int out = open((dir.path() / "out.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open((dir.path() / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        pid_t app = kivrel_test::spawn({PROGRAM, "--script", script.string(), game.string()}, env, err, out);
        close(out);
        close(err);
        ASSERT_GT(app, 0);
        // Every notice the window shows on the way, in order.
        std::vector<std::string> seen;
        // Only changes are recorded, so a notice shown across many polls appears once. A notice
        // that lasts under 5 ms can be missed.
        bool shown = wait_for([&] {
            auto now = shown_notice(dir.path());
            if (now && (seen.empty() || seen.back() != *now)) seen.push_back(*now);
            return now == told;
        });
        kill(app, SIGTERM);
        EXPECT_EQ(kivrel_test::wait_status_within(app), 0);
        std::string notices;
        for (const auto& n : seen) notices += "\n  " + n;
        EXPECT_TRUE(shown) << "notices seen:" << notices;
        // The game's start notice must come first, which shows the script is handled only after
        // the game has started.
        EXPECT_TRUE(!seen.empty() && seen.front().starts_with("Running Game.gb")) << notices;
        const std::string err_text = read_file(dir.path() / "err.txt");
        // A script that runs must not be refused, and its print must reach the captured standard
        // output.
        if (c.name == "hello.lua") {
            EXPECT_EQ(err_text.find("Cannot read"), std::string::npos) << err_text;
            EXPECT_NE(read_file(dir.path() / "out.txt").find("hello from the script"), std::string::npos);
        } else {
            EXPECT_NE(err_text.find("kivrel: " + told + "\n"), std::string::npos) << err_text;
        }
    }
}

}  // namespace
