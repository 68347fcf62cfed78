#pragma once
// Two DS consoles playing together over local wireless: the frames one console's Wi-Fi unit
// sends reach the other's in time order while the two machines run alternately in short steps.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/media.hpp"
#include "emu_core/pair.hpp"
#include "emu_core/result.hpp"
#include "emu_nds/nds.hpp"

namespace emu_nds::link {

// Lockstep while a Wi-Fi unit listens or sends; otherwise a whole frame per step.
inline constexpr uint64_t WIFI_STEP = 512;
// How far apart the two consoles' clocks in a linked state may be.
inline constexpr uint64_t MAX_STATE_SKEW = 0x1000000;

// Console 1's firmware gets a MAC address of its own when both firmware images carry the same
// one: the last byte is increased and the Wi-Fi settings' CRC is written again.
void distinct_mac(std::span<const uint8_t> first, std::vector<uint8_t>& second);

class Linked final : public emu_core::core::Core, public emu_core::pair::Pair {
public:
    static emu_core::Result<std::unique_ptr<Linked>, emu_core::LoadError> create(std::span<const emu_core::Media> media);

    // ---------------------------------------------------------------- Core
    emu_core::CoreInfo info() const override;
    void run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) override;
    std::vector<emu_core::video::Frame> screens() const override {
        return {frames_.begin(), frames_.end()};
    }
    void set_render_scale(uint32_t scale) override;
    void reset() override;
    void save_state(std::vector<uint8_t>& out) const override;
    emu_core::Result<void, std::string> try_save_state(std::vector<uint8_t>& out) override;
    emu_core::Result<void, emu_core::StateError> load_state(std::span<const uint8_t> payload) override;
    std::optional<uint64_t> backup_generation(uint32_t index) const override;
    void save_backup(uint32_t index, std::vector<uint8_t>& out) const override;
    std::optional<uint8_t> peek(uint32_t player, uint32_t address) const override;
    bool poke(uint32_t player, uint32_t address, uint8_t value) override;
    std::optional<std::span<const uint8_t>> memory(uint32_t selector) const override;
    emu_core::debug::Debugger* debugger() override { return &debugger_; }
    bool saves_every_frame() const override { return false; }
    bool checkpoints_while_playing() const override { return false; }

    // ---------------------------------------------------------------- Pair
    emu_core::pair::PairKind pair_kind() const override { return emu_core::pair::PairKind::Nds; }
    emu_core::core::Core& console(uint32_t index) override { return *consoles_[index & 1]; }
    const emu_core::core::Core& console(uint32_t index) const override { return *consoles_[index & 1]; }
    emu_core::debug::RunResult run_pair_until(std::span<const emu_core::PlayerInput> inputs,
                                              emu_core::core::Samples& audio,
                                              const emu_core::debug::Stops& stops) override;

    Nds& nds(uint32_t index) { return *consoles_[index & 1]; }
    const Nds& nds(uint32_t index) const { return *consoles_[index & 1]; }
    // The step the consoles run in now: WIFI_STEP while a unit listens or sends, else a frame.
    uint64_t step_length() const;
    // Copies the four pictures from the consoles.
    void present();

private:
    Linked() : debugger_(*this) {}
    emu_core::debug::RunResult run(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                   const emu_core::debug::Stops* stops);
    // Moves the frames console `from` sent into the other console's queue.
    void carry(int from);
    bool switched_off(int index) const;
    uint64_t time_of(int index) const;

    std::array<std::unique_ptr<Nds>, 2> consoles_;
    std::array<emu_core::video::Frame, 4> frames_;
    uint64_t target_ = 0;
    uint64_t frame_start_ = 0;
    // 2: no frame in progress; else whether console 0 finished the frame a stop interrupted.
    uint8_t progress_ = 2;
    bool finished1_ = false;
    // The console whose clock bounds the frame in progress (console 1 while console 0 is off).
    int clock_console_ = 0;
    emu_core::pair::PairDebugger debugger_;
};

}  // namespace emu_nds::link
