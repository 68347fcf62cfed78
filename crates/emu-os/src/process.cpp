#include "emu_os/process.hpp"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace emu_os::process {

emu_core::Result<void, IoError> start_detached(const std::string& program, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        if (rc == ENOENT) return emu_core::err(IoError::with_text(rc, fmt::format("{} isn't installed", program)));
        return emu_core::err(IoError::with_text(rc, fmt::format("{} didn't start: {}", program, std::strerror(rc))));
    }
    std::thread([pid] {
        int status;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return emu_core::ok;
}

std::vector<std::string> text_editor_command(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) abs = path;
    return {"/usr/bin/xdg-open", abs.string()};
}

emu_core::Result<void, IoError> open_in_text_editor(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path abs = std::filesystem::absolute(path, ec);
    if (ec) return emu_core::err(IoError::with_text(ec.value(), ec.message()));
    auto cmd = text_editor_command(abs);
    return start_detached(cmd[0], {cmd.begin() + 1, cmd.end()});
}

void set_thread_name(std::string_view name) {
    size_t n = std::min<size_t>(name.size(), 15);
    // Never cut a UTF-8 sequence in two.
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    std::string cut(name.substr(0, n));
    pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace emu_os::process
