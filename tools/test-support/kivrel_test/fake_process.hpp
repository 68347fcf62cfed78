#pragma once
// Starts one of the python fakes on loopback (`python3 SCRIPT --state FOLDER`) and reads the
// "export NAME=VALUE" lines it prints up to its FAKE_PID line. CURL_CA_BUNDLE is set from them,
// so curl trusts the fake's certificate.
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "emu_os/fetch.hpp"

namespace kivrel_test {

struct StartedFake {
    emu_os::fetch::Child child;
    std::map<std::string, std::string> exports;  // NAME -> VALUE
};

inline StartedFake start_fake(const std::filesystem::path& script, const std::filesystem::path& state,
                              std::chrono::seconds limit = std::chrono::seconds(20)) {
    auto spawned = emu_os::fetch::spawn({"/usr/bin/python3", {script.string(), "--state", state.string()}},
                                        emu_os::fetch::Pipes{.input = true, .inherit = {}});
    if (!spawned) throw std::runtime_error("python3 didn't start");
    StartedFake fake{std::move(spawned).value(), {}};
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.find("FAKE_PID=") == std::string::npos || out.back() != '\n') {
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the fake didn't start: " + out);
        pollfd p{fake.child.out, POLLIN, 0};
        ::poll(&p, 1, 200);
        char buf[4096];
        ssize_t n = ::read(fake.child.out, buf, sizeof buf);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
        if (n == 0) throw std::runtime_error("the fake ended: " + out);
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("export ", 0) != 0) continue;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        fake.exports[line.substr(7, eq - 7)] = line.substr(eq + 1);
    }
    if (auto ca = fake.exports.find("CURL_CA_BUNDLE"); ca != fake.exports.end())
        ::setenv("CURL_CA_BUNDLE", ca->second.c_str(), 1);
    return fake;
}

// The value of an export, or "" when the fake printed none.
inline std::string exported(const StartedFake& fake, const std::string& name) {
    auto it = fake.exports.find(name);
    return it == fake.exports.end() ? std::string() : it->second;
}

}  // namespace kivrel_test
