#include "emu_nds/nds.hpp"

#include <cstring>

#include "emu_nds/bios.hpp"
#include "emu_nds/link.hpp"
#include "emu_nds/machine.hpp"

namespace emu_nds {

using emu_core::LoadError;
using emu_core::System;

namespace {
uint32_t header_word(std::span<const uint8_t> rom, size_t at) {
    uint32_t v;
    std::memcpy(&v, rom.data() + at, 4);
    return v;
}
}  // namespace

emu_core::Result<std::unique_ptr<Nds>, LoadError> Nds::create(const emu_core::Media& media) {
    std::span<const uint8_t> rom = media.rom;
    if (rom.size() < 0x200) return emu_core::err(LoadError::invalid_rom(System::Nds, "shorter than the 0x200-byte header"));
    for (size_t at : {size_t{0x20}, size_t{0x30}}) {
        uint64_t end = uint64_t{header_word(rom, at)} + header_word(rom, at + 0x0C);
        if (end > rom.size())
            return emu_core::err(LoadError::invalid_rom(System::Nds, "a program in the header lies outside the ROM"));
    }
    std::unique_ptr<Nds> nds(new Nds());
    if (auto fw = media.file(emu_core::FileKind::NdsFirmware)) {
        if (fw->size() < 512)
            return emu_core::err(
                LoadError::invalid_rom(System::Nds, "the firmware dump is shorter than its header and wifi settings"));
        nds->firmware_.assign(fw->begin(), fw->end());
    }
    nds->rom_.assign(rom.begin(), rom.end());
    nds->boot();
    return nds;
}

Nds::~Nds() = default;

void Nds::boot() {
    hardware::Hardware hw(bios::stub_arm9(), bios::stub_arm7());
    hw.cart.rom = rom_;
    hw.spi.firmware = firmware_;
    hw.wifi = wifi::Wifi::create(hw.spi.firmware);
    machine_ = std::make_unique<machine::Machine>(machine::Machine::boot(std::move(hw), true));
    screens_.assign(2, emu_core::video::Frame(hardware::SCREEN_W, hardware::SCREEN_H));
}

emu_core::core::CoreInfo Nds::info() const {
    emu_core::core::CoreInfo i;
    i.touch_screen = 1;
    i.screens = {{hardware::SCREEN_W, hardware::SCREEN_H}, {hardware::SCREEN_W, hardware::SCREEN_H}};
    i.players = 1;
    i.clock_hz = static_cast<uint32_t>(hardware::CLOCK_HZ);
    i.cycles_per_frame = static_cast<uint32_t>(hardware::FRAME_CYCLES);
    i.sample_rate = static_cast<uint32_t>(hardware::CLOCK_HZ / sound::SAMPLE_PERIOD);
    i.state_version = 1;
    i.system = System::Nds;
    return i;
}

void Nds::set_input(const emu_core::input::PlayerInput& input) {
    hardware::Hardware& hw = machine_->hw;
    hw.keyinput = static_cast<uint16_t>((input.buttons.bits & 0x3FF) ^ 0x3FF);
    uint16_t ext = 0x7F;
    if (input.buttons.held(emu_core::input::Button::X)) ext &= ~1;
    if (input.buttons.held(emu_core::input::Button::Y)) ext &= ~2;
    if (input.touch) ext &= ~0x40;
    hw.extkeyin = ext;
    uint32_t pressed = input.buttons.bits & 0x3FF;
    for (int s = 0; s < 2; ++s) {
        uint16_t k = hw.side(s).keycnt;
        if (!(k & 0x4000)) continue;
        bool hit = (k & 0x8000) ? (pressed & k & 0x3FF) == (k & 0x3FF) : (pressed & k & 0x3FF) != 0;
        if (hit) hw.raise(s, hardware::irq::KEYPAD);
    }
}

void Nds::run_frame(std::span<const emu_core::input::PlayerInput> inputs, emu_core::core::Samples& audio) {
    set_input(inputs.empty() ? emu_core::input::PlayerInput{} : inputs[0]);
    machine_->run_frame();
    machine_->hw.wifi.outgoing.clear();  // nobody to hear a console running alone
    auto& samples = machine_->hw.sound.samples;
    audio.reserve(audio.size() + samples.size());
    for (uint32_t s : samples)
        audio.push_back({static_cast<int16_t>(s & 0xFFFF), static_cast<int16_t>(s >> 16)});
    samples.clear();
    present();
}

void Nds::present() {
    const hardware::Hardware& hw = machine_->hw;
    bool a_on_top = hw.powcnt1 & 0x8000;
    screens_[a_on_top ? 0 : 1].pixels = hw.screens[0];
    screens_[a_on_top ? 1 : 0].pixels = hw.screens[1];
}

void Nds::reset() { boot(); }

void Nds::save_state(std::vector<uint8_t>&) const {}

emu_core::Result<void, std::string> Nds::try_save_state(std::vector<uint8_t>&) {
    return emu_core::err(std::string("saving the state of a DS game is not supported yet"));
}

emu_core::Result<void, emu_core::core::StateError> Nds::load_state(std::span<const uint8_t>) {
    return emu_core::err(emu_core::core::StateError::malformed("DS states cannot be loaded yet"));
}

std::optional<uint8_t> Nds::peek(uint32_t player, uint32_t address) const {
    if (player != 0) return std::nullopt;
    const hardware::Hardware& hw = machine_->hw;
    if ((address >> 24) == 0x02) return hw.main_ram[address & 0x3FFFFF];
    auto byte = [&](uint16_t v) { return static_cast<uint8_t>(v >> ((address & 1) * 8)); };
    if (address >= 0x04000100 && address <= 0x0400010F) {
        unsigned n = (address - 0x04000100) >> 2;
        if (address & 2) return byte(hw.arm7.timers.timers[n].control);
        return byte(hw.arm7.timers.read_counter(n, hw.arm7.clock));
    }
    if (address == 0x04000130 || address == 0x04000131) return byte(hw.keyinput);
    if (address == 0x04000136 || address == 0x04000137) return byte(hw.extkeyin);
    return std::nullopt;
}

bool Nds::poke(uint32_t player, uint32_t address, uint8_t value) {
    if (player != 0) return false;
    return machine_->hw.poke(true, address, value);
}

bool Nds::poke_io_16(uint32_t player, uint32_t address, uint16_t value) {
    if (player != 0 || (address >> 24) != 0x04 || address >= 0x04002000) return false;
    machine_->hw.write_half(0, address & 0x1FFE, value, 0xFFFF);
    return true;
}

std::optional<std::span<const uint8_t>> Nds::memory(uint32_t selector) const {
    if (selector != 0) return std::nullopt;
    return std::span<const uint8_t>(machine_->hw.main_ram);
}

namespace link {

emu_core::Result<std::unique_ptr<Linked>, LoadError> Linked::create(std::span<const emu_core::Media>) {
    return emu_core::err(LoadError::unsupported("two linked DS consoles"));
}

}  // namespace link

}  // namespace emu_nds
