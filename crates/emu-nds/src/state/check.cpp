// The machine-wide checks of a decoded state: everything the machine later uses as an index, a
// count or a time must be one it could have reached itself.
#include <algorithm>

#include "emu_nds/machine.hpp"
#include "emu_nds/state.hpp"

namespace emu_nds::state {

namespace {

// Checks a fully decoded machine against what it could reach itself before it runs. check walks
// these in turn: the BIOS calls waiting, video memory, the 3D polygon lists, the 2D scroll
// registers, sound, timers, DMA, the cartridge and chips, Wi-Fi, the scheduler and the session's
// slot and BIOS. It returns the message of the first that fails, or nothing when all pass. The
// helpers each give a plain verdict for one unit, and check turns that verdict into a message.
// Times are judged against the scheduler's current time, read once at the start, and any time at
// or above BIG (2^62) is refused.
constexpr uint64_t BIG = uint64_t{1} << 62;
constexpr uint64_t NEAR = 0x1000000;
constexpr uint64_t OVERDUE = 65536;
constexpr size_t MAX_EVENTS = 256;
constexpr uint32_t MAX_DMA_UNITS = 0x200000;
// A sound timer accumulator stays below its period plus one sample's 512.
constexpr uint32_t MAX_SOUND_TIMER = 0x10200;

// Saturating add: a sum that would pass UINT64_MAX stays at UINT64_MAX, so a time near the top
// cannot wrap to a small value and slip under a limit.
uint64_t sat_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

bool list_ok(const gpu3d::polygon::PolygonList& l) {
    using namespace gpu3d::polygon;
    // The charged count is held to MAX_VERTICES, while the stored vertices may number up to ten
    // per polygon slot, MAX_POLYGONS * 10.
    if (l.polygons.size() > MAX_POLYGONS || l.charged > MAX_VERTICES || l.vertices.size() > MAX_POLYGONS * 10)
        return false;
    for (const Polygon& p : l.polygons) {
        // Clipping leaves no polygon with fewer than three corners; the renderer walks them all.
        if (p.vertex_count < 3 || p.vertex_count > 10) return false;
        // Widened to 64 bits so first_vertex plus the count cannot wrap. For example, first_vertex
        // 5 with 4 corners needs 9 vertices, so a list of 8 is refused. Passing here keeps the
        // loop below inside the vertex list.
        if (uint64_t{p.first_vertex} + p.vertex_count > l.vertices.size()) return false;
        // The vertical bounds are derived from the corners; drawing and ordering rely on them.
        int32_t top = l.vertices[p.first_vertex].y, bottom = top;
        for (size_t i = p.first_vertex; i < size_t{p.first_vertex} + p.vertex_count; ++i) {
            top = std::min(top, l.vertices[i].y);
            bottom = std::max(bottom, l.vertices[i].y);
        }
        // The stored bounds must equal the smallest and largest y of the polygon's own corners
        // exactly; merely enclosing them is not enough.
        if (p.top != top || p.bottom != bottom) return false;
    }
    for (const ScreenVertex& v : l.vertices) {
        // Every vertex is checked, whether or not any polygon uses it. It must lie within ±1024 on
        // both axes, have a depth that fits 24 bits and have colour channels below 64.
        if (v.x < -1024 || v.x > 1024 || v.y < -1024 || v.y > 1024 || v.depth > 0xFFFFFF) return false;
        if (v.r >= 64 || v.g >= 64 || v.b >= 64) return false;
    }
    return true;
}

bool gpu3d_ok(const gpu3d::Gpu3d& g) {
    // Corners per primitive index. A primitive above 3 is refused by the first test before it can
    // index this table, so the order of the two tests matters.
    static constexpr uint8_t CORNERS[4] = {3, 4, 3, 4};
    const auto& geo = g.geometry;
    // A primitive in progress must hold fewer pending corners than it takes: with primitive 1
    // (four corners), a pending_count of 4 is refused.
    if (geo.primitive > 3 || geo.pending_count >= CORNERS[geo.primitive]) return false;
    // The matrix mode selects a matrix and the stack levels a stack entry.
    const auto& m = geo.matrices;
    if (m.mode > 3 || m.projection_pointer > 1 || m.texture_pointer > 1 || m.stack_pointer > 63) return false;
    // The list being built and the list being shown are held to the same limits.
    return list_ok(geo.back) && list_ok(g.front);
}

bool wifi_ok(const wifi::Wifi& w, uint64_t now) {
    // Wi-Fi times may run ahead of now by at most NEAR. The sum saturates, so a now near the top
    // still gives a usable limit.
    uint64_t limit = sat_add(now, NEAR);
    auto big = [](uint64_t v) { return v >= BIG; };
    auto frame_ok = [&](const wifi::frame::Transmission& f) {
        // A frame must be 12 to 16395 bytes long and have a time below BIG; the rx body check
        // below relies on that 12-byte minimum.
        return f.bytes.size() >= 12 && f.bytes.size() <= 16395 && !big(f.time);
    };
    if (w.advanced_to > limit) return false;
    if ((w.wake_at && big(*w.wake_at)) || big(w.random_time) || (w.scheduled_at && big(*w.scheduled_at))) return false;
    if (big(w.tsf.anchor) || big(w.command_count.anchor) || big(w.content_free.anchor)) return false;
    if (w.tsf.running) {
        // The running TSF is read at the latest allowed time. A reading more than 0x100000 past
        // next_tu is refused, while a reading at or before next_tu passes.
        uint64_t reading = w.tsf.reading(limit);
        if (reading > w.next_tu && reading - w.next_tu > 0x100000) return false;
    }
    if (w.tx && (w.tx->address >= 0x2000 || w.tx->length >= 0x4000 || big(w.tx->time))) return false;
    if (w.rx) {
        const wifi::Reception& r = *w.rx;
        if (!frame_ok(r.frame)) return false;
        // frame_ok guarantees at least 12 bytes, so this subtraction cannot wrap; the body may use
        // only what follows those 12 bytes.
        if (r.body_length > r.frame.bytes.size() - 12) return false;
        // Halfwords are counted by rounding the body up: a 5-byte body allows at most (5 + 1) / 2
        // = 3.
        if (r.halfwords_written > (r.body_length + 1) / 2) return false;
        if (r.write_address >= 0x2000 || big(r.start) || big(r.end)) return false;
    }
    return std::all_of(w.incoming.begin(), w.incoming.end(), frame_ok) &&
           std::all_of(w.outgoing.begin(), w.outgoing.end(), frame_ok);
}

bool scheduler_ok(const hardware::Scheduler& s) {
    // The current time and the next sequence number must stay below BIG, and no more than
    // MAX_EVENTS events may be queued.
    if (s.now() >= BIG || s.next_sequence() >= BIG || s.size() > MAX_EVENTS) return false;
    return std::all_of(s.entries().begin(), s.entries().end(),
                       [&](const auto& e) { return sat_add(e.time, OVERDUE) >= s.now(); });
}

}  // namespace

// Returns the first failing check's message, or nullopt when every check passes. gba_cartridge and
// bios_dumps describe the running session, not the state.
std::optional<std::string> check(const machine::Machine& m, bool gba_cartridge, bool bios_dumps) {
    const hardware::Hardware& hw = m.hw;
    uint64_t now = hw.scheduler.now();

    // Every list of waiting calls is size-checked before any decompression inside them is judged.
    for (const auto& calls : m.suspended)
        if (calls.size() > machine::MAX_SUSPENDED) return "the state has more BIOS calls waiting than a game nests";
    for (const auto& calls : m.suspended)
        for (const auto& s : calls)
            if (!s.decompression.plausible()) return "the state has a BIOS decompression part-way that it cannot be";

    // Each bank is compared with its own entry of BANK_SIZES, not only with a total.
    for (unsigned i = 0; i < vram::BANKS; ++i)
        if (hw.vram.banks[i].size() != vram::BANK_SIZES[i]) return "the state's video memory banks are not the DS's sizes";

    if (!gpu3d_ok(hw.gpu3d)) return "the state's 3D engine holds polygons it cannot";

    // Both engines' four backgrounds must hold horizontal and vertical scroll values below 512.
    for (const gpu2d::Engine2d* e : {&hw.engine_a, &hw.engine_b})
        for (unsigned bg = 0; bg < 4; ++bg)
            if (e->registers.hofs[bg] >= 512 || e->registers.vofs[bg] >= 512)
                return "the state's 2D registers hold bits they do not have";

    // A saved loop index above 88, or a timer accumulator past MAX_SOUND_TIMER, is refused.
    // Captures share the timer limit and the message.
    for (const auto& c : hw.sound.channels)
        if ((c.loop_state && c.loop_state->saved_index > 88) || c.timer_count > MAX_SOUND_TIMER)
            return "the state's sound channels hold steps they cannot";
    for (const auto& c : hw.sound.captures)
        if (c.timer_count > MAX_SOUND_TIMER) return "the state's sound channels hold steps they cannot";

    // Each processor's timers are asked whether they fit the current time.
    if (!hw.arm9.timers.in_range(now) || !hw.arm7.timers.in_range(now)) return "the state's timers are not at its time";

    for (const hardware::SideState* s : {&hw.arm9, &hw.arm7})
        for (const auto& c : s->dma.channels)
            if (c.remaining > MAX_DMA_UNITS) return "the state's DMA channels have more left than they move";

    if (!hw.cart.in_range() || !hw.spi.in_range())
        return "the state's save or firmware chip is not a size its kind comes in";

    // The GBA cartridge is judged only when the slot holds one.
    if (hw.gba_slot.cartridge && !hw.gba_slot.cartridge->in_range())
        return "the state's GBA cartridge holds what its chips cannot";

    if (!wifi_ok(hw.wifi, now)) return "the state's wifi frames or clock are not ones it could have";

    if (!scheduler_ok(hw.scheduler)) return "the state's events are not ones the machine schedules";

    // The slot must match the session both ways: a cartridge in the state without one in the
    // session is refused, and so is the reverse.
    if (hw.gba_slot.present() != gba_cartridge) return "the state's GBA slot does not match this session's";

    // A state saved without hle_bios needs the session's BIOS dumps; a state with hle_bios set
    // loads without them.
    if (!m.hle_bios && !bios_dumps)
        return "the state was made with BIOS dumps, which this session does not have: add the BIOS files to load it";

    return std::nullopt;
}

}  // namespace emu_nds::state
