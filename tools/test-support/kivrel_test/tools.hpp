#pragma once
// Tests that need an outside program scripts/install-deps installs (Xvfb, xdotool, zenity, the window
// managers, dbus-run-session, ffmpeg...) skip where it is missing, on a machine set up by hand. Where CI is
// set (.ci/run sets it, after install-deps has run) a missing one fails the test instead, so that a tool
// dropped from the install step cannot leave CI green with the test unrun.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace kivrel_test {

// Whether the tests run under CI: the variable CI is set, and not to "0" or "false".
inline bool under_ci() {
    const char* ci = std::getenv("CI");
    if (!ci) return false;
    const std::string v = ci;
    return !v.empty() && v != "0" && v != "false";
}

// Whether the program at `path` can be run.
inline bool installed(const std::string& path) { return ::access(path.c_str(), X_OK) == 0; }

// For a part of a test that runs only where the tool is: whether it is. Under CI a missing one is also
// reported as a failure of the test.
inline bool tool_present(bool present, const std::string& what) {
    if (!present && under_ci()) ADD_FAILURE() << what << " is not installed, and CI installs it (scripts/install-deps)";
    return present;
}

}  // namespace kivrel_test

// Ends the current test (or its SetUp) when the tool is missing: skipped, or failed under CI.
#define KIVREL_NEEDS_TOOL(present, what)                                                                          \
    do {                                                                                                          \
        if (!(present)) {                                                                                         \
            if (::kivrel_test::under_ci())                                                                        \
                GTEST_FAIL() << what << " is not installed, and CI installs it (scripts/install-deps)";          \
            GTEST_SKIP() << what << " is not installed";                                                          \
        }                                                                                                         \
    } while (0)
