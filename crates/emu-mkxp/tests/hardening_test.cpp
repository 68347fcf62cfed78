// A hostile player: sizes and lengths on the link that would make the core allocate without bound
// are refused before anything is made for them. Each case runs in a child process whose address
// space is held to what it already uses plus a margin, so an allocation of the size the player
// names ends the child instead of passing unseen.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "emu_mkxp/config.hpp"
#include "emu_mkxp/link.hpp"
#include "emu_mkxp/mkxp.hpp"
#include "emu_mkxp/run.hpp"
#include "fixture.hpp"
#include "kivrel_test/memory_cap.hpp"
#include "kivrel_test/text.hpp"

namespace {

using namespace mkxp_test;
namespace link = emu_mkxp::link;
using namespace std::chrono_literals;

std::string le(uint32_t v, int bytes) {
    std::string s;
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// A link whose far end gets `said` and is then closed; the core's side read with `read`.
std::string over_a_link(const std::string& said, const std::function<std::string(link::Link&)>& read) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return "no socket pair";
    link::Link own(fds[0]);
    (void)own.set_limits(5s);
    std::thread peer([&] {
        size_t done = 0;
        while (done < said.size()) {
            ssize_t n = ::send(fds[1], said.data() + done, said.size() - done, MSG_NOSIGNAL);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        ::shutdown(fds[1], SHUT_WR);
    });
    std::string text = read(own);
    peer.join();
    ::close(fds[1]);
    return text;
}

TEST(HostilePlayer, ScreensTooBigForAnyGameAreRefusedAtTheHello) {
    struct Case {
        uint16_t width, height;
        std::string answer;
    };
    const Case cases[] = {
        {65535, 65535, "the game said its screen is 65535×65535, too big to be one"},
        {4097, 240, "the game said its screen is 4097×240, too big to be one"},
        {320, 4097, "the game said its screen is 320×4097, too big to be one"},
        {4096, 4096, "4096×4096"},
    };
    for (const auto& c : cases) {
        std::string said = "KVRL" + le(3, 2) + le(c.width, 2) + le(c.height, 2) + le(60, 2) + le(7, 4) + le(0, 2);
        std::string got = over_a_link(said, [](link::Link& l) {
            auto h = l.hello();
            if (!h) return h.error().message();
            return std::to_string(h->width) + "×" + std::to_string(h->height);
        });
        EXPECT_EQ(got, c.answer);
    }
}

TEST(HostilePlayer, ALengthThePlayerDoesNotSendCostsNoMemory) {
    // A state and a refusal the player claims at the largest the link allows, then stops sending.
    const std::string claims[] = {le(link::LARGEST_STATE, 4) + "partial",
                                  le(link::NO_STATE, 4) + le(link::LARGEST_STATE, 4) + "because"};
    for (const auto& said : claims) {
        std::string got = kivrel_test::within_memory(64u << 20, [&] {
            return over_a_link(said, [](link::Link& l) {
                auto answer = l.save();
                return answer ? std::string("answered") : answer.error().message();
            });
        });
        EXPECT_EQ(got, "the game closed the link");
    }
}

TEST(HostilePlayer, TheFakePlayersHugeScreenEndsTheOpeningWithTheLinkFailure) {
    TempDir dir;
    fs::path app = dir.path() / "Game/Player.app/Contents";
    write(dir.path() / "Game/Game.ini", "[Game]\n");
    write(app / "Info.plist", "<plist><dict><key>CFBundleExecutable</key><string>player</string></dict></plist>");
    write(app / "MacOS/player", std::string("#!/bin/sh\nexec '") + MKXP_FAKE_BRIDGE + "'\n");
    fs::permissions(app / "MacOS/player", fs::perms::owner_all);
    Env size("KIVREL_FAKE_SIZE", "65535x65535");
    std::string got = kivrel_test::within_memory(512u << 20, [&] {
        emu_mkxp::Options o;
        o.limits.accept = 20s;
        o.limits.io = 10s;
        auto opened = emu_mkxp::Mkxp::open(dir.path() / "Game", dir.path() / "RPG Maker", o);
        return opened ? std::string("opened") : opened.error().message();
    });
    EXPECT_EQ(got,
              "the game did not start: The link to the game failed: the game said its screen is 65535×65535, too "
              "big to be one");
}

TEST(HostileFiles, SettingsAndRunsNestedPastTheCapAreRefusedBeforeAnythingIsBuilt) {
    // A parser stacks every level it enters: 8 MiB of them took far more than the margin.
    const size_t size = size_t{8} << 20;
    using kivrel_test::repeat;
    struct Case {
        std::string name, value;
        bool read;
    };
    const Case cases[] = {
        {"open arrays", repeat("[", size), false},
        {"open objects", repeat("{\"a\":", size / 5), false},
        {"257 levels", repeat("[", 256) + repeat("]", 256), false},
        {"256 levels", repeat("[", 255) + repeat("]", 255), true},
        {"brackets in a string", "\"" + repeat("[", 1000) + "\"", true},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string settings = "{\"x\":" + c.value + "}";
        std::string got = kivrel_test::within_memory(32u << 20, [&] {
            auto read = emu_mkxp::config::game_settings(settings);
            return read ? std::string("read") : read.error();
        });
        EXPECT_EQ(got, c.read ? "read" : "mkxp.json is not valid JSON: arrays and objects nest more than 256 deep")
            << c.name;
        write(dir.path() / "run.json", R"({"game":"g","saves":"s","preload":)" + c.value + "}");
        got = kivrel_test::within_memory(32u << 20, [&] { return std::string(emu_mkxp::run::Run::read(dir.path()) ? "read" : "none"); });
        // A run's preload list is read as a list of strings; anything else there is no error.
        EXPECT_EQ(got, c.read ? "read" : "none") << c.name;
    }
    // The settings' comments are gone before the depth is looked at.
    auto commented = emu_mkxp::config::game_settings("{\"x\": 1 // " + repeat("[", 1000) + "\n}");
    EXPECT_TRUE(commented) << commented.error();
}

}  // namespace
