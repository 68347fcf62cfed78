// The real program adds a picture to a Guide question through the desktop portal's file chooser:
// a scripted portal on a private session bus (dbus-run-session) answers with a TIFF file, the
// picture shows as a shot, and a question sends it to a fake OpenRouter scaled for the model.

#include <fcntl.h>
#include <signal.h>
#include <tiffio.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../common/program.hpp"
#include "../common/temp_dir.hpp"
#include "kivrel_test/fake_process.hpp"
#include "kivrel_test/testroms.hpp"
#include "picture_file/picture_file.hpp"
#include "uifw/xdotool.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls until `ready` holds or `limit` passes.
bool wait_for(const std::function<bool()>& ready, std::chrono::seconds limit = 120s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100ms);
    }
    return true;
}

// Runs a helper program to its end; its exit status.
int run(const std::vector<std::string>& args) {
    const pid_t pid = kivrel_test::spawn(args, {});
    return pid > 0 ? kivrel_test::wait_status(pid) : -1;
}

// xdotool on the program's window (found by its class, waited for up to two minutes).
int on_window(const std::vector<std::string>& commands) {
    std::vector<std::string> args{"search", "--sync", "--onlyvisible", "--class", "^kivrel$"};
    args.insert(args.end(), commands.begin(), commands.end());
    return uifw::test::xdotool(args, 120);
}

// A probe part's box from "main.tsv": x, y, width, height.
std::optional<std::array<float, 4>> part(const fs::path& probe, const std::string& name) {
    std::istringstream lines(read_text(probe / "main.tsv"));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(name + "\t", 0) != 0) continue;
        std::array<float, 4> box{};
        std::istringstream fields(line.substr(name.size() + 1));
        for (auto& v : box) fields >> v;
        return box;
    }
    return std::nullopt;
}

std::vector<uint8_t> base64(const std::string& text) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v = c >= 'A' && c <= 'Z' ? c - 'A' : c >= 'a' && c <= 'z' ? c - 'a' + 26 : c >= '0' && c <= '9' ? c - '0' + 52
              : c == '+' ? 62 : c == '/' ? 63 : -1;
        if (v < 0) continue;
        bits = bits << 6 | uint32_t(v);
        if ((count += 6) >= 8) out.push_back(uint8_t(bits >> (count -= 8)));
    }
    return out;
}

// A 100 × 50 RGB TIFF, its left half red and its right half blue.
void write_tiff(const fs::path& path) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 100u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 50u);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 50);
    std::vector<uint8_t> row(300);
    for (int x = 0; x < 100; ++x) row[x * 3 + (x < 50 ? 0 : 2)] = 255;
    for (uint32_t y = 0; y < 50; ++y) TIFFWriteScanline(t, row.data(), y, 0);
    TIFFClose(t);
}

// The program under the scripted portal: `dbus-run-session` is this test's child; the portal
// script's id is in its pid file, and a termination request sent to it ends the program.
struct Session {
    pid_t run_session = 0;
    fs::path pid_file;

    int stop() {
        if (run_session <= 0) return -1;
        const std::string text = read_text(pid_file);
        pid_t portal = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), portal).ec != std::errc() || portal <= 0) {
            ADD_FAILURE() << "no process id in the portal's pid file: \"" << text << "\"";
            kill(run_session, SIGKILL);
            kivrel_test::wait_status(run_session);
            run_session = 0;
            return -1;
        }
        kill(portal, SIGTERM);
        int status = -1;
        wait_for([&] {
            int st = 0;
            if (waitpid(run_session, &st, WNOHANG) != run_session) return false;
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            return true;
        });
        if (status == -1) {
            kill(run_session, SIGKILL);
            kivrel_test::wait_status(run_session);
        }
        run_session = 0;
        return status;
    }
    ~Session() { stop(); }
};

}  // namespace

TEST(GuidePortal, AddsAPictureThroughTheDesktopPortal) {
    KIVREL_NEEDS_TESTROMS();
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/dbus-run-session"), "dbus-run-session");
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/xdotool"), "xdotool");
    KIVREL_NEEDS_TOOL(run({"/usr/bin/python3", "-c", "import dbus, dbus.mainloop.glib, gi.repository.GLib"}) == 0,
                      "python3-dbus or python3-gi");
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(1280, 900), "Xvfb");

    kivrel_test::TempDir dir;
    const fs::path home = dir / "home", probe = dir / "probe", game = dir / "GAME.gb", picture = dir / "Photo.TIFF";
    fs::create_directories(home);
    fs::create_directories(probe);
    fs::copy_file(kivrel_test::testroms_dir() / "gb/dmg-acid2/dmg-acid2.gb", game);
    write_tiff(picture);

    fs::create_directories(dir / "openrouter");
    auto fake = kivrel_test::start_fake(GUIDE_FAKE, dir / "openrouter");
    const fs::path state = kivrel_test::exported(fake, "FAKE_STATE");

    Session session;
    session.pid_file = dir / "portal.pid";
    const fs::path calls = dir / "calls.jsonl";
    const int err = open((dir / "err.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    session.run_session = kivrel_test::spawn(
        {"/usr/bin/dbus-run-session", "--", "/usr/bin/python3", PORTAL_FAKE, "--answer", picture.string(), "--log",
         calls.string(), "--pid", session.pid_file.string(), "--", kivrel_test::PROGRAM, game.string()},
        {"DISPLAY=" + std::string(getenv("DISPLAY")), "LIBGL_ALWAYS_SOFTWARE=1", "SDL_AUDIODRIVER=dummy",
         "KIVREL_HOME=" + home.string(), "KIVREL_PROBE=" + probe.string(), "OPENROUTER_API_KEY=sk-or-v1-fake",
         "KIVREL_OPENROUTER_BASE=" + kivrel_test::exported(fake, "FAKE_BASE"),
         "CURL_CA_BUNDLE=" + kivrel_test::exported(fake, "CURL_CA_BUNDLE")},
        err);
    close(err);
    ASSERT_GT(session.run_session, 0);
    auto log = [&] { return "program's errors:\n" + read_text(dir / "err.txt"); };

    // The game runs once its lock is taken; then Ctrl+J with the pointer over the window.
    const fs::path locks = home / "Library/Application Support/kivrel/Locks";
    ASSERT_TRUE(wait_for([&] { return fs::exists(locks) && !fs::is_empty(locks); })) << log();
    ASSERT_EQ(on_window({"mousemove", "--window", "%1", "100", "100"}), 0) << log();
    ASSERT_EQ(run({"/usr/bin/xdotool", "key", "ctrl+j"}), 0);
    std::optional<std::array<float, 4>> add;
    ASSERT_TRUE(wait_for([&] { return (add = part(probe, "button:add-picture")).has_value(); })) << log();

    // The add-picture button asks the portal, which answers with the picture.
    const auto [x, y, w, h] = *add;
    ASSERT_EQ(on_window({"mousemove", "--window", "%1", std::to_string(int(x + w / 2)), std::to_string(int(y + h / 2)),
                         "click", "1"}),
              0);
    ASSERT_TRUE(wait_for([&] { return part(probe, "thumb:shot.0").has_value(); })) << log();
    const auto call = nlohmann::json::parse(read_text(calls));
    EXPECT_EQ(call["method"], "OpenFile");
    EXPECT_EQ(call["options"]["multiple"], false);
    EXPECT_EQ(call["options"]["directory"], false);
    EXPECT_EQ(call["options"]["accept_label"], "Add");

    // A question sends the picture: 100 × 50 is enlarged three times for the model.
    ASSERT_EQ(run({"/usr/bin/xdotool", "type", "--delay", "20", "What is in this picture"}), 0);
    ASSERT_EQ(run({"/usr/bin/xdotool", "key", "Return"}), 0);
    nlohmann::json body;
    ASSERT_TRUE(wait_for([&] {
        for (const auto& e : fs::directory_iterator(state / "requests")) {
            if (e.path().extension() != ".json") continue;
            auto r = nlohmann::json::parse(read_text(e.path()));
            if (r["path"] == "/api/v1/chat/completions") body = r["body"];
        }
        return !body.is_null();
    })) << log();
    std::vector<std::string> pictures;
    std::string question;
    for (const auto& m : body["messages"]) {
        if (m["role"] != "user" || !m["content"].is_array()) continue;
        for (const auto& p : m["content"]) {
            if (p["type"] == "image_url") pictures.push_back(p["image_url"]["url"]);
            if (p["type"] == "text") question = p["text"];
        }
    }
    EXPECT_EQ(question, "What is in this picture");
    ASSERT_EQ(pictures.size(), 1u);
    const std::string prefix = "data:image/png;base64,";
    ASSERT_EQ(pictures[0].rfind(prefix, 0), 0u);
    const auto png = base64(pictures[0].substr(prefix.size()));
    auto sent = kivrel::picture_file::decode(png, kivrel::picture_file::Kind::Png);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->width, 300u);
    EXPECT_EQ(sent->height, 150u);
    EXPECT_EQ(sent->rgba[0], 255);                          // left: red
    EXPECT_EQ(sent->rgba[(299 * 4) + 2], 255);              // right: blue
    EXPECT_EQ(sent->rgba[(299 * 4) + 0], 0);

    EXPECT_EQ(session.stop(), 0) << log();
}
