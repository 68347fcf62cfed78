#pragma once
// The public test ROM suites live outside the repository (KIVREL_SHARED_DIR/testroms). Where they are not
// checked out, the tests that run them skip with one reason instead of failing.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace kivrel_test {

inline std::filesystem::path testroms_dir() { return std::filesystem::path(KIVREL_SHARED_DIR) / "testroms"; }

inline bool have_testroms() {
    std::error_code ec;
    return std::filesystem::is_directory(testroms_dir(), ec);
}

inline std::string no_testroms_reason() {
    return "no test ROMs at " + testroms_dir().string() +
           " (configure with -DKIVREL_SHARED_DIR=<folder that holds testroms/>; see the README)";
}

}  // namespace kivrel_test

// Ends the current test (or its SetUp) as skipped when the test ROM suites are missing.
#define KIVREL_NEEDS_TESTROMS()                                                              \
    do {                                                                                     \
        if (!::kivrel_test::have_testroms()) GTEST_SKIP() << ::kivrel_test::no_testroms_reason(); \
    } while (0)
