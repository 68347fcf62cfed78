// A named pipe or a socket where the player names a file (a game, an archive, a patch, a script, a
// bindings or settings file, a picture, a save or state beside a game, a game in the games folder):
// every reader refuses it at once and says what it is, instead of waiting in open() for a writer
// that never comes, or telling open()'s own error.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <functional>
#include <future>

#include "../import/fixtures.hpp"
#include "archive/archive.hpp"
#include "bindings/bindings.hpp"
#include "emu_3ds/header.hpp"
#include "emulator/open.hpp"
#include "emu_mkxp/folders.hpp"
#include "game/scripts.hpp"
#include "library/file.hpp"
#include "library/files.hpp"
#include "library/library.hpp"
#include "library_view/library_view.hpp"
#include "persist/persist.hpp"
#include "picture_file/picture_file.hpp"
#include "randomizer/randomizer.hpp"
#include "romhack/romhack.hpp"
#include "settings/settings.hpp"

using namespace import_test;

namespace {

struct Case {
    std::string name;
    fs::path made;                     // made a named pipe or a socket before the reader runs
    std::function<std::string()> read;  // what the reader answers, as text
    std::string want;                  // found in that answer
};

// A listening socket at the path; its descriptor. Bound by the name alone from its folder, since a
// socket's address holds only a short path.
int make_socket(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_un at{};
    at.sun_family = AF_UNIX;
    const std::string name = path.filename().string();
    if (name.size() >= sizeof at.sun_path) return -1;
    std::copy(name.begin(), name.end(), at.sun_path);
    const fs::path back = fs::current_path();
    fs::current_path(path.parent_path());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
    fs::current_path(back);
    if (!bound) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class NamedPipes : public Sandbox {};

TEST_F(NamedPipes, EveryReaderOfAFileThePlayerNamesRefusesOneAtOnce) {
    const fs::path in = dir / "in";
    const fs::path ips = put("in/Fix.ips", bytes_of("PATCHEOF"));
    const fs::path held = pack(dir / "Held.7z", "7zip", {{"Kept.gb", rom(0x8000, 7)}});
    auto unpacked = [](const fs::path& archive) {
        kivrel::archive::Progress progress;
        auto r = kivrel::archive::unpack(archive, progress);
        return r ? std::string("unpacked") : r.error();
    };
    // The readers, with `refusal` the text that tells what the file is.
    auto cases_for = [&](const std::string& refusal) -> std::vector<Case> {
        return {
            {"a game's bytes, a save, a cheats file", in / "Game.gb",
             [&] {
                 auto r = kivrel::persist::read_file(in / "Game.gb", kivrel::persist::kSaveCap);
                 return r ? std::string("read") : r.error().message();
             },
             refusal},
            {"a 7z archive", in / "Pipe.7z", [&] { return unpacked(in / "Pipe.7z"); },
             "Cannot unpack " + (in / "Pipe.7z").string() + ": " + refusal},
            {"a ZIP archive", in / "Pipe.zip", [&] { return unpacked(in / "Pipe.zip"); },
             "Cannot unpack " + (in / "Pipe.zip").string() + ": " + refusal},
            {"a game of the same name in the games folder", games() / "Kept.gb", [&] { return unpacked(held); },
             refusal},
            {"a game added to the library", in / "Added.gba",
             [&] {
                 auto r = kivrel::library::read_game(in / "Added.gba", std::nullopt);
                 return r ? std::string("added") : r.error();
             },
             "Cannot read " + (in / "Added.gba").string() + ": " + refusal},
            {"a game opened", in / "Opened.gb",
             [&] {
                 auto r = kivrel::emulator::open_with(std::vector<fs::path>{in / "Opened.gb"}, {0, 0}, std::nullopt);
                 return r ? std::string("opened") : r.error().chain();
             },
             "cannot read " + (in / "Opened.gb").string() + ": " + refusal},
            {"a 3DS game", in / "Pipe.3ds",
             [&] {
                 auto r = emu_3ds::header::identity(in / "Pipe.3ds");
                 return r ? std::string("read") : r.error().message();
             },
             refusal},
            {"a patch", in / "Pipe.ips",
             [&] {
                 auto r = kivrel::romhack::make_in(hacks(), in / "Pipe.ips", ips, {});
                 return r ? std::string("patched") : r.error().message();
             },
             "Cannot read " + (in / "Pipe.ips").string() + ": " + refusal},
            {"the game a patch is for", in / "Base.gb",
             [&] {
                 auto r = kivrel::romhack::make_in(hacks(), ips, in / "Base.gb", {});
                 return r ? std::string("patched") : r.error().message();
             },
             "Cannot patch Base.gb with Fix.ips: " + refusal},
            {"a Lua script", in / "Pipe.lua",
             [&] {
                 auto r = kivrel::game::scripts::run_command(in / "Pipe.lua");
                 return r ? std::string("read") : r.error();
             },
             "Cannot read " + (in / "Pipe.lua").string() + ": " + refusal},
            {"a bindings file", in / "bindings.toml",
             [&] { return kivrel::bindings::load_global(in / "bindings.toml").problem.value_or("read"); }, refusal},
            {"the settings file", in / "settings.toml",
             [&] { return kivrel::settings::Stored::open(in / "settings.toml").problem.value_or("read"); }, refusal},
            {"the library file", in / "library.toml",
             [&] {
                 auto r = kivrel::library::Library::load(in / "library.toml");
                 return r ? std::string("read") : r.error().message();
             },
             refusal},
            {"a picture for the Guide", in / "Pipe.png",
             [&] {
                 auto r = kivrel::picture_file::read(in / "Pipe.png");
                 return r ? std::string("read") : r.error();
             },
             "it cannot be read (" + refusal + ")"},
            {"a state in a slot", in / "Game.ss1",
             [&] {
                 auto r = kivrel::persist::StateFiles::found(in / "Game.ss1", 0, 0);
                 return r ? std::string("looked at") : r.error().message();
             },
             refusal},
            {"the resume point's picture", in / "Shown.ss0",
             [&] { return kivrel::library_view::resume_picture(in / "Shown.ss0") ? "a picture" : "none"; }, "none"},
            {"an RPG Maker folder's run file", in / "Folder/run.json",
             [&] { return emu_mkxp::game_folder(in / "Folder") ? "a game" : "none"; }, "none"},
            {"an RPG Maker game's title", in / "Run/Game.ini",
             [&] { return emu_mkxp::title(in / "Run").value_or("none"); }, "none"},
            {"the randomizer's pin", in / "pin.toml",
             [&] {
                 auto r = kivrel::randomizer::read_pin(in / "pin.toml");
                 return r ? std::string("read") : r.error();
             },
             "cannot read " + (in / "pin.toml").string() + ": " + refusal},
        };
    };

    // Named pipes: a reader that opens one blocking waits for a writer for good.
    {
        const std::vector<Case> cases = cases_for("it is a named pipe, not a file");
        for (const Case& c : cases) {
            fs::create_directories(c.made.parent_path());
            ASSERT_EQ(::mkfifo(c.made.c_str(), 0600), 0) << c.name;
        }

        std::vector<std::future<std::string>> answers;
        for (const Case& c : cases) answers.push_back(std::async(std::launch::async, c.read));
        // Far beyond what a refusal takes; then a writer comes to each pipe so every waiting reader ends.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<bool> in_time(cases.size());
        for (size_t i = 0; i < cases.size(); ++i)
            in_time[i] = answers[i].wait_until(limit) == std::future_status::ready;
        for (bool released = false; !released;) {
            released = true;
            for (size_t i = 0; i < cases.size(); ++i) {
                if (answers[i].wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) continue;
                released = false;
                const int writer = ::open(cases[i].made.c_str(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) ::close(writer);
            }
            if (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        for (size_t i = 0; i < cases.size(); ++i) {
            const std::string got = answers[i].get();
            EXPECT_TRUE(in_time[i]) << cases[i].name << " waited for a writer";
            EXPECT_NE(got.find(cases[i].want), std::string::npos) << cases[i].name << ": " << got;
        }
        for (const Case& c : cases) fs::remove(c.made);
    }

    // Sockets: open() refuses one by itself, before its type is looked at.
    {
        const std::vector<Case> cases = cases_for("it is a socket, not a file");
        std::vector<int> sockets;
        for (const Case& c : cases) {
            fs::create_directories(c.made.parent_path());
            sockets.push_back(make_socket(c.made));
            ASSERT_GE(sockets.back(), 0) << c.name;
        }
        for (const Case& c : cases) {
            const std::string got = c.read();
            EXPECT_NE(got.find(c.want), std::string::npos) << c.name << ": " << got;
        }
        for (int fd : sockets) ::close(fd);
    }
}

}  // namespace
