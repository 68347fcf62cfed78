// Tests drive real windows through xdotool: a search finds its window while other windows on the display open
// and close around it, as a program's short-lived windows and a window manager's frame parts do.

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <atomic>
#include <thread>

#include "kivrel_test/tools.hpp"
#include "uifw/xdotool.hpp"
#include "uifw/xvfb.hpp"

namespace {

TEST(Xdotool, ASearchFindsItsWindowWhileOthersCloseAroundIt) {
    KIVREL_NEEDS_TOOL(kivrel_test::installed("/usr/bin/xdotool"), "xdotool");
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const ::Window root = DefaultRootWindow(d);
    const ::Window target = XCreateSimpleWindow(d, root, 10, 10, 100, 100, 0, 0, 0);
    XStoreName(d, target, "xdotool target");
    XMapWindow(d, target);
    XSync(d, False);

    std::atomic<bool> stop{false};
    std::thread churn([&] {
        Display* c = XOpenDisplay(nullptr);
        if (!c) return;
        while (!stop) {
            ::Window w[20];
            for (auto& one : w) {
                one = XCreateSimpleWindow(c, DefaultRootWindow(c), 0, 0, 10, 10, 0, 0, 0);
                XMapWindow(c, one);
            }
            XSync(c, False);
            for (auto one : w) XDestroyWindow(c, one);
            XSync(c, False);
        }
        XCloseDisplay(c);
    });
    int missed = 0;
    for (int i = 0; i < 40; ++i)
        if (uifw::test::xdotool({"search", "--onlyvisible", "--name", "^xdotool target$", "windowfocus"}) != 0) ++missed;
    // A window that is not there is still not found.
    const int absent = uifw::test::xdotool({"search", "--onlyvisible", "--name", "^no such window$"});
    stop = true;
    churn.join();
    XDestroyWindow(d, target);
    XCloseDisplay(d);
    EXPECT_EQ(missed, 0);
    EXPECT_EQ(absent, 1);
}

}  // namespace
