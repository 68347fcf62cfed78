/*
 * Installs, once per process through call_once, an Xlib error handler that ignores BadWindow
 * errors and hands any other to the handler it replaced, or ignores it when there was none.
 */
#include "x11_errors.hpp"

#include <mutex>

#include <X11/Xlib.h>

namespace uifw::detail {
namespace {

XErrorHandler previous = nullptr;

int on_error(Display* display, XErrorEvent* e) {
    if (e->error_code == BadWindow) return 0;
    return previous ? previous(display, e) : 0;
}

}  // namespace

void tolerate_stale_x_windows() {
    static std::once_flag once;
    std::call_once(once, [] { previous = XSetErrorHandler(on_error); });
}

}  // namespace uifw::detail
