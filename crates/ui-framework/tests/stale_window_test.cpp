// X errors about windows that went stale never end the program (under a private Xvfb).

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <unistd.h>

#include "uifw/app.hpp"
#include "uifw/xvfb.hpp"
#include "kivrel_test/tools.hpp"

namespace {

// An error about a window that went stale (a wake-up sent to a window that closed meanwhile) may be
// read only when the window system's connections close as the app ends. Before and after that it
// must not end the program, as Xlib's own handler would.
TEST(StaleWindows, ErrorsAroundTheAppsEndAreHarmless) {
    KIVREL_NEEDS_TOOL(uifw::test::xvfb(), "Xvfb");
    EXPECT_EXIT(
        {
            auto app = uifw::App::create(uifw::Backend::Sdl);
            app->run([](uifw::App& a) { a.quit(); });
            app.reset();
            Display* display = XOpenDisplay(nullptr);
            if (!display) _exit(2);
            XEvent event{};
            event.type = ClientMessage;
            event.xclient.format = 32;
            XSendEvent(display, 0x3FFFFF0, False, NoEventMask, &event);  // no such window
            XSync(display, False);
            XCloseDisplay(display);
            _exit(0);  // without the static destructors, which stop the shared X server
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace
