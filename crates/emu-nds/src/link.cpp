// Two DS consoles over local wireless.
#include "emu_nds/link.hpp"

#include <algorithm>

#include "emu_core/payload.hpp"
#include "emu_nds/debug.hpp"
#include "emu_nds/machine.hpp"

// The machine's state codec, decoding one machine at a time from a shared reader.
#if __has_include("emu_nds/state.hpp")
#include "emu_nds/state.hpp"
#define KIVREL_NDS_STATE 1
#else
#define KIVREL_NDS_STATE 0
#endif

namespace emu_nds::link {

using emu_core::LoadError;
using emu_core::StateError;
namespace dbg = emu_core::debug;

// When the second firmware image holds at least 512 bytes and its six bytes at 0x36 equal the
// first image's, this bumps the second image's byte 0x3B and rewrites its checksum at 0x2A–0x2B,
// little-endian, so the two consoles differ there. If the first image is shorter than 60 bytes, m0
// stays zeroed.
void distinct_mac(std::span<const uint8_t> first, std::vector<uint8_t>& second) {
    std::array<uint8_t, 6> m0{};
    if (first.size() >= 60) std::copy_n(first.begin() + 0x36, 6, m0.begin());
    if (second.size() < 512 || !std::equal(m0.begin(), m0.end(), second.begin() + 0x36)) return;
    second[0x3B] = static_cast<uint8_t>(second[0x3B] + 1);
    // The length is the little-endian half at 0x2C, capped at 468 so that 0x2C + 468 = 512 stays
    // inside the size checked above; a stored 0x0138 covers 312 bytes.
    size_t n = std::min<size_t>(second[0x2C] | second[0x2D] << 8, 468);
    uint16_t crc = spi::firmware::crc16(0, std::span<const uint8_t>(second.data() + 0x2C, n));
    second[0x2A] = static_cast<uint8_t>(crc);
    second[0x2B] = static_cast<uint8_t>(crc >> 8);
}

emu_core::Result<std::unique_ptr<Linked>, LoadError> Linked::create(std::span<const emu_core::Media> media) {
    // Both consoles must build, or the first error is returned and nothing is kept. The four
    // pictures are filled before the first run so that frames exist from the start.
    if (media.size() != 2) return emu_core::err(LoadError::unsupported("local wireless joins exactly two DSes"));
    std::unique_ptr<Linked> pair(new Linked());
    for (int i = 0; i < 2; ++i) {
        auto made = Nds::create(media[i]);
        if (!made) return emu_core::err(made.error());
        pair->consoles_[i] = std::move(made).value();
    }
    distinct_mac(pair->nds(0).machine().hw.spi.firmware.data, pair->nds(1).machine().hw.spi.firmware.data);
    pair->frames_.fill(emu_core::video::Frame(hardware::SCREEN_W, hardware::SCREEN_H));
    pair->present();
    return pair;
}

emu_core::CoreInfo Linked::info() const {
    emu_core::CoreInfo i = consoles_[0]->info();
    // Four screens: console 0's two and then console 1's, the order present fills frames_ in.
    i.screens.assign(4, {hardware::SCREEN_W, hardware::SCREEN_H});
    i.players = 2;
    return i;
}

bool Linked::switched_off(int index) const { return consoles_[index]->machine().hw.spi.powered_off(); }

uint64_t Linked::time_of(int index) const { return consoles_[index]->machine().now(); }

uint64_t Linked::step_length() const {
    for (const auto& c : consoles_) {
        const wifi::Wifi& w = c->machine().hw.wifi;
        // Any powered wireless unit with bit 0 of register 0x036 clear shortens the lockstep to
        // WIFI_STEP cycles, so transmissions cross between consoles within a short step; otherwise
        // a whole frame runs at once.
        if (w.powered && !(w.reg(0x036) & 1)) return WIFI_STEP;
    }
    return hardware::FRAME_CYCLES;
}

void Linked::present() {
    for (int c = 0; c < 2; ++c) {
        auto s = consoles_[c]->screens();
        for (int k = 0; k < 2 && k < static_cast<int>(s.size()); ++k) frames_[2 * c + k] = std::move(s[k]);
    }
}

void Linked::carry(int from) {
    hardware::Hardware& sender = consoles_[from]->machine().hw;
    if (sender.wifi.outgoing.empty()) return;
    std::vector<wifi::frame::Transmission> taken = std::move(sender.wifi.outgoing);
    // A moved-from vector is left valid but unspecified, so it is cleared explicitly before new
    // transmissions are queued.
    sender.wifi.outgoing.clear();
    int to = 1 - from;
    // Transmissions to a switched-off console, or to one whose wireless is unpowered, are dropped
    // rather than held.
    if (switched_off(to)) return;
    hardware::Hardware& receiver = consoles_[to]->machine().hw;
    for (auto& f : taken)
        if (receiver.wifi.powered) receiver.wifi.receive(std::move(f));
    receiver.sync_wifi();
}

dbg::RunResult Linked::run(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                           const dbg::Stops* stops) {
    for (int i = 0; i < 2; ++i)
        consoles_[i]->set_input(static_cast<size_t>(i) < inputs.size() ? inputs[i] : emu_core::PlayerInput{});
    std::array<bool, 2> finished{};
    // progress_ 2 starts a new frame. 1 or 0 means an earlier call returned at a stop mid-frame,
    // and target_, frame_start_ and which consoles had finished carry over from it.
    if (progress_ == 2) {
        // While console 0 is off its clock stands still; console 1's then bounds the frame.
        clock_console_ = switched_off(0) && !switched_off(1) ? 1 : 0;
        frame_start_ = target_ = time_of(clock_console_);
        finished = {switched_off(0), switched_off(1)};
    } else {
        finished = {progress_ == 1, finished1_};
    }
    progress_ = 2;

    std::optional<debug::Checks> checks[2];
    if (stops) {
        checks[0].emplace(0, *stops);
        checks[1].emplace(2, *stops);
    }
    // Runs console c up to the target; true when a stop hit.
    auto advance = [&](int c) {
        if (finished[c]) return false;
        machine::Machine& m = consoles_[c]->machine();
        while (m.now() < target_) {
            std::pair<bool, bool> r =
                checks[c] ? debug::run_checked_slice(m, *checks[c], target_) : std::pair{m.run_slice(target_), false};
            if (r.second) return true;
            // r.first ends this console's frame early. r.second is a stop hit, which returns
            // without marking the console finished, so the next call continues it.
            if (r.first) {
                finished[c] = true;
                return false;
            }
        }
        uint64_t t = m.now();
        // A console is done once its clock is a full FRAME_CYCLES past frame_start_; the first
        // test keeps a clock behind the start from wrapping the subtraction.
        if (t >= frame_start_ && t - frame_start_ >= hardware::FRAME_CYCLES) finished[c] = true;
        return false;
    };
    auto stopped = [&](int c) {
        // Saving which consoles had finished lets the next call resume this frame instead of
        // starting a new one.
        progress_ = finished[0] ? 1 : 0;
        finished1_ = finished[1];
        dbg::RunResult r;
        r.stop = checks[c]->stop;
        r.frame_finished = false;
        return r;
    };

    for (;;) {
        // The target moves only when both consoles have reached it or finished, by step_length but
        // never past frame_start_ + FRAME_CYCLES. Each round then runs console 0 and then console
        // 1 up to it, and carries each one's transmissions right after it runs, so the other
        // console receives them in the same round.
        if (finished[0] || time_of(0) >= target_) {
            if (finished[0] && finished[1]) break;
            if (finished[1] || time_of(1) >= target_)
                target_ = std::min(frame_start_ + hardware::FRAME_CYCLES, target_ + step_length());
        }
        if (advance(0)) return stopped(0);
        carry(0);
        if (advance(1)) return stopped(1);
        carry(1);
    }

    // The frame's end: pictures and the mixed sound of the consoles that are on.
    std::array<emu_core::core::Samples, 2> sound;
    for (int c = 0; c < 2; ++c) {
        // A switched-off console still gets its frame call so its screens go black, but its sound
        // is discarded.
        if (switched_off(c)) {
            emu_core::PlayerInput none;
            consoles_[c]->run_frame(std::span(&none, 1), sound[c]);  // shows black, runs nothing
            sound[c].clear();
            continue;
        }
        auto& samples = consoles_[c]->machine().hw.sound.samples;
        sound[c].reserve(samples.size());
        for (uint32_t s : samples)
            sound[c].push_back({static_cast<int16_t>(s & 0xFFFF), static_cast<int16_t>(s >> 16)});
        samples.clear();
        consoles_[c]->present();
    }
    present();
    emu_core::pair::mix(sound[0], sound[1], true, audio);
    dbg::RunResult r;
    r.frame_finished = true;
    return r;
}

void Linked::run_frame(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio) {
    run(inputs, audio, nullptr);
}

dbg::RunResult Linked::run_pair_until(std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& audio,
                                      const dbg::Stops& stops) {
    return run(inputs, audio, &stops);
}

void Linked::set_render_scale(uint32_t scale) {
    consoles_[0]->set_render_scale(scale);
    consoles_[1]->set_render_scale(scale);
    present();
}

void Linked::reset() {
    // Setting progress_ to 2 drops any half-finished frame, so the next run starts fresh from the
    // reset clocks.
    progress_ = 2;
    consoles_[0]->reset();
    consoles_[1]->reset();
}

// A linked state is console 0's machine payload followed by console 1's.
void Linked::save_state(std::vector<uint8_t>& out) const {
    // Each console appends its own payload in turn, so load_state must decode console 0 first.
    consoles_[0]->save_state(out);
    consoles_[1]->save_state(out);
}

emu_core::Result<void, std::string> Linked::try_save_state(std::vector<uint8_t>& out) {
    // Both payloads go into a scratch buffer first, so out stays unchanged if either console fails
    // to save.
    std::vector<uint8_t> both;
    for (const auto& c : consoles_)
        if (auto r = c->try_save_state(both); !r) return r;
    out.insert(out.end(), both.begin(), both.end());
    return emu_core::ok;
}

emu_core::Result<void, StateError> Linked::load_state(std::span<const uint8_t> payload) {
    const StateError not_linked = StateError::malformed("not a linked Nintendo DS state");
#if KIVREL_NDS_STATE
    // Both machines are decoded and checked before either replaces a running one.
    emu_core::payload::Reader in(payload);
    std::array<std::unique_ptr<machine::Machine>, 2> loaded;
    for (auto& m : loaded) {
        // A single reader is shared, so console 1 decodes from where console 0 ended, and the
        // reader must then finish cleanly.
        m = state::load(in);
        if (!m) return emu_core::err(not_linked);
    }
    if (!in.finish()) return emu_core::err(not_linked);
    for (int c = 0; c < 2; ++c) {
        Nds& running = *consoles_[c];
        // Each loaded machine is checked against its running console's GBA slot and BIOS setup.
        auto checked = Nds::check_state(*loaded[c], running.machine().hw.gba_slot.present(),
                                        running.bios().dumps.has_value());
        if (!checked) return checked;
    }
    uint64_t t0 = loaded[0]->now(), t1 = loaded[1]->now();
    // The difference is taken in whichever order keeps it from wrapping; consoles more than
    // MAX_STATE_SKEW cycles apart are refused.
    if ((t0 > t1 ? t0 - t1 : t1 - t0) > MAX_STATE_SKEW)
        return emu_core::err(StateError::malformed("the linked state's two consoles are not at the same time"));
    // Machines are installed only after every check has passed. progress_ is reset so that no
    // stale mid-frame position is resumed.
    for (int c = 0; c < 2; ++c) consoles_[c]->install(std::move(loaded[c]));
    progress_ = 2;
    present();
    return emu_core::ok;
#else
    (void)payload;
    return emu_core::err(not_linked);
#endif
}

// Index 0 or 1 picks a console, which exposes its own backup at its index 0.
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

std::optional<std::span<const uint8_t>> Linked::memory(uint32_t selector) const {
    // Only selector 0 is served, and it comes from console 0.
    if (selector != 0) return std::nullopt;
    return consoles_[0]->memory(0);
}

}  // namespace emu_nds::link
