#pragma once
// The main window's input parts: held controls, key routing and the gamepad thread's channel.

#include <optional>
#include <thread>

#include "gamepad/gamepad.hpp"
#include "view/input/input.hpp"
#include "view/input/keys.hpp"

namespace kivrel::view {

struct InputWiring {
    input::GameInput in;
    input::KeyRouter keys;
    std::optional<gamepad::PadReceiver> pads;
    std::thread thread;

    ~InputWiring() {
        pads.reset();  // closes the channel: the thread ends within one wait
        if (thread.joinable()) thread.join();
    }
};

}  // namespace kivrel::view
