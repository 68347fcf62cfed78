#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu_core/input.hpp"
#include "emu_core/media.hpp"
#include "emu_core/result.hpp"
#include "emu_core/rom_patch.hpp"
#include "emu_core/system.hpp"
#include "emu_core/video.hpp"

namespace emu_core::debug {
class Debugger;
}

namespace emu_core::core {

// One stereo sample: left, then right.
using Sample = std::array<int16_t, 2>;
using Samples = std::vector<Sample>;

// A core's static description.
struct CoreInfo {
    std::optional<uint32_t> touch_screen;
    std::vector<video::ScreenSize> screens;
    uint32_t players = 1;
    uint32_t clock_hz = 0;
    uint32_t cycles_per_frame = 0;
    uint32_t sample_rate = 0;
    uint16_t state_version = 0;
    System system = System::Gb;
    bool operator==(const CoreInfo&) const = default;
};

// The failure of loading a state payload.
struct StateError {
    enum class Kind : uint8_t { Truncated, Version, Malformed };
    Kind kind = Kind::Malformed;
    uint16_t found = 0;     // Version
    uint16_t expected = 0;  // Version
    std::string text;       // Malformed

    static StateError truncated() { return {Kind::Truncated, 0, 0, {}}; }
    static StateError version(uint16_t found, uint16_t expected) { return {Kind::Version, found, expected, {}}; }
    static StateError malformed(std::string text) { return {Kind::Malformed, 0, 0, std::move(text)}; }

    // "state data ended early", "state version {} is not supported (expected {})", "malformed state: {}".
    std::string message() const;
    std::string debug() const;
    bool operator==(const StateError&) const = default;
};

// The interface of every emulation core, driven by the emulation session.
class Core {
public:
    virtual ~Core() = default;

    virtual CoreInfo info() const = 0;
    // Runs one video frame; a player beyond the end of `inputs` gets the all-zero input.
    virtual void run_frame(std::span<const PlayerInput> inputs, Samples& audio) = 0;
    // The newest picture of each screen, in CoreInfo::screens order.
    virtual std::vector<video::Frame> screens() const = 0;
    // The same pictures written into `out`, whose buffers are reused where their sizes fit: the
    // session's way to take each frame without a fresh copy.
    virtual void screens_into(std::vector<video::Frame>& out) { out = screens(); }
    virtual void set_render_scale(uint32_t scale) {}
    virtual void set_texture_upscaling(uint8_t choice) {}
    virtual void reset() = 0;
    virtual void save_state(std::vector<uint8_t>& out) const = 0;
    // On failure the running machine is untouched.
    virtual Result<void, StateError> load_state(std::span<const uint8_t> payload) = 0;
    virtual std::optional<uint64_t> backup_generation(uint32_t index) const { return std::nullopt; }
    virtual void save_backup(uint32_t index, std::vector<uint8_t>& out) const {}
    virtual std::optional<uint8_t> peek(uint32_t player, uint32_t address) const { return std::nullopt; }
    virtual bool poke(uint32_t player, uint32_t address, uint8_t value) { return false; }
    virtual bool poke_bank(uint32_t player, uint8_t bank, uint32_t address, uint8_t value) { return false; }
    virtual bool poke_io_16(uint32_t player, uint32_t address, uint16_t value) { return false; }
    virtual void set_rom_patches(uint32_t player, std::vector<RomPatch> patches) {}
    // 0: the DS main RAM; 1: a memory block of the Game Boy or GBA core.
    virtual std::optional<std::span<const uint8_t>> memory(uint32_t selector) const { return std::nullopt; }
    virtual debug::Debugger* debugger() { return nullptr; }
    virtual Result<void, std::string> try_save_state(std::vector<uint8_t>& out) {
        save_state(out);
        return ok;
    }
    virtual bool saves_every_frame() const { return true; }
    virtual bool checkpoints_while_playing() const { return !saves_every_frame(); }
    virtual std::optional<std::string> ended() const { return std::nullopt; }
};

// Implemented by cores that log the bytes a game sends out of its serial port (the Game Boy);
// development tools read it, the session does not.
class SerialLog {
public:
    virtual ~SerialLog() = default;
    virtual std::span<const uint8_t> serial_log() const = 0;
};

}  // namespace emu_core::core

namespace emu_core {
using core::Core;
using core::CoreInfo;
using core::StateError;
}
