/*
 * Checks the frame-rate readout: the text that shows frames per second and speed as a percentage
 * of the system's own rate, and the sampling state that turns frame counts and clock times into
 * that text.
 */
#include "view/screens/readout.hpp"

#include <gtest/gtest.h>

using namespace kivrel::view::screens;
using namespace std::chrono;

// Fps and percent are rounded, so 30.5 fps shows as 30 and 30.5 of 61 is 50%; a system rate of 0
// gives 0%.
TEST(Readout, TextAndSampling) {
    EXPECT_EQ(readout_text(59.83, 59.83), "60 fps \u00b7 100%");
    EXPECT_EQ(readout_text(119.66, 59.83), "120 fps \u00b7 200%");
    EXPECT_EQ(readout_text(30.5, 61.0), "30 fps \u00b7 50%");  // halves to even
    EXPECT_EQ(readout_text(10, 0), "10 fps \u00b7 0%");

    ReadoutSample s;
    const steady_clock::time_point t0{};
    // Each tick measures from the previous sample: 30 frames in 0.5 s is 60 fps, 100% of 60; after
    // the clock goes back the next tick measures from that earlier time, so 90 frames over 1.5 s
    // again give 60.
    EXPECT_FALSE(readout_tick(s, 1, 100, t0, 60));  // first sample shows nothing
    EXPECT_EQ(readout_tick(s, 1, 130, t0 + milliseconds(500), 60), "60 fps \u00b7 100%");
    EXPECT_FALSE(readout_tick(s, 2, 0, t0 + milliseconds(1000), 60));  // a new session starts over
    EXPECT_EQ(readout_tick(s, 2, 0, t0 + milliseconds(1000), 60), "0 fps \u00b7 0%");  // no time passed
    EXPECT_EQ(readout_tick(s, 2, 0, t0, 60), "0 fps \u00b7 0%");  // clock went back
    EXPECT_EQ(readout_tick(s, 2, 90, t0 + milliseconds(1500), 60), "60 fps \u00b7 100%");
}
