/*
 * Puts a Machine, meaning the CPU and the bus with its devices, behind the emulator core's
 * interface. create builds the cartridge, chooses a model from the ROM header and the colour
 * setting, and powers the machine on. run_frame and run_to advance the bus clock and skip ahead in
 * batches while the CPU waits, and each finished picture is copied into frame_. Loading a state
 * decodes a new Machine, validates it, and only then swaps it in, keeping the ROM and boot ROM
 * already loaded. Cheat-style peeks and pokes are limited to cartridge RAM, work RAM, echo and
 * HRAM.
 */
#include "emu_gb/gb.hpp"

#include <algorithm>
#include <cstring>

#include "machine.hpp"

namespace emu_gb {

using emu_core::LoadError;
using emu_core::StateError;

namespace {

// One frame in clock cycles; kLongestFrame is twice that, the cap used while the LCD is on and no
// picture has arrived.
constexpr uint64_t kFrameDots = 70'224;
constexpr uint64_t kLongestFrame = 140'448;

Model model_for(std::span<const uint8_t> rom, uint8_t dmg_colors) {
    // Bit 7 of header byte 0x143 marks a colour cartridge, so 0x80 and 0xC0 both select Cgb; a ROM
    // too short to hold that byte is treated as monochrome.
    if (rom.size() > 0x143 && (rom[0x143] & 0x80)) return Model::Cgb;
    return dmg_colors != 0 ? Model::DmgOnCgb : Model::Dmg;
}

std::shared_ptr<const std::vector<uint8_t>> boot_rom_for(const emu_core::Media& media, Model model) {
    std::optional<std::span<const uint8_t>> bytes;
    // DmgOnCgb gets no boot ROM. The bytes are copied into a shared vector so reset and state
    // loading can reuse them, and null is returned when the media lacks the file.
    if (model == Model::Dmg) bytes = media.file(emu_core::FileKind::GbBootRom);
    else if (model == Model::Cgb) bytes = media.file(emu_core::FileKind::GbcBootRom);
    if (!bytes) return nullptr;
    return std::make_shared<std::vector<uint8_t>>(bytes->begin(), bytes->end());
}

}  // namespace

Gb::~Gb() = default;

emu_core::Result<std::unique_ptr<Gb>, LoadError> Gb::create(const emu_core::Media& media) {
    // A second ROM is refused, and errors from the cartridge are passed through unchanged.
    if (media.second_rom) return emu_core::err(LoadError::unsupported("a second cartridge slot"));
    auto cart = cartridge::Cartridge::create(media.rom, media.save, media.clock);
    if (!cart) return emu_core::err(cart.error());
    std::unique_ptr<Gb> gb(new Gb());
    gb->dmg_colors_ = media.gb_colours[0];
    // The combination index is clamped to at most 11.
    gb->dmg_combo_ = std::min<uint8_t>(media.gb_colours[1], 11);
    Model model = model_for(media.rom, gb->dmg_colors_);
    gb->machine_ = Machine::power_on(model, gb->dmg_colors_, gb->dmg_combo_, std::move(cart.value()),
                                     boot_rom_for(media, model));
    return gb;
}

emu_core::CoreInfo Gb::info() const {
    emu_core::CoreInfo i;
    i.screens = {{160, 144}};
    i.players = 1;
    i.clock_hz = 4'194'304;
    i.cycles_per_frame = 70'224;
    i.sample_rate = 48'000;
    i.state_version = 11;
    i.system = emu_core::System::Gb;
    return i;
}

uint64_t Gb::cycles() const { return machine_->bus.cycles; }

void Gb::latch_input(uint8_t buttons) { machine_->bus.joypad.latch(buttons, machine_->bus.interrupt_flag); }

// One CPU step on the bare bus with no watchpoints; returns whether it finished a picture.
bool Gb::step() {
    machine_->cpu.step(machine_->bus);
    return take_picture();
}

bool Gb::take_picture() {
    Machine& m = *machine_;
    if (m.bus.ppu.frame_ready) {
        m.bus.ppu.frame_ready = false;
        std::memcpy(frame_.pixels.data(), m.bus.ppu.screen.data(), frame_.pixels.size() * sizeof(uint32_t));
        return true;
    }
    return false;
}

// Runs until the cycle count reaches end. While the CPU is halted or locked, with no EI pending
// and, unless locked, no interrupt pending, it idles in batches of M-cycles, each 4 cycles or 2 at
// double speed. The count is rounded up and capped at 65,536, so 10 remaining cycles at normal
// speed give (10 + 3) / 4 = 3.
void Gb::run_to(uint64_t end) {
    Machine& m = *machine_;
    while (m.bus.cycles < end) {
        if ((m.cpu.halted || m.cpu.locked) && m.cpu.ei_delay == 0 && (m.cpu.locked || m.bus.pending() == 0)) {
            uint64_t width = m.bus.double_speed ? 2 : 4;
            m.bus.idle(static_cast<uint32_t>(std::min<uint64_t>((end - m.bus.cycles + width - 1) / width, 1u << 16)),
                       !m.cpu.locked);
            take_picture();
            continue;
        }
        step();
    }
}

void Gb::drain_samples(emu_core::core::Samples& out) { machine_->bus.apu.drain_samples(out); }

// The frame ends on a picture or after kLongestFrame cycles with the LCD on, and after kFrameDots
// with it off. frame_start_ is shared with run_until, so a frame started in the debugger finishes
// here.
void Gb::run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) {
    latch_input(inputs.empty() ? 0 : static_cast<uint8_t>(inputs[0].buttons.bits & 0xFF));
    Machine& m = *machine_;
    if (!frame_start_) frame_start_ = m.bus.cycles;
    uint64_t start = *frame_start_;
    for (;;) {
        bool idled = false;
        // Requiring ei_delay to be zero lets a pending EI take effect through a normal step.
        if ((m.cpu.halted || m.cpu.locked) && m.cpu.ei_delay == 0) {
            // The idle M-cycles of a waiting processor, run without the step around each one,
            // until something wakes it, a picture is done or the frame ends.
            uint64_t limit = start + (m.bus.ppu.lcd_on() ? kLongestFrame : kFrameDots);
            // Idling stops as soon as an interrupt is pending (unless locked), a picture is ready,
            // or the frame limit is reached; the next pass of the outer loop then steps as usual.
            while ((m.cpu.locked || m.bus.pending() == 0) && !m.bus.ppu.frame_ready && m.bus.cycles < limit) {
                uint64_t width = m.bus.double_speed ? 2 : 4;
                m.bus.idle(static_cast<uint32_t>(std::min<uint64_t>((limit - m.bus.cycles + width - 1) / width, 1u << 16)),
                           !m.cpu.locked);
                idled = true;
            }
        }
        // After idling, no instruction is run; the finished picture, if any, is collected and the
        // frame end is tested again.
        bool picture = idled ? take_picture() : step();
        uint64_t elapsed = m.bus.cycles > start ? m.bus.cycles - start : 0;
        if (m.bus.ppu.lcd_on()) {
            if (picture || elapsed >= kLongestFrame) break;
        } else if (elapsed >= kFrameDots) {
            break;
        }
    }
    frame_start_.reset();
    drain_samples(audio);
}

// Takes the cartridge out of the old machine, resets its registers and powers on a new machine
// with the same boot ROM. The model is worked out again from the cartridge's ROM and the stored
// colour setting.
void Gb::reset() {
    Machine& old = *machine_;
    cartridge::Cartridge cart = std::move(old.bus.cartridge);
    cart.reset_registers();
    auto boot = old.bus.boot_rom;
    Model model = model_for(cart.rom(), dmg_colors_);
    machine_ = Machine::power_on(model, dmg_colors_, dmg_combo_, std::move(cart), std::move(boot));
    frame_start_.reset();
}

void Gb::save_state(std::vector<uint8_t>& out) const {
    // Catching up the deferred sound work first changes nothing a game could observe.
    machine_->bus.apu.sync();
    machine_->bus.raise_joypad_request();
    emu_core::payload::Append a(out);
    machine_->save(a);
}

// Returns a reason text for a decoded state this core will not run, or nullopt. It rejects a clock
// at or above 2^62 and a boot ROM mapped when this instance has none.
std::optional<std::string> Gb::check_state(const Machine& d) const {
    if (!d.bus.apu.psg.in_range()) return "the state's sound registers hold values they cannot";
    if (d.bus.cartridge.mbc.kind == cartridge::MbcKind::Mbc2 && d.bus.cartridge.ram.size() < 512)
        return "the state's cartridge has less RAM than its kind has";
    if (d.bus.cycles >= (uint64_t{1} << 62)) return "the state's clock has all but run out";
    if (d.bus.boot_mapped && !machine_->bus.boot_rom) return "the state is running a boot ROM, and there is none";
    return std::nullopt;
}

// The new machine takes the running cartridge's ROM and the current boot ROM, then the shown
// picture is refreshed at once from the restored screen.
void Gb::install(std::unique_ptr<Machine> d) {
    d->bus.cartridge.adopt_rom(machine_->bus.cartridge);
    d->bus.boot_rom = machine_->bus.boot_rom;
    machine_ = std::move(d);
    frame_start_.reset();
    std::memcpy(frame_.pixels.data(), machine_->bus.ppu.screen.data(), frame_.pixels.size() * sizeof(uint32_t));
}

emu_core::Result<void, StateError> Gb::load_state(std::span<const uint8_t> payload) {
    emu_core::payload::Reader r(payload);
    auto decoded = Machine::load(r);
    // finish must also succeed, so the payload has to decode completely. The current machine is
    // replaced only after every check passes, and a refused state leaves it untouched.
    if (!decoded || !r.finish()) return emu_core::err(StateError::malformed("not a Game Boy state"));
    if (auto refusal = check_state(*decoded)) return emu_core::err(StateError::malformed(*refusal));
    install(std::move(decoded));
    return emu_core::ok;
}

std::optional<uint64_t> Gb::backup_generation(uint32_t player) const {
    // Only player 0 exists, and only battery-backed cartridges have a backup to report.
    if (player != 0 || !machine_->bus.cartridge.battery) return std::nullopt;
    return machine_->bus.cartridge.generation;
}

void Gb::save_backup(uint32_t player, std::vector<uint8_t>& out) const {
    if (player != 0 || !machine_->bus.cartridge.battery) return;
    machine_->bus.cartridge.save_backup(out);
}

namespace {

// Cartridge RAM, work RAM and echo at 0xA000–0xFDFF, plus HRAM at 0xFF80–0xFFFE.
bool pokeable(uint32_t address) {
    return (address >= 0xA000 && address <= 0xFDFF) || (address >= 0xFF80 && address <= 0xFFFE);
}

}  // namespace

std::optional<uint8_t> Gb::peek(uint32_t player, uint32_t address) const {
    if (player != 0 || !pokeable(address)) return std::nullopt;
    return machine_->bus.peek(static_cast<uint16_t>(address));
}

bool Gb::poke(uint32_t player, uint32_t address, uint8_t value) {
    if (player != 0 || !pokeable(address)) return false;
    machine_->bus.poke(static_cast<uint16_t>(address), value);
    return true;
}

// Cartridge RAM is written by bank. In the upper work RAM and its echo on CGB, the bank is taken
// modulo 8 with 0 and 1 both meaning 1, so bank 3 at 0xD123 writes index 0x3123. Other models
// ignore the bank, and every other address falls through to poke's limits.
bool Gb::poke_bank(uint32_t player, uint8_t bank, uint32_t address, uint8_t value) {
    if (player != 0 || address > 0xFFFF) return false;
    bus::Bus& b = machine_->bus;
    if (address >= 0xA000 && address <= 0xBFFF) {
        b.cartridge.poke_bank(bank, static_cast<uint16_t>(address), value);
        return true;
    }
    if ((address >= 0xD000 && address <= 0xDFFF) || (address >= 0xF000 && address <= 0xFDFF)) {
        if (b.model == Model::Cgb) {
            uint32_t k = bank & 7;
            if ((k & 6) == 0) k = 1;
            b.wram[k * 0x1000 + (address & 0xFFF)] = value;
        } else {
            b.poke(static_cast<uint16_t>(address), value);
        }
        return true;
    }
    return poke(player, address, value);
}

void Gb::set_rom_patches(uint32_t player, std::vector<emu_core::RomPatch> patches) {
    if (player != 0) return;
    machine_->bus.cartridge.set_patches(std::move(patches));
}

std::optional<std::span<const uint8_t>> Gb::memory(uint32_t selector) const {
    // Selector 0 gives nothing; any other value returns all of VRAM.
    if (selector == 0) return std::nullopt;
    return std::span<const uint8_t>(machine_->bus.ppu.vram);
}

std::span<const uint8_t> Gb::serial_log() const { return machine_->bus.serial.sent_log; }

}  // namespace emu_gb
