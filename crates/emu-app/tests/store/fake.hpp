#pragma once
// The fake store services for a test: fake_store.py on loopback https, started per test and
// ended with it. Points curl at its certificate and the store at its addresses.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "emu_os/fetch.hpp"
#include "kivrel_test/fake_process.hpp"
#include "../common/temp_dir.hpp"

namespace store_test {

namespace fs = std::filesystem;

class FakeStore {
public:
    FakeStore() {
        fs::path script = STORE_FAKE;
        auto fake = kivrel_test::start_fake(script, state_.path(), std::chrono::seconds(30));
        child_ = std::move(fake.child);
        base_ = kivrel_test::exported(fake, "FAKE_BASE");
        fs::create_directories(files());
        hub_.emplace("KIVREL_STORE_HOMEBREW_HUB", base_);
        universal_db_.emplace("KIVREL_STORE_UNIVERSAL_DB", base_ + "/data/full.json");
    }
    ~FakeStore() { emu_os::fetch::stop(child_); }
    FakeStore(const FakeStore&) = delete;
    FakeStore& operator=(const FakeStore&) = delete;

    const std::string& base() const { return base_; }
    fs::path files() const { return state_.path() / "files"; }
    // Serves bytes at a path ("data/full.json").
    void put(const std::string& path, std::string_view bytes) const { kivrel_test::write_file(files() / path, bytes); }
    // Queues a scripted reply for a path ("api/search", "data/full.json").
    void queue(const std::string& path, const nlohmann::json& script) {
        std::string route = path;
        std::replace(route.begin(), route.end(), '/', '_');
        char name[32];
        std::snprintf(name, sizeof name, "%04d", ++queued_);
        fs::path tmp = state_.path() / ("." + route + "-" + name + ".json");
        std::ofstream(tmp) << script.dump();
        fs::rename(tmp, state_.path() / "queue" / (route + "-" + name + ".json"));
    }
    // The paths (with their queries) asked for, oldest first.
    std::vector<std::string> requests() const {
        std::vector<fs::path> names;
        for (const auto& e : fs::directory_iterator(state_.path() / "requests"))
            if (e.path().extension() == ".json") names.push_back(e.path());
        std::sort(names.begin(), names.end());
        std::vector<std::string> out;
        for (const auto& n : names) {
            std::ifstream in(n);
            std::stringstream s;
            s << in.rdbuf();
            out.push_back(nlohmann::json::parse(s.str())["path"].get<std::string>());
        }
        return out;
    }
    size_t count(std::string_view prefix) const {
        auto r = requests();
        return static_cast<size_t>(std::count_if(r.begin(), r.end(), [&](const std::string& p) { return p.rfind(prefix, 0) == 0; }));
    }

private:
    kivrel_test::TempDir state_;
    emu_os::fetch::Child child_;
    std::string base_;
    std::optional<kivrel_test::ScopedEnv> hub_, universal_db_;
    int queued_ = 0;
};

}  // namespace store_test
