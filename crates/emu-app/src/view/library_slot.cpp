// What the main window shows while no game runs: the library view's place. Until the library
// view exists the place stays empty.

#include "probe/probe.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

uifw::AnyElement EmulatorView::library_element(uifw::Window&, Cx&) {
    using namespace uifw;
    Div slot = div().id("library").flex_1().min_h_0().w_full().bg(rgb(0xFAFAFA));
    if (auto p = kivrel::probe::bordered_part("library", 0)) slot = std::move(slot).child(std::move(*p));
    return slot;
}

}  // namespace kivrel::view
