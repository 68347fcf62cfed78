#pragma once
// A loopback HTTPS file server for download tests (tests/support/fake_files.py): its files live in
// the state folder's "files"; CURL_CA_BUNDLE is set to trust its certificate.
#include <filesystem>
#include <string>

#include "emu_os/fetch.hpp"
#include "kivrel_test/fake_process.hpp"
#include "kivrel_test/temp_dir.hpp"

namespace kivrel_test {

class FileServer {
public:
    FileServer() {
        std::string script = std::string(KIVREL_SOURCE_DIR) + "/tests/support/fake_files.py";
        std::filesystem::create_directories(state_.path() / "files");
        auto fake = start_fake(script, state_.path());
        child_ = std::move(fake.child);
        base_ = exported(fake, "FAKE_BASE");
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
