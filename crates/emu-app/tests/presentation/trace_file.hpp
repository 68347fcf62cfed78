#pragma once
// The timing trace of this test program. The process opens KIVREL_TRACE once, at its first event,
// so every test here writes to one file, named before the first test begins; a test reads only
// what was added to the file after it began.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "../common/temp_dir.hpp"

namespace presentation_test {

class SharedTrace : public ::testing::Environment {
public:
    static std::filesystem::path path() { return dir_ ? dir_->path() / "trace.txt" : std::filesystem::path(); }
    void SetUp() override {
        dir_.emplace();
        env_.emplace("KIVREL_TRACE", path().string());
    }
    void TearDown() override {
        env_.reset();
        dir_.reset();
    }

private:
    static inline std::optional<kivrel_test::TempDir> dir_;
    static inline std::optional<kivrel_test::ScopedEnv> env_;
};

inline ::testing::Environment* const shared_trace = ::testing::AddGlobalTestEnvironment(new SharedTrace);

// What the trace gained after the object was made.
class TraceSince {
public:
    TraceSince() : from_(size()) {}
    std::string text() const {
        std::ifstream in(SharedTrace::path(), std::ios::binary);
        in.seekg(static_cast<std::streamoff>(from_));
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static uintmax_t size() {
        std::error_code ec;
        uintmax_t n = std::filesystem::file_size(SharedTrace::path(), ec);
        return ec ? 0 : n;
    }
    uintmax_t from_;
};

}  // namespace presentation_test
