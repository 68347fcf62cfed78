#pragma once
// A loopback HTTPS file server for download tests (tests/support/fake_files.py): its files live in
// the state folder's "files"; CURL_CA_BUNDLE is set to trust its certificate.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>

#include "emu_os/fetch.hpp"
#include "kivrel_test/temp_dir.hpp"

namespace kivrel_test {

class FileServer {
public:
    FileServer() {
        std::string script = std::string(KIVREL_SOURCE_DIR) + "/tests/support/fake_files.py";
        std::filesystem::create_directories(state_.path() / "files");
        auto spawned = emu_os::fetch::spawn({"/usr/bin/python3", {script, "--state", state_.path().string()}},
                                            emu_os::fetch::Pipes{.input = true, .inherit = {}});
        if (!spawned) std::abort();
        child_ = std::move(spawned).value();
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (out.find("FAKE_PID=") == std::string::npos || out.back() != '\n') {
            if (std::chrono::steady_clock::now() > deadline) std::abort();
            pollfd p{child_.out, POLLIN, 0};
            ::poll(&p, 1, 200);
            char buf[4096];
            ssize_t n = ::read(child_.out, buf, sizeof buf);
            if (n > 0) out.append(buf, size_t(n));
            if (n == 0) std::abort();
        }
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("export FAKE_BASE=", 0) == 0) base_ = line.substr(17);
            if (line.rfind("export CURL_CA_BUNDLE=", 0) == 0) ::setenv("CURL_CA_BUNDLE", line.substr(22).c_str(), 1);
        }
    }
    ~FileServer() { emu_os::fetch::stop(child_); }
    FileServer(const FileServer&) = delete;
    FileServer& operator=(const FileServer&) = delete;
    std::filesystem::path files() const { return state_.path() / "files"; }
    std::string url(const std::string& name) const { return base_ + "/" + name; }
    size_t requests() const {
        size_t n = 0;
        for (const auto& e : std::filesystem::directory_iterator(state_.path() / "requests"))
            if (e.path().extension() == ".json") ++n;
        return n;
    }

private:
    TempDir state_;
    emu_os::fetch::Child child_;
    std::string base_;
};

}  // namespace kivrel_test
