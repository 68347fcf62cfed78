/*
 * Runs a command queue for a 3D engine. Words written at 0x400–0x43F carry packed command bytes,
 * and their parameters arrive in later writes. Each word at 0x440–0x5FF queues one command. Both
 * paths end in run(), which gathers parameter words by PARAMETER_COUNTS and passes each complete
 * command to Geometry::execute. Command 0x50 parks its parameter in swap, which halts run() until
 * vblank() exchanges the front and back polygon lists and resumes the queue. render_frame builds a
 * scene from front and the registers, and native_line hands out the finished rows.
 */
#include "emu_nds/gpu3d.hpp"

#include "emu_nds/gpu3d/render.hpp"
#include "emu_nds/gpu3d/render/scene.hpp"

namespace emu_nds::gpu3d {

// Gives the number of parameter words each command byte takes. 0xFF marks a byte with no command:
// unpack skips it and run discards it. 0 marks a command that executes at once with no parameters.
// For example, 0x16 gathers 16 words and 0x34 gathers 32 before executing.
const std::array<uint8_t, 256> PARAMETER_COUNTS = [] {
    std::array<uint8_t, 256> t{};
    t.fill(0xFF);
    t[0x10] = 1; t[0x11] = 0; t[0x12] = 1; t[0x13] = 1; t[0x14] = 1; t[0x15] = 0;
    t[0x16] = 16; t[0x17] = 12; t[0x18] = 16; t[0x19] = 12; t[0x1A] = 9; t[0x1B] = 3; t[0x1C] = 3;
    for (int c = 0x20; c <= 0x22; ++c) t[c] = 1;
    t[0x23] = 2;
    for (int c = 0x24; c <= 0x2B; ++c) t[c] = 1;
    for (int c = 0x30; c <= 0x33; ++c) t[c] = 1;
    t[0x34] = 32; t[0x40] = 1; t[0x41] = 0; t[0x50] = 1; t[0x60] = 1; t[0x70] = 3; t[0x71] = 2; t[0x72] = 1;
    return t;
}();

Gpu3d::Gpu3d() : renderer_(std::make_unique<render::Renderer>()) {}
Gpu3d::~Gpu3d() = default;
Gpu3d::Gpu3d(Gpu3d&&) noexcept = default;
Gpu3d& Gpu3d::operator=(Gpu3d&&) noexcept = default;

// A copy keeps the engine state but not the renderer's work: it gets a new renderer, and only the
// scale carries over. The scale falls back to 1 when the source's renderer is null, as it is after
// a move.
Gpu3d::Gpu3d(const Gpu3d& other) : EngineState(other), renderer_(std::make_unique<render::Renderer>()) {
    renderer_->set_scale(other.renderer_ ? other.renderer_->scale : 1);
}

Gpu3d& Gpu3d::operator=(const Gpu3d& other) {
    if (this == &other) return *this;
    EngineState::operator=(other);
    renderer_ = std::make_unique<render::Renderer>();
    renderer_->set_scale(other.renderer_ ? other.renderer_->scale : 1);
    return *this;
}

void Gpu3d::render_frame(const vram::Vram& vram) {
    render::Renderer& r = *renderer_;
    r.receive_all();
    // Bands are created only on the first frame, with render::bands(1, 8), and reused after that.
    if (r.bands.empty()) r.bands = render::bands(1, 8);
    // The scene comes from front, the list that vblank last swapped in, and not from the back list
    // that geometry is still filling.
    render::build(r.writable_scene(), front, registers, vram);
    r.dispatch();
}

// Returns a 256-pixel row. It finds the band covering the line and calls receive() while that band
// has no buffers and work is still outstanding. It returns a static zeroed row when no band covers
// the line, no buffers arrive, the buffer scale is not 1, or the row falls outside the buffer.
const uint32_t* Gpu3d::native_line(unsigned line) {
    static const std::array<uint32_t, 256> TRANSPARENT{};
    render::Renderer& r = *renderer_;
    for (auto& band : r.bands) {
        if (static_cast<int>(line) < band.start || static_cast<int>(line) >= band.end) continue;
        while (!band.buffers && r.outstanding > 0) r.receive();
        if (!band.buffers) return TRANSPARENT.data();
        const auto& b = *band.buffers;
        const int row = static_cast<int>(line) - b.first_row;
        if (b.scale != 1 || row < 0 || row >= b.rows || b.colour.size() < (static_cast<size_t>(row) + 1) * 256)
            return TRANSPARENT.data();
        return b.colour.data() + static_cast<size_t>(row) * 256;
    }
    return TRANSPARENT.data();
}

void Gpu3d::write_control(uint16_t value, uint16_t mask) {
    // Only bits inside both 0x4FFF and mask change. Bit 0x2000 is never stored: writing it as 1
    // clears the overflow flag, and reads of 0x060 rebuild that bit from the flag.
    uint16_t keep = 0x4FFF & mask;
    registers.control = static_cast<uint16_t>((registers.control & ~keep) | (value & keep));
    if (value & mask & 0x2000) geometry.overflow = false;
}

void Gpu3d::push(uint8_t command, uint32_t parameter) {
    // Entries beyond FIFO_LIMIT are dropped without notice.
    if (fifo.size() >= FIFO_LIMIT) return;
    fifo.push_back({command, parameter});
}

// Consumes packed from its low byte. Non-command bytes are skipped, and zero-parameter commands
// are queued with a 0 parameter. A command that needs parameters stops the walk: packed_due is set
// and the byte stays in place for write_word. For example, packed 0x1511 queues 0x11, then 0x15,
// and stops.
void Gpu3d::unpack() {
    while (packed != 0) {
        uint8_t command = static_cast<uint8_t>(packed);
        uint8_t count = PARAMETER_COUNTS[command];
        if (count == 0xFF) {
            packed >>= 8;
        } else if (count == 0) {
            push(command, 0);
            packed >>= 8;
        } else {
            packed_due = count;
            return;
        }
    }
}

// Dispatches a masked word write by offset. An offset outside every range listed here has no
// effect.
void Gpu3d::write_word(uint32_t offset, uint32_t value, uint32_t mask) {
    if (offset == 0x600) {
        // Bit 15 clears the matrix error flag and both stack pointers. fifo_irq changes only when
        // mask covers both of its top bits.
        if (value & mask & 0x8000) {
            geometry.matrices.error = false;
            geometry.matrices.projection_pointer = 0;
            geometry.matrices.texture_pointer = 0;
        }
        if ((mask & 0xC0000000u) == 0xC0000000u) fifo_irq = static_cast<uint8_t>(value >> 30);
        return;
    }
    if (offset == 0x610) {
        uint16_t& depth = geometry.one_dot_depth;
        depth = static_cast<uint16_t>(((depth & ~mask) | (value & mask)) & 0x7FFF);
        return;
    }
    if (offset >= 0x320 && offset < 0x3C0) {
        for (uint32_t i = 0; i < 4; ++i) {
            uint32_t address = offset + i;
            // Copies the data byte by byte into registers.bytes, which starts at 0x330. Bytes
            // below 0x330 and bytes outside mask are skipped. For example, a write to 0x330 with
            // mask 0xFF00 stores only bytes[1].
            if (!((mask >> (8 * i)) & 0xFF) || address < 0x330) continue;
            registers.bytes[address - 0x330] = static_cast<uint8_t>(value >> (8 * i));
        }
        return;
    }
    if (offset >= 0x400 && offset < 0x440) {
        // Each write either supplies the next parameter for the command in packed's low byte or
        // starts a new packed word. After the last parameter, the byte is shifted out and unpack
        // continues with the rest. For example, with packed 0x2310, the next word goes to 0x10,
        // and then 0x23 waits for two more words.
        if (packed_due > 0) {
            push(static_cast<uint8_t>(packed), value);
            if (--packed_due == 0) {
                packed >>= 8;
                unpack();
            }
        } else {
            packed = value;
            unpack();
        }
        // Executes whatever commands became complete, unless a swap is pending.
        run();
        return;
    }
    if (offset >= 0x440 && offset < 0x600) {
        // The word address picks the command. For example, 0x500 >> 2 truncates to command 0x40.
        // Addresses with no command are ignored.
        uint8_t command = static_cast<uint8_t>(offset >> 2);
        if (PARAMETER_COUNTS[command] != 0xFF) push(command, value);
        run();
    }
}

uint32_t Gpu3d::read_register(uint32_t offset) const {
    // Aligns the offset to a word, so a read at 0x601 returns the same word as 0x600.
    offset &= ~3u;
    const auto& m = geometry.matrices;
    if (offset >= 0x620 && offset < 0x630) return static_cast<uint32_t>(geometry.position_result[(offset - 0x620) / 4]);
    if (offset >= 0x640 && offset < 0x680) {
        // A stale clip matrix is recomputed for the read without updating the stored copy, because
        // this method is const.
        const auto clip = m.clip_stale ? m.current_clip() : m.clip;
        return static_cast<uint32_t>(clip.m[(offset - 0x640) / 4]);
    }
    if (offset >= 0x680 && offset < 0x6A4) {
        uint32_t k = (offset - 0x680) / 4;
        // Index k maps to row k/3 and column k%3. For example, 0x694 gives k 5, which is row 1,
        // column 2.
        return static_cast<uint32_t>(m.vector.at(static_cast<int>(k / 3), static_cast<int>(k % 3)));
    }
    switch (offset) {
    case 0x060: return registers.control | (geometry.overflow ? 0x2000u : 0);
    case 0x320: return 46;
    case 0x600: {
        size_t n = queued();
        // The reported level leaves out four queued entries and is capped at 256, so 10 queued
        // entries report 6. Bit 25 is set while the level is under 128, bit 26 while fewer than 5
        // entries are queued, and bit 27 while anything is queued or a swap is waiting.
        size_t fifo_level = n > 4 ? n - 4 : 0;
        uint32_t v = static_cast<uint32_t>(fifo_level > 256 ? 256 : fifo_level) << 16;
        if (geometry.box_visible) v |= 1u << 1;
        v |= uint32_t{m.stack_pointer & 0x1Fu} << 8;
        v |= uint32_t{m.projection_pointer & 1u} << 13;
        if (m.error) v |= 1u << 15;
        if (fifo_level < 128) v |= 1u << 25;
        if (n < 5) v |= 1u << 26;
        if (n != 0 || swap) v |= 1u << 27;
        v |= uint32_t{fifo_irq} << 30;
        return v;
    }
    case 0x604:
        // The low half holds the back list's polygon count, and the high half holds its charged
        // vertex count.
        return static_cast<uint32_t>(geometry.back.polygons.size()) | static_cast<uint32_t>(geometry.back.charged << 16);
    case 0x630:
        return static_cast<uint16_t>(geometry.vector_result[0]) |
               static_cast<uint32_t>(static_cast<uint16_t>(geometry.vector_result[1])) << 16;
    case 0x634: return static_cast<uint16_t>(geometry.vector_result[2]);
    default: return 0;
    }
}

void Gpu3d::execute(uint8_t command, const uint32_t* p) {
    // Command 0x50 only records its parameter in swap, and that blocks run() until vblank.
    if (command == 0x50)
        swap = p[0];
    else
        geometry.execute(command, p);
}

// Pops entries until the queue is empty or a swap is pending. A different command arriving before
// the current one is complete discards the partial parameter set. A zero-parameter command also
// discards it and runs with a dummy 0.
void Gpu3d::run() {
    while (!swap && !fifo.empty()) {
        Command c = fifo.front();
        fifo.pop_front();
        uint8_t count = PARAMETER_COUNTS[c.command];
        if (count == 0xFF) continue;
        if (count == 0) {
            collected = 0;
            const uint32_t none = 0;
            execute(c.command, &none);
            continue;
        }
        if (collected == 0 || collecting != c.command) {
            collecting = c.command;
            collected = 0;
        }
        // The mask keeps the index within 0–31.
        parameters[collected & 31] = c.parameter;
        if (++collected >= count) {
            collected = 0;
            execute(c.command, parameters.data());
        }
    }
}

void Gpu3d::vblank() {
    // The lists swap only at vblank and only after 0x50 has run. Afterwards, run resumes the
    // commands that were queued behind it.
    if (!swap) return;
    uint32_t parameter = *swap;
    swap.reset();
    exchange(parameter);
    run();
}

void Gpu3d::exchange(uint32_t swap_parameter) {
    // The finished back list becomes front, and the old front is cleared for reuse as the new
    // back. The parameter's low two bits set manual_sort and depth_from_w, and emit reads
    // depth_from_w when it computes depth.
    std::swap(front, geometry.back);
    geometry.back.clear();
    geometry.back.manual_sort = (swap_parameter & 1) != 0;
    geometry.back.depth_from_w = (swap_parameter & 2) != 0;
}

}  // namespace emu_nds::gpu3d
