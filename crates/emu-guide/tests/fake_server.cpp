#include "fake_server.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fmt/format.h>

namespace guide_test {

namespace fs = std::filesystem;

FakeOpenRouter::FakeOpenRouter() {
    static int fakes = 0;
    fs::path state = temp_folder(fmt::format("fake-{}", ++fakes));
    auto spawned = emu_os::fetch::spawn({"/usr/bin/python3", {GUIDE_FAKE, "--state", state.string()}},
                                        emu_os::fetch::Pipes{.input = true, .inherit = {}});
    if (!spawned) throw std::runtime_error("python3 didn't start");
    child_ = std::move(spawned).value();
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (out.find("FAKE_PID=") == std::string::npos || out.back() != '\n') {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake didn't start: " + out);
        pollfd p{child_.out, POLLIN, 0};
        ::poll(&p, 1, 200);
        char buf[4096];
        ssize_t n = ::read(child_.out, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        if (n == 0) throw std::runtime_error("the fake ended: " + out);
    }
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        auto value = [&](const char* name) -> std::optional<std::string> {
            std::string prefix = fmt::format("export {}=", name);
            if (line.rfind(prefix, 0) == 0) return line.substr(prefix.size());
            return std::nullopt;
        };
        if (auto v = value("FAKE_BASE")) base_ = *v;
        if (auto v = value("CURL_CA_BUNDLE")) ::setenv("CURL_CA_BUNDLE", v->c_str(), 1);
        if (auto v = value("FAKE_STATE")) state_ = *v;
    }
}

FakeOpenRouter::~FakeOpenRouter() { emu_os::fetch::stop(child_); }

void FakeOpenRouter::queue(const std::string& route, const emu_guide::Json& script) {
    fs::path tmp = state_ / fmt::format(".{}-{:04}.json", route, ++queued_);
    std::ofstream(tmp) << script.dump();
    fs::rename(tmp, state_ / "queue" / fmt::format("{}-{:04}.json", route, queued_));
}

std::vector<emu_guide::Json> FakeOpenRouter::requests() const {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(state_ / "requests"))
        if (e.path().extension() == ".json") files.push_back(e.path());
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
        path = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("guide-tests-{}", ::getpid());
    }
    ~TestFolder() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
};
}  // namespace

fs::path temp_folder(const std::string& name) {
    static TestFolder base;
    fs::path p = base.path / name;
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

}  // namespace guide_test
