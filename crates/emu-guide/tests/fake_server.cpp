/*
 * Test helpers around a fake OpenRouter server run as a child process. Replies are queued and
 * recorded requests read back as JSON files in its state folder. Further helpers make temporary
 * folders and executable scripts, fetch a page with curl, build SSE data lines and exchange raw
 * bytes over loopback TCP. Every temporary folder lives under one per-process folder that is
 * removed when the process exits.
 */
#include "fake_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

#include "kivrel_test/fake_process.hpp"

namespace guide_test {

namespace fs = std::filesystem;

FakeOpenRouter::FakeOpenRouter() {
    // Counts the fakes started in this process so each one gets its own folder, fake-1, fake-2 and
    // so on.
    static int fakes = 0;
    fs::path state = temp_folder(fmt::format("fake-{}", ++fakes));
    auto fake = kivrel_test::start_fake(GUIDE_FAKE, state);
    child_ = std::move(fake.child);
    // base_ and state_ come from values the started fake exports.
    base_ = kivrel_test::exported(fake, "FAKE_BASE");
    if (auto v = kivrel_test::exported(fake, "FAKE_STATE"); !v.empty()) state_ = v;
}

FakeOpenRouter::~FakeOpenRouter() { emu_os::fetch::stop(child_); }

void FakeOpenRouter::queue(const std::string& route, const emu_guide::Json& script) {
    // The script is written under a dot-prefixed name and only then renamed into queue/, so that
    // folder holds complete files only. The four-digit counter keeps names in order, key-0001.json
    // before key-0002.json.
    fs::path tmp = state_ / fmt::format(".{}-{:04}.json", route, ++queued_);
    std::ofstream(tmp) << script.dump();
    fs::rename(tmp, state_ / "queue" / fmt::format("{}-{:04}.json", route, queued_));
}

std::vector<emu_guide::Json> FakeOpenRouter::requests() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(state_ / "requests"))
        if (e.path().extension() == ".json") files.push_back(e.path());
    // Records are returned in file-name order.
    std::sort(files.begin(), files.end());
    std::vector<emu_guide::Json> out;
    for (const auto& f : files) {
        std::ifstream in(f);
        std::stringstream s;
        s << in.rdbuf();
        out.push_back(emu_guide::Json::parse(s.str()));
    }
    return out;
}

namespace {
// The process's folder of temporary test files, removed when the process ends.
struct TestFolder {
    fs::path path;
    TestFolder() {
        const char* tmp = std::getenv("TMPDIR");
        // An empty TMPDIR counts as unset; the pid in the name keeps test processes running at the
        // same time apart.
        path = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("guide-tests-{}", ::getpid());
    }
    ~TestFolder() {
        std::error_code ec;
        // Gives the owner full rights on the top folder before removing it; errors are ignored
        // here.
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};
}  // namespace

fs::path temp_folder(const std::string& name) {
    // Created on first use and destroyed at process exit, which removes every folder handed out.
    static TestFolder base;
    fs::path p = base.path / name;
    // Any earlier folder of the same name is removed so each call starts empty.
    fs::remove_all(p);
    fs::create_directories(p);
    return p;
}

fs::path write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string browse(const std::string& address) {
    auto child = emu_os::fetch::spawn({"/usr/bin/curl", {"-sS", "-L", address}});
    if (!child) return {};
    std::string out;
    char buf[4096];
    for (;;) {
        // Waits with no timeout; a read of 0 means curl closed its output, and any error other
        // than EAGAIN also ends the loop.
        pollfd p{child->out, POLLIN, 0};
        ::poll(&p, 1, -1);
        ssize_t n = ::read(child->out, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EAGAIN) break;
    }
    emu_os::fetch::stop(*child);
    return out;
}

std::string data(const emu_guide::Json& chunk) { return "data: " + chunk.dump() + "\n\n"; }

int connect_to(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::string exchange_raw(uint16_t port, const std::string& request) {
    int fd = connect_to(port);
    if (fd < 0) return "connect failed";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string out;
    char buf[4096];
    // Reads until the peer closes, when recv gives 0, or until it fails.
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return out;
}

}  // namespace guide_test
