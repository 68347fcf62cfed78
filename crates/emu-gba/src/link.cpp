// Two consoles on a link cable.

#include "emu_gba/link.hpp"

#include "machine.hpp"

namespace emu_gba::link {

using emu_core::LoadError;
using emu_core::StateError;
namespace dbg = emu_core::debug;

// Builds each console from its own media and returns the first load error. The cable needs exactly
// two media; link_fields then tells each serial unit its place.
emu_core::Result<std::unique_ptr<Linked>, LoadError> Linked::create(std::span<const emu_core::Media> media) {
    if (media.size() != 2) return emu_core::err(LoadError::unsupported("a link cable joins exactly two games"));
    std::unique_ptr<Linked> l(new Linked());
    for (int i = 0; i < 2; ++i) {
        auto g = Gba::create(media[i]);
        if (!g) return emu_core::err(g.error());
        l->consoles_[i] = std::move(*g);
    }
    l->link_fields();
    return l;
}

// Gives each serial unit its index (0 or 1) and the cable's console count. reset calls this again
// after resetting both consoles.
void Linked::link_fields() {
    for (int i = 0; i < 2; ++i) {
        auto& s = consoles_[i]->machine().bus.serial;
        s.link_index = static_cast<uint8_t>(i);
        s.link_consoles = 2;
    }
}

// Starts from console 0's info and reports two 240×160 screens and two players.
emu_core::CoreInfo Linked::info() const {
    emu_core::CoreInfo i = consoles_[0]->info();
    i.screens = {{240, 160}, {240, 160}};
    i.players = 2;
    return i;
}

namespace {
// Multiplayer here means RCNT bit 15 is clear and SIOCNT bits 12–13 equal 2.
bool in_multiplayer(const bus::Serial& s) { return !(s.rcnt & 0x8000) && ((s.siocnt >> 12) & 3) == 2; }
}  // namespace

// Takes the sender's pending transfer and clears it, so each transfer is delivered once, then
// fills in what each side receives.
void Linked::deliver(int from) {
    bus::Bus& sender = consoles_[from]->machine().bus;
    bus::Bus& partner = consoles_[from ^ 1]->machine().bus;
    auto pending = sender.serial.sio_pending;
    if (!pending) return;
    sender.serial.sio_pending.reset();
    bus::Serial& ps = partner.serial;
    if (pending->multiplayer) {
        // If the partner has RCNT bit 15 set, the sender sees its own word and 0xFFFF in the other
        // slots, and the partner is left untouched.
        if (ps.rcnt & 0x8000) {
            sender.serial.sio_incoming = {pending->send, 0xFFFF, 0xFFFF, 0xFFFF};
            return;
        }
        bool multi = ((ps.siocnt >> 12) & 3) == 2;
        // A partner outside multiplayer mode contributes 0xFFFF.
        uint16_t word = multi ? ps.send : 0xFFFF;
        std::array<uint16_t, 4> values{pending->send, word, 0xFFFF, 0xFFFF};
        sender.serial.sio_incoming = values;
        // The partner joins only while its SIOCNT bit 7 is clear. Setting that bit here makes a
        // later delivery skip it instead of starting a second transfer.
        if (multi && !(ps.siocnt & 0x80)) {
            ps.siocnt |= 0x80;
            ps.sio_incoming = values;
            partner.schedule_serial_done(pending->cycles);
        }
        return;
    }
    uint32_t mode = (ps.siocnt >> 12) & 3;
    uint32_t length = mode == 1 ? 32 : 8;
    // A normal-mode transfer reaches the partner only if its RCNT bit 15 is clear, its mode is 0
    // (8-bit) or 1 (32-bit), bit 7 is set, bit 0 is clear and its width matches the sender's.
    // Otherwise neither side receives anything.
    if ((ps.rcnt & 0x8000) || mode > 1 || !(ps.siocnt & 0x80) || (ps.siocnt & 1) || length != pending->bits) return;
    ps.sio_incoming = {static_cast<uint16_t>(pending->data), static_cast<uint16_t>(pending->data >> 16), 0xFFFF,
                       0xFFFF};
    // The partner answers with multi[0] in the low half and multi[1] in the high half (for example
    // {0x1234, 0xABCD} gives 0xABCD1234), or with the low byte of send in 8-bit mode.
    uint32_t back = mode == 1 ? (ps.multi[0] | (uint32_t{ps.multi[1]} << 16)) : (ps.send & 0xFF);
    sender.serial.sio_incoming = {static_cast<uint16_t>(back), static_cast<uint16_t>(back >> 16), 0xFFFF, 0xFFFF};
    // The partner's completion is timed from the sender's cycle stamp.
    partner.schedule_serial_done(pending->cycles);
}

// all_ready is true only while both units are in multiplayer mode. Console 0's pending transfer is
// delivered before console 1's.
void Linked::exchange() {
    const auto& s0 = consoles_[0]->machine().bus.serial;
    const auto& s1 = consoles_[1]->machine().bus.serial;
    bool ready = in_multiplayer(s0) && in_multiplayer(s1);
    consoles_[0]->machine().bus.serial.all_ready = ready;
    consoles_[1]->machine().bus.serial.all_ready = ready;
    deliver(0);
    deliver(1);
}

// Runs both consoles in slices of SLICE cycles measured on console 0's clock; each console in turn
// catches up to the slice end. Exchanges happen after any step that leaves a transfer pending and
// at every slice end. On a debug stop the frame and slice ends are saved, so the next call resumes
// the same frame.
dbg::RunResult Linked::run(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                           const dbg::Stops* stops) {
    consoles_[0]->set_keys(inputs.size() >= 1 ? &inputs[0] : nullptr);
    consoles_[1]->set_keys(inputs.size() >= 2 ? &inputs[1] : nullptr);
    Gba& a = *consoles_[0];
    Gba& b = *consoles_[1];
    uint64_t frame_end, slice_end;
    if (stop_pending_) {
        frame_end = frame_end_;
        slice_end = slice_end_;
    } else {
        // The frame's end is measured on console 0's clock only.
        frame_end = a.cycles() + Gba::CYCLES_PER_FRAME;
        slice_end = std::min(frame_end, a.cycles() + SLICE);
    }
    stop_pending_ = false;
    auto step = [&](int i) -> std::optional<dbg::DebugStop> {
        Gba& g = *consoles_[i];
        std::optional<dbg::DebugStop> stop;
        if (stops) stop = g.step_checked(static_cast<size_t>(i), *stops);
        else g.step();
        if (g.machine().bus.serial.sio_pending) exchange();
        return stop;
    };
    for (;;) {
        for (int i = 0; i < 2; ++i) {
            Gba& g = i == 0 ? a : b;
            // Console 1 also runs until its own clock reaches slice_end, so both are at or past
            // the boundary before the slice-end exchange.
            while (g.cycles() < slice_end) {
                if (auto stop = step(i)) {
                    stop_pending_ = true;
                    frame_end_ = frame_end;
                    slice_end_ = slice_end;
                    return {stop, false};
                }
            }
        }
        exchange();
        if (a.cycles() >= frame_end) break;
        slice_end = std::min(frame_end, a.cycles() + SLICE);
    }
    // Screens and audio are produced only when a frame completes. A stopped run returns early and
    // leaves audio unwritten.
    for (int i = 0; i < 2; ++i) screens_[i] = consoles_[i]->frame();
    emu_core::core::Samples sa, sb;
    a.machine().bus.apu.drain_samples(sa);
    b.machine().bus.apu.drain_samples(sb);
    emu_core::pair::mix(sa, sb, false, audio);
    return {std::nullopt, true};
}

void Linked::run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) {
    run(inputs, audio, nullptr);
}

dbg::RunResult Linked::run_pair_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                      const dbg::Stops& stops) {
    return run(inputs, audio, &stops);
}

void Linked::reset() {
    stop_pending_ = false;
    consoles_[0]->reset();
    consoles_[1]->reset();
    link_fields();
}

// The two states are written back to back, console 0 first; load_state reads them in that order.
void Linked::save_state(std::vector<uint8_t>& out) const {
    consoles_[0]->save_state(out);
    consoles_[1]->save_state(out);
}

// Parses both machines into fresh objects. They are installed only if both parse, the payload is
// fully consumed, each bus passes fits() and the two clocks are close enough. Any failure leaves
// the running consoles unchanged.
emu_core::Result<void, StateError> Linked::load_state(std::span<const uint8_t> payload) {
    emu_core::payload::Reader in(payload);
    std::array<std::unique_ptr<Machine>, 2> m;
    for (auto& slot : m) {
        slot = std::make_unique<Machine>();
        auto cpu = Cpu::load(in);
        if (!cpu || in.failed()) return emu_core::err(StateError::malformed("not a linked Game Boy Advance state"));
        slot->cpu = std::move(*cpu);
        slot->bus = bus::Bus::load(in);
        if (in.failed()) return emu_core::err(StateError::malformed("not a linked Game Boy Advance state"));
    }
    if (!in.finish()) return emu_core::err(StateError::malformed("not a linked Game Boy Advance state"));
    for (auto& slot : m)
        if (auto e = slot->bus.fits()) return emu_core::err(StateError::malformed(*e));
    uint64_t c0 = m[0]->bus.cycles, c1 = m[1]->bus.cycles;
    // The two clocks may differ by at most 16777216 cycles, measured in either direction.
    if ((c0 > c1 ? c0 - c1 : c1 - c0) > 16777216)
        return emu_core::err(StateError::malformed("the linked state's two consoles are not at the same time"));
    for (int i = 0; i < 2; ++i) consoles_[i]->install(std::move(m[i]));
    stop_pending_ = false;
    for (int i = 0; i < 2; ++i) screens_[i] = consoles_[i]->frame();
    return emu_core::ok;
}

// Index 0 or 1 picks a console, and each console is asked for its own backup 0.
std::optional<uint64_t> Linked::backup_generation(uint32_t index) const {
    if (index > 1) return std::nullopt;
    return consoles_[index]->backup_generation(0);
}

void Linked::save_backup(uint32_t index, std::vector<uint8_t>& out) const {
    if (index <= 1) consoles_[index]->save_backup(0, out);
}

std::optional<uint8_t> Linked::peek(uint32_t player, uint32_t address) const {
    if (player > 1) return std::nullopt;
    return consoles_[player]->peek(0, address);
}

bool Linked::poke(uint32_t player, uint32_t address, uint8_t value) {
    if (player > 1) return false;
    return consoles_[player]->poke(0, address, value);
}

bool Linked::poke_io_16(uint32_t player, uint32_t address, uint16_t value) {
    if (player > 1) return false;
    return consoles_[player]->poke_io_16(0, address, value);
}

void Linked::set_rom_patches(uint32_t player, std::vector<emu_core::RomPatch> patches) {
    if (player <= 1) consoles_[player]->set_rom_patches(0, std::move(patches));
}

// Only console 0's memory is exposed; the selector is passed through.
std::optional<std::span<const uint8_t>> Linked::memory(uint32_t selector) const {
    return consoles_[0]->memory(selector);
}

}  // namespace emu_gba::link
