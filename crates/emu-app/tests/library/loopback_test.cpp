// Box art and databases fetched through the system's curl from a loopback server of the test's own.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "boxart/boxart.hpp"
#include "fixtures.hpp"

// Passed to posix_spawnp, so the server runs with the test's own environment, and python3 is found
// on its PATH.
extern char** environ;

using namespace library_test;
using namespace kivrel::boxart;
using kivrel::library::Game;
using kivrel::rom_info::Platform;

namespace {

// Answers each path with a fixed status and body (unknown paths 404) and logs the paths asked.
constexpr const char* kServer = R"(
import http.server, json, sys
routes = json.load(open(sys.argv[1]))
log = open(sys.argv[2], "a", buffering=1)
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        log.write(self.path + "\n")
        status, body = routes.get(self.path, [404, ""])
        body = bytes.fromhex(body)
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
)";

// Two lower-case hex digits per byte, high nibble first: "A" (0x41) gives "41". Bodies reach the
// server as hex, which bytes.fromhex decodes, so binary such as the PNG signature never needs
// escaping in JSON.
std::string hex(const std::string& s) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

class Loopback : public TempDir {
protected:
    // Writes the routes as JSON, mapping each path to [status, hex body]; paths go in unescaped,
    // so they must hold no quote or backslash. The server binds port 0 and prints the port it got,
    // and one line read from the pipe gives the base address.
    void start(const std::map<std::string, std::pair<int, std::string>>& routes) {
        std::string json = "{";
        for (const auto& [path, reply] : routes) {
            if (json.size() > 1) json += ",";
            json += "\"" + path + "\": [" + std::to_string(reply.first) + ", \"" + hex(reply.second) + "\"]";
        }
        json += "}";
        fs::path script = put_text("server.py", kServer), table = put_text("routes.json", json);
        log = dir / "asked.log";
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child's stdout goes to the pipe's write end, and the child closes the read end it
        // does not use.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string a0 = "python3", a1 = "-u", a2 = script, a3 = table, a4 = log;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        ASSERT_EQ(posix_spawnp(&pid, "python3", &actions, nullptr, argv, environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes its write end so that, if the server exits before printing, read sees
        // end of file and the line stays empty.
        close(out[1]);
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        ASSERT_FALSE(line.empty()) << "the loopback server did not start";
        base = "http://127.0.0.1:" + line;
    }
    // Stops and reaps the server only if one was spawned. Restoring the default endpoints keeps
    // later tests off the loopback addresses. The folder is removed last.
    void TearDown() override {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        set_endpoints(default_endpoints());
        TempDir::TearDown();
    }
    // The server opens its log line-buffered, so each asked path is on disk once its answer has
    // been sent.
    std::vector<std::string> asked() {
        std::ifstream in(log);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    pid_t pid = -1;
    std::string base;
    fs::path log;
};

TEST_F(Loopback, DatabaseAndBoxArtThroughCurl) {
    const std::string png("\x89PNG\r\n\x1a\n-art", 12);
    const std::string gb = "/Nintendo_-_Game_Boy/master/Named_Boxarts/";
    // The Game Boy database gives Tetris with CRC 0000ABCD. The thumbnail listing links its
    // picture, but the picture itself answers 500, while the mirror holds PNG bytes.
    start({
        {"/db/Nintendo%20-%20Game%20Boy.dat",
         {200, "game (\n name \"Tetris (World)\"\n rom ( name \"t.gb\" crc 0000ABCD )\n)\n"}},
        {"/db/Nintendo%20-%20Game%20Boy%20Color.dat", {200, "game (\n name \"Other (USA)\"\n rom ( crc 1 )\n)\n"}},
        {"/thumbs/Nintendo%20-%20Game%20Boy/Named_Boxarts/", {200, "<a href=\"Tetris%20%28World%29.png\">t</a>"}},
        {"/thumbs/Nintendo%20-%20Game%20Boy/Named_Boxarts/Tetris%20%28World%29.png", {500, "down"}},
        {"/mirror" + gb + "Tetris%20%28World%29.png", {200, png}},
        {"/mirror" + gb + "Absent%20%28USA%29.png", {200, png}},
    });
    Endpoints e;
    e.database = base + "/db";
    e.thumbnails = base + "/thumbs";
    e.mirror = base + "/mirror";
    // With these endpoints, plain http is accepted, as the refusal after the defaults are restored
    // shows.
    e.transport = curl_transport(true);
    set_endpoints(e);

    fs::path root = dir / "cache";
    LoadedDatabases dbs;
    Game g;
    g.path = "/g/tetris.gb";
    g.platform = Platform::Gb;
    g.crc32 = 0xABCD;
    g.title = "tetris";
    std::vector<LookUpResult> results;
    // The callback runs once per game. The name comes from CRC 0xABCD in the Game Boy database.
    // The art is stored under boxart named by the CRC as eight upper-case hex digits (0xABCD gives
    // "0000ABCD.png"). Because the thumbnail server answered 500, the saved bytes came from the
    // mirror.
    look_up_all(root, {g}, dbs, [&](LookUpResult r) { results.push_back(std::move(r)); });
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0].failure) << results[0].failure->full_text();
    EXPECT_EQ(results[0].name, "Tetris (World)");
    fs::path art = root / "boxart" / "0000ABCD.png";
    ASSERT_TRUE(is_png(art));
    std::ifstream in(art, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), png);

    // A 404 from the server never asks the mirror.
    auto missing = picture(Platform::Gb, kBoxarts, "Absent (USA).png");
    // A 404 gives success with no picture. The log shows the mirror asked once for Tetris and
    // never for Absent.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing.value());
    auto paths = asked();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/mirror" + gb + "Tetris%20%28World%29.png"), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/mirror" + gb + "Absent%20%28USA%29.png"), 0);

    // The error names the address and the HTTP status in quotes.
    auto status = fetch_up_to(base + "/thumbs/Nintendo%20-%20Game%20Boy/Named_Boxarts/Tetris%20%28World%29.png", 10, 1024);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().full_text(),
              "cannot download " + base + "/thumbs/Nintendo%20-%20Game%20Boy/Named_Boxarts/Tetris%20%28World%29.png"
              ": HTTP status \"500\"");
    // The database body is longer than the 8-byte limit, so the download fails as too big.
    auto big = fetch_up_to(base + "/db/Nintendo%20-%20Game%20Boy.dat", 10, 8);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().full_text(), "cannot download " + base + "/db/Nintendo%20-%20Game%20Boy.dat: it is too big");

    // Outside the tests plain http is refused.
    set_endpoints(default_endpoints());
    // With the default endpoints restored, the http address is refused before anything is asked.
    auto refused = fetch_up_to(base + "/db/Nintendo%20-%20Game%20Boy.dat", 10, 1024);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().full_text(),
              "cannot download " + base + "/db/Nintendo%20-%20Game%20Boy.dat: its address is not an https:// one");
}

}  // namespace
