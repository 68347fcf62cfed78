#pragma once
// The DS core: one machine booted directly from a slot-1 ROM, run frame by frame.

#include <memory>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/media.hpp"
#include "emu_core/result.hpp"

namespace emu_nds::machine {
class Machine;
}

namespace emu_nds {

class Nds : public emu_core::core::Core {
public:
    static emu_core::Result<std::unique_ptr<Nds>, emu_core::LoadError> create(const emu_core::Media& media);
    ~Nds() override;

    emu_core::core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::input::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override { return screens_; }
    void reset() override;
    void save_state(std::vector<uint8_t>& out) const override;
    emu_core::Result<void, std::string> try_save_state(std::vector<uint8_t>& out) override;
    emu_core::Result<void, emu_core::core::StateError> load_state(std::span<const uint8_t> payload) override;
    std::optional<uint8_t> peek(uint32_t player, uint32_t address) const override;
    bool poke(uint32_t player, uint32_t address, uint8_t value) override;
    bool poke_io_16(uint32_t player, uint32_t address, uint16_t value) override;
    std::optional<std::span<const uint8_t>> memory(uint32_t selector) const override;
    bool saves_every_frame() const override { return false; }
    bool checkpoints_while_playing() const override { return false; }

    machine::Machine& machine() { return *machine_; }

private:
    Nds() = default;
    void boot();
    void set_input(const emu_core::input::PlayerInput& input);
    void present();

    std::vector<uint8_t> rom_;
    std::vector<uint8_t> firmware_;
    std::unique_ptr<machine::Machine> machine_;
    std::vector<emu_core::video::Frame> screens_;
};

}  // namespace emu_nds
