// The running game's picture, the speed and frame-rate readout and the GPU upscaler: the
// screen presentation fills these in.

#include "view/emulator_view.hpp"

namespace kivrel::view {

uifw::AnyElement EmulatorView::game_element(uifw::Window&, Cx&) {
    using namespace uifw;
    return div().id("game").flex_1().min_h_0().w_full().bg(rgb(0x000000));
}

void EmulatorView::start_readout(Cx&) {}

void EmulatorView::start_upscaler(Cx&) {}

}  // namespace kivrel::view
