/*
 * Loads a cartridge image and boots an emulated two-CPU handheld, and connects it to the frontend.
 * `create` checks the ROM header and optional firmware, then builds the hardware: cartridge, GBA
 * slot, SPI firmware, wifi and RTC. It boots with real BIOS dumps when both are supplied, and
 * otherwise with generated stub BIOSes. Each frame it maps input into key registers, touch ADC
 * values and keypad interrupts, runs the machine and moves its sound samples into the caller's
 * buffer. The two engine pictures are converted into top and bottom frames only when asked for,
 * through `unpresented_`. `reset` rebuilds the hardware but keeps the cartridge, SPI, RTC and
 * slot, and brings both clocks up to date.
 */
#include "emu_nds/nds.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "emu_nds/bios.hpp"
#include "emu_nds/debug.hpp"
#include "emu_nds/machine.hpp"

namespace emu_nds {

using emu_core::FileKind;
using emu_core::LoadError;
using emu_core::System;

namespace {

// Copies four bytes at `at` into a word in host byte order. The caller must keep `at + 4` within
// the span; `create` checks the 0x200-byte minimum before any call.
uint32_t header_word(std::span<const uint8_t> rom, size_t at) {
    uint32_t v;
    std::memcpy(&v, rom.data() + at, 4);
    return v;
}

// Wifi is created from at most the first 512 bytes of the firmware image.
wifi::Wifi wifi_from(const spi::Spi& bus) {
    const auto& fw = bus.firmware.data;
    return wifi::Wifi::create(std::span<const uint8_t>(fw.data(), std::min<size_t>(fw.size(), 512)));
}

// Clamps instead of wrapping: for example, a = UINT64_MAX - 1 and b = 5 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

namespace touch {

namespace {
// Interpolates linearly between the calibration points (p1, adc1) and (p2, adc2) and rounds half
// up: it computes floor((2n + |d|) / 2|d|), with the sign of d folded into n, and corrects
// truncated division to floor for negative numerators. Equal points would divide by zero, so they
// return adc1. Worked example: pixel 128, points 33 and 225, ADC 704 and 3392 gives n = 95 * 2688
// and d = 192, so q = 1330 and the result is 2034. Results below zero become 0.
int64_t axis(int64_t pixel, int64_t p1, int64_t p2, int64_t adc1, int64_t adc2) {
    if (p2 == p1) return adc1;
    int64_t n = (pixel - p1) * (adc2 - adc1);
    int64_t d = static_cast<int32_t>(p2 - p1);
    int64_t np = d > 0 ? n : -n;
    int64_t ad = d > 0 ? d : -d;
    int64_t num = 2 * np + ad, den = 2 * ad;
    int64_t q = num / den - ((num % den != 0) && (num < 0) ? 1 : 0);
    return std::max<int64_t>(adc1 + q, 0);
}
// Reads a little-endian 16-bit field from the user settings.
uint16_t u16(std::span<const uint8_t, 0x70> u, size_t at) { return static_cast<uint16_t>(u[at] | u[at + 1] << 8); }
}  // namespace

// Clamps the screen point to 255 x 191 and adds one before interpolating. The X axis uses the
// pixel bytes at 0x5C/0x62 and the ADC words at 0x58/0x5E; the Y axis uses 0x5D/0x63 and
// 0x5A/0x60. The ADC words are masked to 12 bits, and both results are capped at 0xFFF.
std::pair<uint16_t, uint16_t> adc_position(std::span<const uint8_t, 0x70> u, uint32_t x, uint32_t y) {
    int64_t px = int64_t{std::min<uint32_t>(x, 255)} + 1;
    int64_t py = int64_t{std::min<uint32_t>(y, 191)} + 1;
    int64_t ax = axis(px, u[0x5C], u[0x62], u16(u, 0x58) & 0xFFF, u16(u, 0x5E) & 0xFFF);
    int64_t ay = axis(py, u[0x5D], u[0x63], u16(u, 0x5A) & 0xFFF, u16(u, 0x60) & 0xFFF);
    return {static_cast<uint16_t>(std::min<int64_t>(ax, 0xFFF)), static_cast<uint16_t>(std::min<int64_t>(ay, 0xFFF))};
}

}  // namespace touch

// Validation happens before any allocation, so a rejected load builds nothing.
emu_core::Result<std::unique_ptr<Nds>, LoadError> Nds::create(const emu_core::Media& media) {
    std::span<const uint8_t> rom = media.rom;
    if (rom.size() < 0x200) return emu_core::err(LoadError::invalid_rom(System::Nds, "shorter than the 0x200-byte header"));
    // For each header entry at 0x20 and 0x30, the word at the entry is a start offset and the word
    // 0x0C bytes later is a length. The sum is taken in 64 bits, so a huge pair cannot wrap around
    // and pass the check.
    for (size_t at : {size_t{0x20}, size_t{0x30}}) {
        uint64_t end = uint64_t{header_word(rom, at)} + header_word(rom, at + 0x0C);
        if (end > rom.size())
            return emu_core::err(LoadError::invalid_rom(System::Nds, "a program in the header lies outside the ROM"));
    }
    // When no firmware is given, `Spi` generates an image. A supplied one must hold at least 512
    // bytes, the part `wifi_from` reads.
    std::optional<std::span<const uint8_t>> firmware = media.file(FileKind::NdsFirmware);
    if (firmware && firmware->size() < 512)
        return emu_core::err(
            LoadError::invalid_rom(System::Nds, "the firmware dump is shorter than its header and wifi settings"));

    std::unique_ptr<Nds> nds(new Nds());
    auto dump9 = media.file(FileKind::NdsArm9Bios), dump7 = media.file(FileKind::NdsArm7Bios);
    // Dumps are used only when both are present and each has its exact size. Otherwise `dumps`
    // stays empty and the machine boots in HLE mode.
    if (dump9 && dump7 && dump9->size() == hardware::ARM9_BIOS_SIZE && dump7->size() == hardware::ARM7_BIOS_SIZE)
        nds->bios_.dumps = std::pair{std::vector<uint8_t>(dump9->begin(), dump9->end()),
                                     std::vector<uint8_t>(dump7->begin(), dump7->end())};

    gba_slot::GbaSlot slot;
    if (media.second_rom)
        slot.cartridge = emu_gba_cart::cartridge::Cartridge::create(
            std::vector<uint8_t>(media.second_rom->begin(), media.second_rom->end()), media.second_save, media.clock);
    // The stub BIOSes are always built. When a GBA cartridge is in the slot, its logo is copied
    // into the ARM9 stub at offset 0x20.
    nds->bios_.hle = {bios::stub_arm9(), bios::stub_arm7()};
    if (slot.present()) {
        std::vector<uint8_t> logo = slot.logo();
        std::copy(logo.begin(), logo.end(), nds->bios_.hle.first.begin() + 0x20);
    }

    // `session` supplies the two BIOS images this boot runs from.
    auto [bios9, bios7] = nds->bios_.session();
    hardware::Hardware hw(std::move(bios9), std::move(bios7));
    hw.cart = cart::Cart::create(std::vector<uint8_t>(rom.begin(), rom.end()), media.save);
    hw.gba_slot = std::move(slot);
    hw.spi = spi::Spi(firmware);
    hw.wifi = wifi_from(hw.spi);
    hw.rtc = rtc::Rtc(media.clock);
    bool hle = !nds->bios_.dumps.has_value();
    nds->machine_ = std::make_unique<machine::Machine>(machine::Machine::boot(std::move(hw), hle));
    // Two native-size frames are placed here until the first presentation resizes them to the
    // render scale.
    nds->screens_.assign(2, emu_core::video::Frame(hardware::SCREEN_W, hardware::SCREEN_H));
    return nds;
}

Nds::~Nds() = default;

emu_core::core::CoreInfo Nds::info() const {
    emu_core::core::CoreInfo i;
    i.touch_screen = 1;
    i.screens = {{hardware::SCREEN_W, hardware::SCREEN_H}, {hardware::SCREEN_W, hardware::SCREEN_H}};
    i.players = 1;
    i.clock_hz = static_cast<uint32_t>(hardware::CLOCK_HZ);
    i.cycles_per_frame = static_cast<uint32_t>(hardware::FRAME_CYCLES);
    i.sample_rate = 32'728;
    i.state_version = 7;
    i.system = System::Nds;
    return i;
}

// KEYINPUT is active-low: the low ten button bits are inverted, so pressing only bit 0 gives
// 0x3FE. In the extended register 0x7F means all released; X clears bit 0, Y clears bit 1 and a
// touch clears bit 6.
void Nds::set_input(const emu_core::input::PlayerInput& input) {
    hardware::Hardware& hw = machine_->hw;
    hw.keyinput = static_cast<uint16_t>((input.buttons.bits & 0x3FF) ^ 0x3FF);
    uint16_t ext = 0x7F;
    if (input.buttons.held(emu_core::input::Button::X)) ext &= ~1;
    if (input.buttons.held(emu_core::input::Button::Y)) ext &= ~2;
    if (input.touch) ext &= ~0x40;
    hw.extkeyin = ext;
    // The calibration is read again from the firmware on every call, so firmware writes take
    // effect on the next input.
    std::array<uint8_t, 0x70> user = spi::firmware::user_settings(hw.spi.firmware.data);
    if (input.touch)
        hw.spi.touch_position = touch::adc_position(user, input.touch->x, input.touch->y);
    else
        hw.spi.touch_position.reset();
    hw.spi.mic_loudness = input.loudness;
    uint32_t pressed = input.buttons.bits & 0x3FF;
    // For each side, KEYCNT bit 14 enables the interrupt. Bit 15 selects AND mode, where every
    // selected key must be held, over OR mode, where any one is enough. For example, k = 0xC003
    // fires only when buttons 0 and 1 are both pressed.
    for (int s = 0; s < 2; ++s) {
        uint16_t k = hw.side(s).keycnt;
        if (!(k & 0x4000)) continue;
        bool hit = (k & 0x8000) ? (pressed & k & 0x3FF) == (k & 0x3FF) : (pressed & k & 0x3FF) != 0;
        if (hit) hw.raise(s, hardware::irq::KEYPAD);
    }
}

// Only the first player's input is used; with no inputs a default input (nothing pressed) is
// applied.
void Nds::run_frame(std::span<const emu_core::input::PlayerInput> inputs, emu_core::core::Samples& audio) {
    set_input(inputs.empty() ? emu_core::input::PlayerInput{} : inputs[0]);
    // While the power manager reports power off, nothing is emulated and no audio is produced.
    // Both screens are filled with opaque black and marked as presented.
    if (machine_->hw.spi.powered_off()) {
        for (auto& f : screens_) std::fill(f.pixels.begin(), f.pixels.end(), 0xFF000000u);
        unpresented_ = false;
        return;
    }
    machine_->run_frame();
    machine_->hw.wifi.outgoing.clear();  // nobody to hear a console running alone
    auto& samples = machine_->hw.sound.samples;
    audio.reserve(audio.size() + samples.size());
    // Each packed sample holds the first channel in its low 16 bits and the second in its high 16
    // bits.
    for (uint32_t s : samples)
        audio.push_back({static_cast<int16_t>(s & 0xFFFF), static_cast<int16_t>(s >> 16)});
    samples.clear();
    // POWCNT1 bit 15 decides which engine goes to the top screen. Pixels are converted later, on
    // demand, by `settle_screens` or `screens_into`.
    a_on_top_ = machine_->hw.powcnt1 & 0x8000;
    unpresented_ = true;
}

// Can update the mutable cache first, so a const caller still sees the latest frame.
std::vector<emu_core::video::Frame> Nds::screens() const {
    settle_screens();
    return screens_;
}

// When a frame is pending it is drawn straight into `out`, without touching the cache, so
// `unpresented_` stays set for later callers.
void Nds::screens_into(std::vector<emu_core::video::Frame>& out) {
    if (unpresented_)
        present_into(out);
    else
        emu_core::video::copy_frames(screens_, out);
}

void Nds::settle_screens() const {
    if (!unpresented_) return;
    present_into(screens_);
    unpresented_ = false;
}

void Nds::present() {
    a_on_top_ = machine_->hw.powcnt1 & 0x8000;
    present_into(screens_);
    unpresented_ = false;
}

// Frames are resized to two and reallocated only when their size differs from the current scale.
// Engine 0 goes to frame 0 when `a_on_top_` is set and to frame 1 otherwise; engine 1 takes the
// other frame. At scale 1 the native pixels are copied as they are.
void Nds::present_into(std::vector<emu_core::video::Frame>& frames) const {
    const hardware::Hardware& hw = machine_->hw;
    const auto fw = static_cast<uint16_t>(hardware::SCREEN_W * render_scale_);
    const auto fh = static_cast<uint16_t>(hardware::SCREEN_H * render_scale_);
    frames.resize(2);
    for (auto& f : frames)
        if (f.width != fw || f.height != fh || f.pixels.size() != size_t{fw} * fh) f = emu_core::video::Frame(fw, fh);
    for (int engine = 0; engine < 2; ++engine) {
        emu_core::video::Frame& out = frames[(engine == 0) == a_on_top_ ? 0 : 1];
        const std::vector<uint32_t>& picture = hw.screens[engine];
        uint32_t s = render_scale_;
        if (s < 2) {
            std::copy(picture.begin(), picture.end(), out.pixels.begin());
            continue;
        }
        // Engine A's recomposed picture; otherwise each native pixel becomes an s x s block.
        if (engine == 0 && hw.scaled.scale == static_cast<int>(s))
            hw.scaled.copy_a(out.pixels);
        else
            display::enlarge(picture, static_cast<int>(s), out.pixels);
    }
}

// Clamps the scale to 1..8, so 0 becomes 1 and 12 becomes 8. The frames are then reallocated and
// drawn at once, so `screens` matches the new size straight away.
void Nds::set_render_scale(uint32_t scale) {
    render_scale_ = std::clamp<uint32_t>(scale, 1, 8);
    apply_render_scale();
    auto w = static_cast<uint16_t>(hardware::SCREEN_W * render_scale_);
    auto h = static_cast<uint16_t>(hardware::SCREEN_H * render_scale_);
    screens_.assign(2, emu_core::video::Frame(w, h));
    present();
}

// Sets the 3D renderer's scale and rebuilds the enlarged engine A buffer only when its scale
// differs.
void Nds::apply_render_scale() {
    hardware::Hardware& hw = machine_->hw;
    const int s = static_cast<int>(render_scale_);
    hw.gpu3d.renderer().set_scale(s);
    if (hw.scaled.scale != s) hw.scaled = display::ScaledScreens::enlarged(s, hw.screens[0]);
}

// Settles first, so the cached screens keep the last picture of the machine being replaced.
void Nds::reset() {
    settle_screens();
    hardware::Hardware& old = machine_->hw;
    uint64_t t = machine_->now();
    auto [bios9, bios7] = bios_.session();
    hardware::Hardware hw(std::move(bios9), std::move(bios7));
    // Cartridge, firmware, RTC and GBA slot move across, so saves, settings and time survive the
    // reset. Wifi is rebuilt from the firmware.
    hw.cart = std::move(old.cart);
    hw.spi = std::move(old.spi);
    hw.rtc = std::move(old.rtc);
    hw.gba_slot = std::move(old.gba_slot);
    hw.wifi = wifi_from(hw.spi);
    // The clocks catch up with the time the old machine ran.
    hw.rtc.advance(t > hw.rtc.last ? t - hw.rtc.last : 0);
    // `last` is rebased to zero so the next RTC write measures elapsed time from zero.
    hw.rtc.last = 0;
    if (hw.gba_slot.cartridge && hw.gba_slot.cartridge->rtc) {
        auto& c = *hw.gba_slot.cartridge->rtc;
        // The GBA cartridge RTC counts seconds in 24-bit fixed point: now24 = t * 2^24 / CLOCK_HZ,
        // with 128-bit math so the shift cannot overflow. For example, t = 1.5 * CLOCK_HZ from
        // synced_at 0 gives 0x1800000, so one whole second is added and 0x800000 stays as the
        // fraction. Seconds saturate at the int64 maximum.
        uint64_t now24 = static_cast<uint64_t>((static_cast<unsigned __int128>(t) << 24) / hardware::CLOCK_HZ);
        c.cycle_fraction = saturating_add(c.cycle_fraction, now24 > c.synced_at ? now24 - c.synced_at : 0);
        uint64_t whole = c.cycle_fraction >> 24;
        c.seconds = whole > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - c.seconds)
                        ? std::numeric_limits<int64_t>::max()
                        : c.seconds + static_cast<int64_t>(whole);
        c.cycle_fraction &= 0xFFFFFF;
        c.synced_at = 0;
    }
    // The new machine boots in the same BIOS mode as before. The render scale is applied again
    // because the renderer and scaled buffer belong to the new hardware.
    machine_ = std::make_unique<machine::Machine>(machine::Machine::boot(std::move(hw), !bios_.dumps.has_value()));
    apply_render_scale();
}

// Index 0 is the DS cartridge, and index 1 is the GBA slot when it reports a backup. Each
// generation is offset by `generation_shift_`, and any other index gives nullopt.
std::optional<uint64_t> Nds::backup_generation(uint32_t index) const {
    if (index == 0) return machine_->hw.cart.generation + generation_shift_[0];
    if (index == 1) {
        std::optional<uint64_t> g = machine_->hw.gba_slot.backup_generation();
        if (g) return *g + generation_shift_[1];
    }
    return std::nullopt;
}

// Appends to `out` without clearing it; unknown indices append nothing.
void Nds::save_backup(uint32_t index, std::vector<uint8_t>& out) const {
    if (index == 0) {
        auto bytes = machine_->hw.cart.backup.bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else if (index == 1) {
        machine_->hw.gba_slot.save_backup(out);
    }
}

// Main RAM addresses 0x02xxxxxx are masked to 0x3FFFFF, so the region mirrors. The ARM7 timers
// take four bytes each: bit 1 of the address selects the control half over the live counter, and
// bit 0 selects the byte. For example, 0x04000106 is the low byte of timer 1's control.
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
    // Only main RAM is writable through this path.
    if (player != 0 || (address >> 24) != 0x02) return false;
    machine_->hw.main_ram[address & 0x3FFFFF] = value;
    return true;
}

// Accepts only addresses below 0x04002000. The offset is masked to an even value within 0x1FFE and
// written to side 0 with a full mask.
bool Nds::poke_io_16(uint32_t player, uint32_t address, uint16_t value) {
    if (player != 0 || (address >> 24) != 0x04 || address >= 0x04002000) return false;
    machine_->hw.write_half(0, address & 0x1FFE, value, 0xFFFF);
    return true;
}

std::optional<std::span<const uint8_t>> Nds::memory(uint32_t selector) const {
    if (selector != 0) return std::nullopt;
    return std::span<const uint8_t>(machine_->hw.main_ram);
}

}  // namespace emu_nds
