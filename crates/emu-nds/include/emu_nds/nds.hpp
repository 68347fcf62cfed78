#pragma once
// The DS core: one machine booted directly from a slot-1 ROM, run frame by frame.

#include <array>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/media.hpp"
#include "emu_core/result.hpp"

namespace emu_nds::machine {
class Machine;
}
namespace emu_nds::debug {
class Inspector;
}

namespace emu_nds {

// The BIOS images of a session: the built-in pair, and the user's dumps when both were given.
struct Bios {
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> hle;
    std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> dumps;

    // Fresh copies of the images a new machine runs.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> session() const { return dumps ? *dumps : hle; }
};

class Nds : public emu_core::core::Core {
public:
    static emu_core::Result<std::unique_ptr<Nds>, emu_core::LoadError> create(const emu_core::Media& media);
    ~Nds() override;

    emu_core::core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::input::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override;
    void screens_into(std::vector<emu_core::video::Frame>& out) override;
    void set_render_scale(uint32_t scale) override;
    void reset() override;
    void save_state(std::vector<uint8_t>& out) const override;
    emu_core::Result<void, std::string> try_save_state(std::vector<uint8_t>& out) override;
    emu_core::Result<void, emu_core::core::StateError> load_state(std::span<const uint8_t> payload) override;
    std::optional<uint64_t> backup_generation(uint32_t index) const override;
    void save_backup(uint32_t index, std::vector<uint8_t>& out) const override;
    std::optional<uint8_t> peek(uint32_t player, uint32_t address) const override;
    bool poke(uint32_t player, uint32_t address, uint8_t value) override;
    bool poke_io_16(uint32_t player, uint32_t address, uint16_t value) override;
    std::optional<std::span<const uint8_t>> memory(uint32_t selector) const override;
    bool saves_every_frame() const override { return false; }
    bool checkpoints_while_playing() const override { return false; }
    emu_core::debug::Debugger* debugger() override;

    // Writes one player's input into the machine: keys, touch (through the firmware's
    // calibration), microphone loudness and keypad interrupts.
    void set_input(const emu_core::input::PlayerInput& input);
    // Copies the machine's current pictures into the screens.
    void present();
    // The machine-wide checks of a decoded state against a session: whether its GBA slot holds
    // a cartridge and whether it has BIOS dumps (state/install.cpp).
    static emu_core::Result<void, emu_core::core::StateError> check_state(const machine::Machine& loaded,
                                                                         bool gba_cartridge, bool bios_dumps);
    // Makes a decoded and checked machine the running one, carrying over what a state does not hold.
    void install(std::unique_ptr<machine::Machine> loaded);

    // Whoever may run or replace the machine takes it here, so a finished frame is presented first.
    machine::Machine& machine() {
        settle_screens();
        return *machine_;
    }
    const Bios& bios() const { return bios_; }

private:
    Nds() = default;
    // Gives the machine's renderer and scaled screens the current render scale.
    void apply_render_scale();
    // The finished frame's pictures, as `present` leaves them in the screens, into `out`.
    void present_into(std::vector<emu_core::video::Frame>& out) const;
    // Presents a finished frame that nobody has asked for yet.
    void settle_screens() const;

    Bios bios_;
    uint32_t render_scale_ = 1;
    // Added to the save-change counters of slot 1 and the GBA slot: a load reports a change to
    // the session while the loaded machine keeps its counters as saved.
    std::array<uint64_t, 2> generation_shift_{};
    std::unique_ptr<machine::Machine> machine_;
    mutable std::vector<emu_core::video::Frame> screens_;
    // A frame ended since the screens were last presented: they are drawn from the machine on
    // demand, straight into the buffers of whoever asks.
    mutable bool unpresented_ = false;
    bool a_on_top_ = false;  // engine A's picture on the top screen when the frame ended
    std::unique_ptr<debug::Inspector> inspector_;
};

namespace touch {
// The touch controller's ADC position of screen pixel (x, y) under the user settings' calibration.
std::pair<uint16_t, uint16_t> adc_position(std::span<const uint8_t, 0x70> user_settings, uint32_t x, uint32_t y);
}  // namespace touch

}  // namespace emu_nds
