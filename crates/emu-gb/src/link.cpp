/*
 * Runs two Game Boy consoles side by side and carries serial bytes between them. run advances both
 * consoles in slices of kSlice dots until console 0 has run one frame of kFrameDots dots. After
 * each slice it calls exchange, so a byte one console has shifted out reaches the other before
 * either gets far ahead. When a debugger stop cuts a slice short, stop_pending_, resume_console_,
 * slice_end_ and frame_end_ keep the position, and the next call finishes that same frame instead
 * of starting a new one.
 */
#include "emu_gb/link.hpp"

#include <algorithm>

#include "machine.hpp"

namespace emu_gb::link {

using emu_core::LoadError;
using emu_core::StateError;
using emu_core::debug::RunResult;

namespace {

// Dots each console runs between exchanges; a smaller value keeps the two clocks closer together
// but calls exchange more often.
constexpr uint64_t kSlice = 32;
// One frame as 154 lines of 456 dots each: 154 × 456 = 70,224.
constexpr uint64_t kFrameDots = 70'224;

}  // namespace

Linked::~Linked() = default;

// Fails unless exactly two media are given. A console's load error is returned as it stands, and
// the partly built Linked is dropped with it.
emu_core::Result<std::unique_ptr<Linked>, LoadError> Linked::create(std::span<const emu_core::Media> media) {
    if (media.size() != 2) return emu_core::err(LoadError::unsupported("a link cable joins exactly two games"));
    std::unique_ptr<Linked> l(new Linked());
    for (size_t i = 0; i < 2; ++i) {
        auto gb = Gb::create(media[i]);
        if (!gb) return emu_core::err(gb.error());
        l->consoles_[i] = std::move(gb.value());
    }
    return l;
}

// Takes console 0's info and widens it to two players, each with its own 160×144 screen.
emu_core::CoreInfo Linked::info() const {
    emu_core::CoreInfo i = consoles_[0]->info();
    i.players = 2;
    i.screens = {{160, 144}, {160, 144}};
    return i;
}

// Handles both directions in turn, and acts only when a console has a byte waiting in out_byte.
// Both buses are woken whenever a byte moves.
void Linked::exchange() {
    for (int from = 0; from < 2; ++from) {
        auto& a = consoles_[from]->machine().bus.serial;
        auto& b = consoles_[1 - from]->machine().bus.serial;
        if (!a.out_byte) continue;
        uint8_t byte = *a.out_byte;
        a.out_byte.reset();
        consoles_[0]->machine().bus.wake();
        consoles_[1]->machine().bus.wake();
        // The receiver takes the byte only when its SC has bit 7 set and bit 0 clear and it is not
        // already counting; it then sends its own SB back to the sender.
        if ((b.sc & 0x81) == 0x80 && b.countdown == 0) {
            b.incoming = byte;
            // A countdown of 0 is how the check above spots an idle port, so the receiver starts
            // from at least 1.
            b.countdown = std::max<uint16_t>(a.countdown, 1);
            a.incoming = b.sb;
        } else {
            // No partner is ready to receive, so the sender reads back 0xFF.
            a.incoming = 0xFF;
        }
    }
}

RunResult Linked::run(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                      const emu_core::debug::Stops* stops) {
    // Only the low 8 bits of each player's buttons reach the console; a player with no input entry
    // is latched as holding nothing.
    for (uint32_t i = 0; i < 2; ++i)
        consoles_[i]->latch_input(i < inputs.size() ? static_cast<uint8_t>(inputs[i].buttons.bits & 0xFF) : 0);
    // A fresh call sets the frame end and the first slice end from console 0's clock. A call that
    // resumes after a stop keeps the saved values.
    if (!stop_pending_) {
        frame_end_ = consoles_[0]->cycles() + kFrameDots;
        slice_end_ = consoles_[0]->cycles() + kSlice;
        resume_console_ = 0;
    }
    stop_pending_ = false;
    for (;;) {
        // Starting at resume_console_ keeps console 0 from running a slice again when it had
        // already finished that slice before console 1 stopped.
        for (int c = resume_console_; c < 2; ++c) {
            Gb& gb = *consoles_[c];
            if (!stops) {
                gb.run_to(slice_end_);
                continue;
            }
            while (gb.cycles() < slice_end_) {
                StepOutcome o = gb.step_checked(static_cast<size_t>(c), *stops);
                // The stop returns before exchange runs, so the interrupted slice is completed,
                // and its bytes exchanged, by the next call.
                if (o.stop) {
                    stop_pending_ = true;
                    resume_console_ = c;
                    return {o.stop, false};
                }
            }
        }
        resume_console_ = 0;
        exchange();
        // Only console 0's clock decides when the frame ends; console 1 just follows each slice
        // end.
        if (consoles_[0]->cycles() >= frame_end_) break;
        // The last slice is cut short at frame_end_. For example, 20 dots before the end, the next
        // slice end is frame_end_ rather than 32 dots ahead.
        slice_end_ = std::min(frame_end_, consoles_[0]->cycles() + kSlice);
    }
    for (int c = 0; c < 2; ++c) frames_[c] = consoles_[c]->screens()[0];
    emu_core::core::Samples a, b;
    consoles_[0]->drain_samples(a);
    consoles_[1]->drain_samples(b);
    emu_core::pair::mix(a, b, false, audio);
    return {std::nullopt, true};
}

void Linked::run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) {
    run(inputs, audio, nullptr);
}

RunResult Linked::run_pair_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                 const emu_core::debug::Stops& stops) {
    return run(inputs, audio, &stops);
}

// Clearing stop_pending_ makes the next run begin a new frame instead of resuming the old one.
void Linked::reset() {
    stop_pending_ = false;
    consoles_[0]->reset();
    consoles_[1]->reset();
}

void Linked::save_state(std::vector<uint8_t>& out) const {
    consoles_[0]->save_state(out);
    consoles_[1]->save_state(out);
}

// Both records are decoded and checked before either console is touched. The state is refused if a
// record is bad, if bytes are left over, if check_state objects, or if the two clocks differ by
// more than 0x1000000 cycles. A refusal leaves both consoles as they were.
emu_core::Result<void, StateError> Linked::load_state(std::span<const uint8_t> payload) {
    emu_core::payload::Reader r(payload);
    auto first = Machine::load(r);
    auto second = first ? Machine::load(r) : nullptr;
    if (!first || !second || !r.finish()) return emu_core::err(StateError::malformed("not a linked Game Boy state"));
    if (auto refusal = consoles_[0]->check_state(*first)) return emu_core::err(StateError::malformed(*refusal));
    if (auto refusal = consoles_[1]->check_state(*second)) return emu_core::err(StateError::malformed(*refusal));
    uint64_t c0 = first->bus.cycles, c1 = second->bus.cycles;
    if ((c0 > c1 ? c0 - c1 : c1 - c0) > 0x1000000)
        return emu_core::err(StateError::malformed("the linked state's two consoles are not at the same time"));
    consoles_[0]->install(std::move(first));
    consoles_[1]->install(std::move(second));
    stop_pending_ = false;
    // The loaded screens are copied at once, so they can be shown before any frame runs.
    for (int c = 0; c < 2; ++c) frames_[c] = consoles_[c]->screens()[0];
    return emu_core::ok;
}

std::optional<uint64_t> Linked::backup_generation(uint32_t player) const {
    // Any player number above 1 gives nullopt here; the other per-player calls below do nothing or
    // return false for such a number.
    if (player > 1) return std::nullopt;
    return consoles_[player]->backup_generation(0);
}

void Linked::save_backup(uint32_t player, std::vector<uint8_t>& out) const {
    if (player <= 1) consoles_[player]->save_backup(0, out);
}

std::optional<uint8_t> Linked::peek(uint32_t player, uint32_t address) const {
    if (player > 1) return std::nullopt;
    return consoles_[player]->peek(0, address);
}

bool Linked::poke(uint32_t player, uint32_t address, uint8_t value) {
    return player <= 1 && consoles_[player]->poke(0, address, value);
}

bool Linked::poke_bank(uint32_t player, uint8_t bank, uint32_t address, uint8_t value) {
    return player <= 1 && consoles_[player]->poke_bank(0, bank, address, value);
}

void Linked::set_rom_patches(uint32_t player, std::vector<emu_core::RomPatch> patches) {
    if (player <= 1) consoles_[player]->set_rom_patches(0, std::move(patches));
}

// Memory always comes from console 0, whatever the selector.
std::optional<std::span<const uint8_t>> Linked::memory(uint32_t selector) const { return consoles_[0]->memory(selector); }

emu_core::debug::Debugger* Linked::debugger() {
    // The pair debugger is built on first request and then kept for the rest of the object's life.
    if (!debugger_) debugger_ = std::make_unique<emu_core::pair::PairDebugger>(*this);
    return debugger_.get();
}

}  // namespace emu_gb::link
