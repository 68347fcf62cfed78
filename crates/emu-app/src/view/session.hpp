#pragma once
// The running game as the main window holds it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/output.hpp"
#include "bindings/bindings.hpp"
#include "color/color.hpp"
#include "emu_core/channel.hpp"
#include "emu_core/core.hpp"
#include "emulator/emulator.hpp"
#include "emulator/event.hpp"
#include "emulator/services.hpp"
#include "game/cheats.hpp"
#include "persist/persist.hpp"
#include "uifw/app.hpp"
#include "view/screens/drawing.hpp"

namespace kivrel::view {

// The sound devices games play on: the computer's own unless an app global of this type
// names others (tests).
struct SoundDevices {
    kivrel::audio::device::Backend* backend = nullptr;
};

// Members with a release step are declared in the reverse of their release order (C++
// destroys the last member first): the event loop goes first, the sound output last.
struct Session {
    std::optional<kivrel::audio::AudioOutput> audio;  // none when the output could not be opened
    std::vector<kivrel::persist::GameLock> locks;
    // Frames, screen images, backdrop and jobs the drawing keeps for this session.
    screens::SessionDrawing drawing;
    // Colour-correction table of Game Boy, Game Boy Color and GBA games.
    std::optional<kivrel::color::Table> colours;
    std::vector<kivrel::bindings::Bindings> bindings;  // one per console
    kivrel::game::CheatFiles cheats;
    kivrel::emulator::OwnSaves own_saves;
    kivrel::persist::StateFiles states;
    std::vector<kivrel::persist::GameFiles> files;
    std::vector<std::filesystem::path> console_paths;  // one per player
    std::vector<std::filesystem::path> paths;          // all paths, absolute
    std::optional<kivrel::emulator::Emulator> emulator;
    // Shared with the event loop, so that stopping can collect the last messages.
    std::shared_ptr<emu_core::Receiver<kivrel::emulator::Event>> events;
    uifw::Task event_loop;

    // Plain values.
    emu_core::core::CoreInfo info;
    std::optional<std::chrono::steady_clock::time_point> playing_since;
    std::chrono::nanoseconds played{0};
    uint32_t render_scale = 1;  // last sent to the session
    bool recording = false;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

}  // namespace kivrel::view
