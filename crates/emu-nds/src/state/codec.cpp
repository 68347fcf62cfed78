// The machine's payload: every saved record in declaration order, and its decoder. The decoder
// enforces the bounds of single fields (list lengths, enumeration indexes, values wider than the
// machine's field); the machine-wide checks run afterwards (check.cpp).
#include <algorithm>
#include <limits>

#include "emu_nds/machine.hpp"
#include "emu_nds/state.hpp"

namespace emu_nds::state {

using emu_core::payload::Append;
using emu_core::payload::Reader;

namespace {

// Writes the whole machine as one payload and reads it back. save appends each record in a fixed
// order and load reads them in that same order, so a field added or moved in one function must
// change in its partner too. Loading goes through the Reader, which keeps the first failure, so
// the loaders may go on reading after a bad value and load tests in.ok() only at its checkpoints.
// Loaders bound single fields with in.check, narrow, read_exact and read_list, and clamp what they
// store, so a refused value never sits out of range in memory. load returns nullptr on any
// failure.
constexpr size_t PICTURE_PIXELS = size_t{hardware::SCREEN_W} * hardware::SCREEN_H;
// The last scanline vcount may name; a loaded vcount above it is refused.
constexpr uint16_t LAST_LINE = 262;
// Room reserved in advance for a list is at most about 1 MiB of elements.
constexpr uint64_t RESERVE_BYTES = 1 << 20;

// A counted list of `element(in)` values; room is reserved only as far as the input could hold
// the elements and about 1 MiB of them.
template <class T, class F>
bool read_list(Reader& in, std::vector<T>& out, uint64_t max, F&& element) {
    // The count is read and the output emptied before the limit test, so a refused list comes back
    // empty.
    uint64_t n = in.count();
    out.clear();
    if (!in.check(n <= max)) return false;
    // Room is reserved only when the count does not exceed what remains in the input. With 40-byte
    // elements, for example, the reservation stops at 1048576 / 40 + 1 = 26215, and longer lists
    // grow as they are pushed.
    if (n <= in.remaining()) out.reserve(std::min<uint64_t>(n, RESERVE_BYTES / sizeof(T) + 1));
    // Reading stops at the first failure and keeps the elements decoded so far; the return value
    // tells the caller whether all of them came through.
    for (uint64_t i = 0; i < n && in.ok(); ++i) out.push_back(element(in));
    return in.ok();
}

// A list that must hold exactly `n` elements, refused by its count before the elements.
template <class F>
void read_exact(Reader& in, uint64_t n, F&& element) {
    // A count other than n fails the reader and no element is read. Otherwise element receives
    // each index from 0 to n - 1 to fill a fixed-size target.
    if (!in.check(in.count() == n)) return;
    for (uint64_t i = 0; i < n && in.ok(); ++i) element(in, i);
}

// An unsigned 32-bit field the machine keeps in fewer bits.
template <class T>
T narrow(Reader& in, uint32_t max) {
    uint32_t v = in.u32();
    // The failure is recorded, but the caller goes on with a clamped value: 40 read with a max of
    // 31 is stored as 31.
    in.check(v <= max);
    return static_cast<T>(std::min(v, max));
}

std::optional<uint64_t> opt_u64(Reader& in) {
    // An absent tag yields nullopt without consuming a value; the save overload below writes the
    // tag first to match.
    if (!in.tag()) return std::nullopt;
    return in.u64();
}
void opt_u64(Append& out, const std::optional<uint64_t>& v) {
    out.tag(v.has_value());
    if (v) out.u64(*v);
}

// ---------------------------------------------------------------- VRAM

void save_vram(Append& out, const vram::Vram& v) {
    // Banks go out as byte strings in bank order, followed by the control bytes, the optional
    // mappings and the page tables; the loader only skips the last two.
    for (const auto& b : v.banks) out.bytes(b);
    for (uint8_t c : v.control) out.u8(c);
    for (const auto& m : v.mapping) {
        out.tag(m.has_value());
        if (m) {
            out.variant(m->view);
            out.u32(m->offset);
        }
    }
    out.count(v.pages.size());
    for (const auto& table : v.pages) {
        out.count(table.size());
        for (uint16_t p : table) out.u16(p);
    }
}

// The mappings and page tables only need to decode: both are recomputed from the VRAMCNT bytes.
void load_vram(Reader& in, vram::Vram& v) {
    // Bank sizes are taken as saved here; whether they match BANK_SIZES is left to the
    // machine-wide checks.
    for (auto& b : v.banks) b = in.bytes();
    for (uint8_t& c : v.control) c = in.u8();
    for (unsigned i = 0; i < vram::BANKS; ++i)
        if (in.tag()) {
            // The view index is still bounded by VIEWS and the offset consumed, but both values
            // are discarded.
            in.variant(vram::VIEWS);
            in.u32();
        }
    uint64_t tables = in.count();
    // The nested page tables are walked only to move past them, and the walk ends early once the
    // reader fails.
    for (uint64_t t = 0; t < tables && in.ok(); ++t) {
        uint64_t n = in.count();
        for (uint64_t k = 0; k < n && in.ok(); ++k) in.u16();
    }
    // Every bank's mapping is set from its control byte before rebuild runs.
    for (unsigned i = 0; i < vram::BANKS; ++i) v.mapping[i] = vram::mapping_for(i, v.control[i]);
    v.rebuild();
}

// ---------------------------------------------------------------- 2D engines

void save_engine(Append& out, const gpu2d::Engine2d& e) {
    const auto& r = e.registers;
    // The engine identity leads the record, because load_engine constructs the Engine2d from it
    // before filling the registers.
    out.variant(static_cast<uint32_t>(e.engine));
    out.u32(r.dispcnt_mask);
    out.u32(r.dispcnt);
    for (uint16_t v : r.bgcnt) out.u16(v);
    for (uint16_t v : r.hofs) out.u16(v);
    for (uint16_t v : r.vofs) out.u16(v);
    for (const auto& a : r.affine) {
        out.i16(a.pa);
        out.i16(a.pb);
        out.i16(a.pc);
        out.i16(a.pd);
        out.u32(a.x);
        out.u32(a.y);
        out.i32(a.current.first);
        out.i32(a.current.second);
    }
    for (uint16_t v : r.window_h) out.u16(v);
    for (uint16_t v : r.window_v) out.u16(v);
    // These seven registers go out in this exact order; load_engine reads them through a pointer
    // list in the same order.
    for (uint16_t v : {r.winin, r.winout, r.mosaic, r.bldcnt, r.bldalpha, r.bldy, r.master_bright}) out.u16(v);
    // Palette and OAM carry their counts so the loader can refuse any size other than the engine's
    // own.
    out.count(e.palette.size());
    for (uint16_t v : e.palette) out.u16(v);
    out.count(e.oam.size());
    for (uint16_t v : e.oam) out.u16(v);
}

gpu2d::Engine2d load_engine(Reader& in) {
    // The identity is read first, bounded by 2; the engine is built from it and its registers are
    // then overwritten from the payload.
    gpu2d::Engine2d e(static_cast<gpu2d::EngineId>(in.variant(2)));
    auto& r = e.registers;
    r.dispcnt_mask = in.u32();
    r.dispcnt = in.u32();
    for (uint16_t& v : r.bgcnt) v = in.u16();
    for (uint16_t& v : r.hofs) v = in.u16();
    for (uint16_t& v : r.vofs) v = in.u16();
    for (auto& a : r.affine) {
        a.pa = in.i16();
        a.pb = in.i16();
        a.pc = in.i16();
        a.pd = in.i16();
        a.x = in.u32();
        a.y = in.u32();
        a.current.first = in.i32();
        a.current.second = in.i32();
    }
    for (uint16_t& v : r.window_h) v = in.u16();
    for (uint16_t& v : r.window_v) v = in.u16();
    for (uint16_t* v : {&r.winin, &r.winout, &r.mosaic, &r.bldcnt, &r.bldalpha, &r.bldy, &r.master_bright}) *v = in.u16();
    // Palette and OAM must match the sizes the newly built engine already has.
    read_exact(in, e.palette.size(), [&](Reader& rd, uint64_t i) { e.palette[i] = rd.u16(); });
    read_exact(in, e.oam.size(), [&](Reader& rd, uint64_t i) { e.oam[i] = rd.u16(); });
    return e;
}

// ---------------------------------------------------------------- 3D

using gpu3d::geometry::matrix::Matrix;

void save_matrix(Append& out, const Matrix& m) {
    // Matrix entries are written in storage order with no count, so both sides rely on the fixed
    // size of m.
    for (int32_t v : m.m) out.i32(v);
}
void load_matrix(Reader& in, Matrix& m) {
    for (int32_t& v : m.m) v = in.i32();
}

void save_rgb(Append& out, const gpu3d::geometry::lighting::Rgb& c) {
    // Channels are written as 32-bit values; load_rgb narrows each one to 0..31.
    out.u32(c.r);
    out.u32(c.g);
    out.u32(c.b);
}
void load_rgb(Reader& in, gpu3d::geometry::lighting::Rgb& c) {
    // A channel above 31 fails the reader and is stored as 31.
    c.r = narrow<uint8_t>(in, 31);
    c.g = narrow<uint8_t>(in, 31);
    c.b = narrow<uint8_t>(in, 31);
}

void save_list(Append& out, const gpu3d::polygon::PolygonList& l) {
    // Polygons go out before vertices; each polygon's first_vertex is an index into the vertex
    // list written after it.
    out.count(l.polygons.size());
    for (const auto& p : l.polygons) {
        out.u32(p.first_vertex);
        out.u8(p.vertex_count);
        out.u32(p.attributes);
        out.u32(p.texture_parameters);
        out.u32(p.palette_base);
        // These fields are written as booleans, so any non-zero value becomes true.
        out.boolean(p.translucent != 0);
        out.boolean(p.zero_area != 0);
        out.i32(p.top);
        out.i32(p.bottom);
    }
    out.count(l.vertices.size());
    for (const auto& v : l.vertices) {
        out.i32(v.x);
        out.i32(v.y);
        out.u32(v.depth);
        out.i32(v.w);
        out.u8(v.r);
        out.u8(v.g);
        out.u8(v.b);
        out.i32(v.s);
        out.i32(v.t);
    }
    // charged is saved apart from the vertex count, and the machine-wide checks limit it
    // separately against MAX_VERTICES.
    out.u64(l.charged);
    out.boolean(l.manual_sort);
    out.boolean(l.depth_from_w);
}

// The counts are bounded by the input only; the limits of a list are machine-wide checks.
gpu3d::polygon::PolygonList load_list(Reader& in) {
    gpu3d::polygon::PolygonList l;
    // With the largest uint64_t as the limit, memory still follows the input, because read_list
    // reserves only what the remaining input could fill.
    constexpr uint64_t any = std::numeric_limits<uint64_t>::max();
    read_list(in, l.polygons, any, [](Reader& r) {
        gpu3d::polygon::Polygon p;
        p.first_vertex = r.u32();
        // vertex_count and the bounds top and bottom are taken as saved; list_ok later compares
        // them with the vertices.
        p.vertex_count = r.u8();
        p.attributes = r.u32();
        p.texture_parameters = r.u32();
        p.palette_base = r.u32();
        p.translucent = r.boolean();
        p.zero_area = r.boolean();
        p.top = r.i32();
        p.bottom = r.i32();
        return p;
    });
    read_list(in, l.vertices, any, [](Reader& r) {
        gpu3d::polygon::ScreenVertex v;
        v.x = r.i32();
        v.y = r.i32();
        v.depth = r.u32();
        v.w = r.i32();
        v.r = r.u8();
        v.g = r.u8();
        v.b = r.u8();
        v.s = r.i32();
        v.t = r.i32();
        return v;
    });
    l.charged = in.u64();
    l.manual_sort = in.boolean();
    l.depth_from_w = in.boolean();
    return l;
}

void save_geometry(Append& out, const gpu3d::geometry::Geometry& g) {
    const auto& m = g.matrices;
    out.u8(m.mode);
    // Five single matrices go out in this order, then the projection pointer, both stacks whole,
    // the stack pointer, the texture slot and its pointer; load_geometry reads the same sequence.
    for (const Matrix* x : {&m.projection, &m.position, &m.vector, &m.texture, &m.projection_slot}) save_matrix(out, *x);
    out.u8(m.projection_pointer);
    for (const auto& x : m.position_stack) save_matrix(out, x);
    for (const auto& x : m.vector_stack) save_matrix(out, x);
    out.u8(m.stack_pointer);
    save_matrix(out, m.texture_slot);
    out.u8(m.texture_pointer);
    out.boolean(m.error);
    save_matrix(out, m.clip);
    out.boolean(m.clip_stale);

    for (const auto& light : g.lights) {
        for (int32_t v : light.direction) out.i32(v);
        for (int32_t v : light.half) out.i32(v);
        save_rgb(out, light.colour);
    }
    const auto& mat = g.material;
    for (const auto* c : {&mat.diffuse, &mat.ambient, &mat.specular, &mat.emission}) save_rgb(out, *c);
    out.boolean(mat.table_on);
    out.bytes(mat.shininess);
    out.u32(g.colour);
    out.i32(g.raw_s);
    out.i32(g.raw_t);
    out.i32(g.s);
    out.i32(g.t);
    out.i16(g.last_x);
    out.i16(g.last_y);
    out.i16(g.last_z);
    out.u32(g.pending_attributes);
    out.u32(g.attributes);
    out.u32(g.texture_parameters);
    out.u32(g.palette_base);
    out.variant(g.primitive);
    out.boolean(g.active);
    // Each pending vertex writes entries 0 to 3, then 6 to 8, then 4 and 5. load_geometry reads
    // this same permuted order, and changing one without the other shifts every later field.
    for (const auto& v : g.pending) {
        for (int k = 0; k < 4; ++k) out.i32(v.v[k]);
        for (int k = 6; k < 9; ++k) out.i32(v.v[k]);
        out.i32(v.v[4]);
        out.i32(v.v[5]);
    }
    // The count is widened to 64 bits; the loader checks it against the size of the pending array.
    out.u64(g.pending_count);
    out.boolean(g.parity);
    out.boolean(g.shared);
    // Viewport bytes are widened to signed 64-bit values, and the loader accepts only 0 to 255.
    for (uint8_t v : {g.viewport_x1, g.viewport_y1, g.viewport_x2, g.viewport_y2}) out.i64(v);
    out.u32(g.one_dot_depth);
    out.boolean(g.box_visible);
    for (int32_t v : g.position_result) out.i32(v);
    // Signed vector results are written as their unsigned 16-bit bit pattern and cast back on
    // load.
    for (int16_t v : g.vector_result) out.u16(static_cast<uint16_t>(v));
    save_list(out, g.back);
    out.boolean(g.overflow);
}

void load_geometry(Reader& in, gpu3d::geometry::Geometry& g) {
    auto& m = g.matrices;
    m.mode = in.u8();
    for (Matrix* x : {&m.projection, &m.position, &m.vector, &m.texture, &m.projection_slot}) load_matrix(in, *x);
    m.projection_pointer = in.u8();
    for (auto& x : m.position_stack) load_matrix(in, x);
    for (auto& x : m.vector_stack) load_matrix(in, x);
    m.stack_pointer = in.u8();
    // The stack pointer is checked here as well as in gpu3d_ok; the mode and the other two
    // pointers are left to gpu3d_ok.
    in.check(m.stack_pointer <= 63);
    load_matrix(in, m.texture_slot);
    m.texture_pointer = in.u8();
    m.error = in.boolean();
    load_matrix(in, m.clip);
    m.clip_stale = in.boolean();

    for (auto& light : g.lights) {
        for (int32_t& v : light.direction) v = in.i32();
        for (int32_t& v : light.half) v = in.i32();
        load_rgb(in, light.colour);
    }
    auto& mat = g.material;
    for (auto* c : {&mat.diffuse, &mat.ambient, &mat.specular, &mat.emission}) load_rgb(in, *c);
    mat.table_on = in.boolean();
    // shininess must come back at exactly its existing length.
    in.bytes_exact(mat.shininess);
    // The colour keeps 15 bits, so 0x7FFF is the largest value accepted.
    g.colour = narrow<uint16_t>(in, 0x7FFF);
    g.raw_s = in.i32();
    g.raw_t = in.i32();
    g.s = in.i32();
    g.t = in.i32();
    g.last_x = in.i16();
    g.last_y = in.i16();
    g.last_z = in.i16();
    g.pending_attributes = in.u32();
    g.attributes = in.u32();
    g.texture_parameters = in.u32();
    // palette_base keeps 13 bits, up to 0x1FFF.
    g.palette_base = narrow<uint16_t>(in, 0x1FFF);
    // The primitive is bounded by 4 here, and gpu3d_ok tests it again before indexing its corner
    // table.
    g.primitive = static_cast<uint8_t>(in.variant(4));
    g.active = in.boolean();
    for (auto& v : g.pending) {
        for (int k = 0; k < 4; ++k) v.v[k] = in.i32();
        for (int k = 6; k < 9; ++k) v.v[k] = in.i32();
        v.v[4] = in.i32();
        v.v[5] = in.i32();
    }
    uint64_t pending = in.u64();
    // A count above the array's size fails the reader and is clamped, so pending_count never
    // reaches past pending.
    in.check(pending <= g.pending.size());
    g.pending_count = static_cast<uint8_t>(std::min<uint64_t>(pending, g.pending.size()));
    g.parity = in.boolean();
    g.shared = in.boolean();
    for (uint8_t* v : {&g.viewport_x1, &g.viewport_y1, &g.viewport_x2, &g.viewport_y2}) {
        int64_t x = in.i64();
        // Each viewport corner must lie in 0..255 to fit its byte; any other value fails the
        // reader.
        in.check(x >= 0 && x <= 255);
        *v = static_cast<uint8_t>(x);
    }
    // one_dot_depth keeps 15 bits, the same limit as the colour.
    g.one_dot_depth = narrow<uint16_t>(in, 0x7FFF);
    g.box_visible = in.boolean();
    for (int32_t& v : g.position_result) v = in.i32();
    for (int16_t& v : g.vector_result) v = static_cast<int16_t>(in.u16());
    g.back = load_list(in);
    g.overflow = in.boolean();
}

void save_gpu3d(Append& out, const gpu3d::Gpu3d& g) {
    out.u16(g.registers.control);
    out.bytes(g.registers.bytes);
    // The FIFO goes out with its count, each command as a byte followed by a 32-bit parameter.
    out.count(g.fifo.size());
    for (const auto& c : g.fifo) {
        out.u8(c.command);
        out.u32(c.parameter);
    }
    out.u32(g.packed);
    out.u64(g.packed_due);
    out.u8(g.collecting);
    for (uint32_t p : g.parameters) out.u32(p);
    out.u64(g.collected);
    save_geometry(out, g.geometry);
    out.tag(g.swap.has_value());
    if (g.swap) out.u32(*g.swap);
    out.u8(g.fifo_irq);
    save_list(out, g.front);
}

void load_gpu3d(Reader& in, gpu3d::Gpu3d& g) {
    g.registers.control = in.u16();
    in.bytes_exact(g.registers.bytes);
    uint64_t n = in.count();
    // The count is checked against FIFO_LIMIT before any command is read; if the count is refused,
    // nothing is pushed.
    if (in.check(n <= gpu3d::FIFO_LIMIT))
        for (uint64_t i = 0; i < n && in.ok(); ++i) {
            gpu3d::Command c;
            c.command = in.u8();
            c.parameter = in.u32();
            g.fifo.push_back(c);
        }
    g.packed = in.u32();
    g.packed_due = in.u64();
    // packed_due is accepted up to 32 and collected up to 31; anything beyond either limit fails
    // the reader.
    in.check(g.packed_due <= 32);
    g.collecting = in.u8();
    for (uint32_t& p : g.parameters) p = in.u32();
    g.collected = in.u64();
    in.check(g.collected <= 31);
    load_geometry(in, g.geometry);
    // swap is read only when its tag is set, mirroring save_gpu3d.
    if (in.tag()) g.swap = in.u32();
    g.fifo_irq = in.u8();
    // The front list follows the geometry, which carries the back list, matching save_gpu3d.
    g.front = load_list(in);
}

// ---------------------------------------------------------------- processors' sides

void save_side(Append& out, const hardware::SideState& s) {
    out.boolean(s.ime);
    out.u32(s.ie);
    out.u32(s.if_);
    for (const auto& t : s.timers.timers) {
        out.u16(t.reload);
        out.u16(t.control);
        out.u16(t.counter);
        out.u64(t.start);
    }
    out.boolean(s.dma.arm7);
    for (const auto& c : s.dma.channels) {
        // The six 32-bit channel fields keep this order, and load_side reads them through a
        // pointer list in the same order.
        for (uint32_t v : {c.source, c.destination, c.control, c.current_source, c.current_destination, c.remaining})
            out.u32(v);
        out.boolean(c.pending);
    }
    for (uint32_t f : s.dma.fill) out.u32(f);
    out.u16(s.dispstat);
    out.boolean(s.halted);
    out.u64(s.clock);
    out.u16(s.keycnt);
    out.u8(s.postflg);
}

// Nothing is bounded on this path: timer times are judged by in_range and remaining by
// MAX_DMA_UNITS in the machine-wide checks.
void load_side(Reader& in, hardware::SideState& s) {
    s.ime = in.boolean();
    s.ie = in.u32();
    s.if_ = in.u32();
    for (auto& t : s.timers.timers) {
        t.reload = in.u16();
        t.control = in.u16();
        t.counter = in.u16();
        t.start = in.u64();
    }
    s.dma.arm7 = in.boolean();
    for (auto& c : s.dma.channels) {
        for (uint32_t* v : {&c.source, &c.destination, &c.control, &c.current_source, &c.current_destination, &c.remaining})
            *v = in.u32();
        c.pending = in.boolean();
    }
    for (uint32_t& f : s.dma.fill) f = in.u32();
    s.dispstat = in.u16();
    s.halted = in.boolean();
    s.clock = in.u64();
    s.keycnt = in.u16();
    s.postflg = in.u8();
}

// ---------------------------------------------------------------- sound

void save_sound(Append& out, const sound::Sound& s) {
    for (const auto& c : s.channels) {
        out.u32(c.control);
        out.u32(c.source);
        out.u16(c.timer);
        out.u16(c.loop_start);
        out.u32(c.length);
        out.u32(c.timer_count);
        out.u32(c.position);
        out.i16(c.sample);
        out.i16(c.predictor);
        out.u8(c.index);
        // The loop snapshot is optional and tagged; its index is bounded by the machine-wide
        // checks, not here.
        out.tag(c.loop_state.has_value());
        if (c.loop_state) {
            out.i16(c.loop_state->saved_predictor);
            out.u8(c.loop_state->saved_index);
        }
        out.u16(c.lfsr);
    }
    out.u16(s.soundcnt);
    out.u16(s.soundbias);
    for (const auto& c : s.captures) {
        out.u8(c.control);
        out.u32(c.destination);
        out.u16(c.length);
        out.u32(c.timer_count);
        out.u32(c.position);
    }
}

void load_sound(Reader& in, sound::Sound& s) {
    for (auto& c : s.channels) {
        c.control = in.u32();
        c.source = in.u32();
        c.timer = in.u16();
        c.loop_start = in.u16();
        c.length = in.u32();
        c.timer_count = in.u32();
        c.position = in.u32();
        c.sample = in.i16();
        c.predictor = in.i16();
        c.index = in.u8();
        // The live index must be below the size of ADPCM_STEPS; the saved loop index is left to
        // the machine-wide checks.
        in.check(c.index < sound::ADPCM_STEPS.size());
        // Cleared first, so a state with no snapshot keeps none from before the load.
        c.loop_state.reset();
        if (in.tag()) {
            sound::LoopState l;
            l.saved_predictor = in.i16();
            l.saved_index = in.u8();
            c.loop_state = l;
        }
        c.lfsr = in.u16();
    }
    s.soundcnt = in.u16();
    s.soundbias = in.u16();
    for (auto& c : s.captures) {
        c.control = in.u8();
        c.destination = in.u32();
        c.length = in.u16();
        c.timer_count = in.u32();
        c.position = in.u32();
    }
    // Output samples are not in the payload and start empty after a load.
    s.samples.clear();
}

// ---------------------------------------------------------------- Wi-Fi

void save_clock(Append& out, const wifi::UsClock& c) {
    out.u64(c.value);
    out.u64(c.anchor);
    out.boolean(c.running);
    out.boolean(c.counts_down);
}
void load_clock(Reader& in, wifi::UsClock& c) {
    c.value = in.u64();
    c.anchor = in.u64();
    c.running = in.boolean();
    c.counts_down = in.boolean();
}

void save_frame(Append& out, const wifi::frame::Transmission& f) {
    out.u64(f.time);
    out.bytes(f.bytes);
    out.u8(f.sender);
}
wifi::frame::Transmission load_frame(Reader& in) {
    wifi::frame::Transmission f;
    f.time = in.u64();
    f.bytes = in.bytes();
    f.sender = in.u8();
    return f;
}

void save_wifi(Append& out, const wifi::Wifi& w) {
    // The register file carries its count so load_wifi can insist on the unit's own size.
    out.count(w.regs.size());
    for (uint16_t r : w.regs) out.u16(r);
    out.bytes(w.ram);
    out.bytes(w.baseband.registers);
    out.u8(w.baseband.read_latch);
    out.u8(w.rf.kind);
    out.count(w.rf.registers.size());
    for (uint32_t r : w.rf.registers) out.u32(r);
    out.boolean(w.powered);
    save_clock(out, w.tsf);
    out.u64(w.next_tu);
    out.u64(w.us_compare);
    out.boolean(w.compare_armed);
    save_clock(out, w.command_count);
    save_clock(out, w.content_free);
    out.u16(w.random_state);
    out.u64(w.random_time);
    out.u16(w.random_value);
    // An optional time is written as a tag, followed by the value when present.
    opt_u64(out, w.wake_at);
    out.boolean(w.forced_wake);
    opt_u64(out, w.pre_beacon_at);
    out.tag(w.tx.has_value());
    if (w.tx) {
        out.variant(static_cast<uint32_t>(w.tx->slot));
        out.variant(static_cast<uint32_t>(w.tx->phase));
        // Address and length are widened to 64 bits; wifi_ok bounds them below 0x2000 and 0x4000.
        out.u64(w.tx->address);
        out.u64(w.tx->length);
        out.u8(w.tx->rate);
        out.boolean(w.tx->empty_reply);
        out.u64(w.tx->time);
    }
    out.tag(w.rx.has_value());
    if (w.rx) {
        save_frame(out, w.rx->frame);
        for (uint64_t v : {w.rx->start, w.rx->end, w.rx->body_length, w.rx->halfwords_written, w.rx->write_address})
            out.u64(v);
    }
    out.count(w.incoming.size());
    for (const auto& f : w.incoming) save_frame(out, f);
    out.count(w.outgoing.size());
    for (const auto& f : w.outgoing) save_frame(out, f);
    out.u16(w.expected_replies);
    out.u16(w.received_replies);
    out.boolean(w.irq_pending);
    out.u64(w.advanced_to);
    opt_u64(out, w.scheduled_at);
    out.u64(w.frames_sent);
    out.u64(w.frames_received);
}

void load_wifi(Reader& in, wifi::Wifi& w) {
    // regs and the RF registers must match their existing sizes, and the RAM and baseband
    // registers must come back at their exact lengths.
    read_exact(in, w.regs.size(), [&](Reader& r, uint64_t i) { w.regs[i] = r.u16(); });
    w.ram.assign(w.ram.size(), 0);
    in.bytes_exact(w.ram);
    in.bytes_exact(w.baseband.registers);
    w.baseband.read_latch = in.u8();
    w.rf.kind = in.u8();
    read_exact(in, w.rf.registers.size(), [&](Reader& r, uint64_t i) { w.rf.registers[i] = r.u32(); });
    w.powered = in.boolean();
    load_clock(in, w.tsf);
    w.next_tu = in.u64();
    w.us_compare = in.u64();
    w.compare_armed = in.boolean();
    load_clock(in, w.command_count);
    load_clock(in, w.content_free);
    w.random_state = in.u16();
    w.random_time = in.u64();
    w.random_value = in.u16();
    w.wake_at = opt_u64(in);
    w.forced_wake = in.boolean();
    w.pre_beacon_at = opt_u64(in);
    // tx and rx are reset before their tags are read, so an absent one never keeps an earlier
    // value.
    w.tx.reset();
    if (in.tag()) {
        wifi::TxState t;
        // Slot and phase indexes are bounded by 6 and 4 before being cast to their enumerations.
        t.slot = static_cast<wifi::TxSlot>(in.variant(6));
        t.phase = static_cast<wifi::TxPhase>(in.variant(4));
        t.address = in.u64();
        t.length = in.u64();
        t.rate = in.u8();
        t.empty_reply = in.boolean();
        t.time = in.u64();
        w.tx = t;
    }
    w.rx.reset();
    if (in.tag()) {
        wifi::Reception r;
        r.frame = load_frame(in);
        // The same five fields in the same order as saved; how they relate to the frame is checked
        // in wifi_ok.
        for (uint64_t* v : {&r.start, &r.end, &r.body_length, &r.halfwords_written, &r.write_address}) *v = in.u64();
        w.rx = std::move(r);
    }
    std::vector<wifi::frame::Transmission> incoming;
    // read_list fills only a std::vector, so incoming frames are read into a temporary one and
    // then moved into w.incoming.
    read_list(in, incoming, std::numeric_limits<uint64_t>::max(), load_frame);
    w.incoming.assign(std::make_move_iterator(incoming.begin()), std::make_move_iterator(incoming.end()));
    read_list(in, w.outgoing, std::numeric_limits<uint64_t>::max(), load_frame);
    w.expected_replies = in.u16();
    w.received_replies = in.u16();
    w.irq_pending = in.boolean();
    w.advanced_to = in.u64();
    w.scheduled_at = opt_u64(in);
    w.frames_sent = in.u64();
    w.frames_received = in.u64();
}

// ---------------------------------------------------------------- waiting BIOS calls

void save_suspended(Append& out, const machine::Suspended& s) {
    using bios::callback::Decompression;
    using bios::decompress::Decoder;
    const Decompression& d = s.decompression;
    out.variant(d.kind);
    for (uint32_t v : {d.callbacks, d.source, d.target, d.param, d.size}) out.u32(v);
    // The phase is encoded as 0 for opening, 2 for closing and 1 for decoding in progress; only
    // the last carries decoder and output state.
    if (d.phase == Decompression::Opening) {
        out.variant(0);
    } else if (d.phase == Decompression::Closing) {
        out.variant(2);
    } else {
        out.variant(1);
        const Decoder& c = d.decoder;
        out.variant(c.tag);
        // Only the active decoder's fields are written, and the loader reads them by the same tag.
        switch (c.tag) {
        case Decoder::Lz77Tag:
            out.u8(c.lz77.flags);
            out.u8(c.lz77.flags_left);
            out.tag(c.lz77.has_first);
            if (c.lz77.has_first) out.u8(c.lz77.first);
            break;
        case Decoder::RleTag:
            out.u8(c.rle.count);
            out.boolean(c.rle.repeat);
            break;
        case Decoder::HuffmanTag: {
            const auto& h = c.huffman;
            for (uint32_t v : {h.symbol_bits, h.tree, h.received, h.tree_size, h.node, h.acc, h.acc_bits}) out.u32(v);
            break;
        }
        }
        const auto& o = d.output;
        for (uint32_t v : {o.destination, o.unit, o.pending, o.gathered, o.remaining}) out.u32(v);
    }
    out.u32(s.return_address);
    out.u32(s.caller_cpsr);
    out.u32(s.lr);
    out.u32(s.r2);
    out.u32(s.r11);
    out.u32(s.r12);
}

machine::Suspended load_suspended(Reader& in) {
    using bios::callback::Decompression;
    using bios::decompress::Decoder;
    machine::Suspended s;
    Decompression& d = s.decompression;
    // kind and the phase index are each bounded by 3.
    d.kind = static_cast<uint8_t>(in.variant(3));
    for (uint32_t* v : {&d.callbacks, &d.source, &d.target, &d.param, &d.size}) *v = in.u32();
    switch (in.variant(3)) {
    case 0: d.phase = Decompression::Opening; break;
    case 2: d.phase = Decompression::Closing; break;
    default: {
        Decoder& c = d.decoder;
        c.tag = static_cast<Decoder::Tag>(in.variant(3));
        d.phase = static_cast<Decompression::Phase>(c.tag);
        switch (c.tag) {
        case Decoder::Lz77Tag:
            c.lz77.flags = in.u8();
            c.lz77.flags_left = in.u8();
            // first is read only when has_first is set, matching the save.
            c.lz77.has_first = in.tag();
            if (c.lz77.has_first) c.lz77.first = in.u8();
            break;
        case Decoder::RleTag:
            c.rle.count = in.u8();
            c.rle.repeat = in.boolean();
            break;
        case Decoder::HuffmanTag: {
            auto& h = c.huffman;
            for (uint32_t* v : {&h.symbol_bits, &h.tree, &h.received, &h.tree_size, &h.node, &h.acc, &h.acc_bits})
                *v = in.u32();
            break;
        }
        }
        auto& o = d.output;
        // Output progress is read only in the decoding phase; the opening and closing phases leave
        // it as default-constructed.
        for (uint32_t* v : {&o.destination, &o.unit, &o.pending, &o.gathered, &o.remaining}) *v = in.u32();
    }
    }
    // The caller's return state follows in every phase.
    s.return_address = in.u32();
    s.caller_cpsr = in.u32();
    s.lr = in.u32();
    s.r2 = in.u32();
    s.r11 = in.u32();
    s.r12 = in.u32();
    return s;
}

}  // namespace

void save(const machine::Machine& m, Append& out) {
    const hardware::Hardware& hw = m.hw;
    // Order: processors, memories, video, both sides, IPC, maths, sound, cartridge, GBA slot, SPI,
    // RTC, Wi-Fi, I/O registers, scheduler, then BIOS state. load reads in exactly this order.
    m.arm9.save(out);
    m.arm7.save(out);
    out.bytes(hw.main_ram);
    out.bytes(hw.shared_wram);
    out.bytes(hw.arm7_wram);
    save_vram(out, hw.vram);
    out.u8(hw.wramcnt);
    save_engine(out, hw.engine_a);
    save_engine(out, hw.engine_b);
    save_gpu3d(out, hw.gpu3d);
    for (const auto& picture : hw.screens) {
        // Each screen picture carries its pixel count, and load refuses any count other than
        // PICTURE_PIXELS.
        out.count(picture.size());
        for (uint32_t p : picture) out.u32(p);
    }
    save_side(out, hw.arm9);
    save_side(out, hw.arm7);
    hw.ipc.save(out);
    hw.math.save(out);
    save_sound(out, hw.sound);
    hw.cart.save(out);
    hw.gba_slot.save(out);
    hw.spi.save(out);
    hw.rtc.save(out);
    save_wifi(out, hw.wifi);
    for (uint16_t r : {hw.keyinput, hw.extkeyin, hw.powcnt1, hw.powcnt2, hw.exmemcnt, hw.vcount}) out.u16(r);
    out.boolean(hw.hblank_flag);
    out.boolean(hw.capture_active);
    out.bytes(hw.io_pages[0]);
    out.bytes(hw.io_pages[1]);
    // The scheduler writes its own framing and calls back for each queued event's payload.
    hw.scheduler.save(out, [](Append& o, const hardware::Event& e) { e.save(o); });
    out.boolean(m.hle_bios);
    for (const auto& calls : m.suspended) {
        out.count(calls.size());
        for (const auto& s : calls) save_suspended(out, s);
    }
    for (const auto& marker : m.intr_wait) {
        // Only markers with flag 1 keep their address; any other flag is saved as absent and comes
        // back as a default marker.
        out.tag(marker.flag == 1);
        if (marker.flag == 1) out.u32(marker.address);
    }
}

std::unique_ptr<machine::Machine> load(Reader& in) {
    // The machine starts from a Hardware built with empty arguments, and each saved field is then
    // overwritten from the payload.
    auto m = std::make_unique<machine::Machine>(hardware::Hardware({}, {}));
    hardware::Hardware& hw = m->hw;

    auto arm9 = machine::Arm9::load(in);
    // A processor that fails to decode also fails the reader and ends the load at once, since the
    // records after it cannot be located.
    if (!arm9.ok()) {
        in.fail();
        return nullptr;
    }
    m->arm9 = std::move(arm9.value());
    auto arm7 = machine::Arm7::load(in);
    if (!arm7.ok()) {
        in.fail();
        return nullptr;
    }
    m->arm7 = std::move(arm7.value());

    // The memories must come back at exactly their existing sizes.
    in.bytes_exact(hw.main_ram);
    in.bytes_exact(hw.shared_wram);
    in.bytes_exact(hw.arm7_wram);
    load_vram(in, hw.vram);
    hw.wramcnt = in.u8();
    hw.engine_a = load_engine(in);
    hw.engine_b = load_engine(in);
    load_gpu3d(in, hw.gpu3d);
    for (auto& picture : hw.screens)
        read_exact(in, PICTURE_PIXELS, [&](Reader& r, uint64_t i) { picture[i] = r.u32(); });
    load_side(in, hw.arm9);
    load_side(in, hw.arm7);
    hw.ipc = ipc::Ipc::load(in);
    hw.math = math::Math::load(in);
    load_sound(in, hw.sound);
    hw.cart.load(in);
    hw.gba_slot = gba_slot::GbaSlot::load(in);
    hw.spi.load(in);
    hw.rtc = rtc::Rtc::load(in);
    load_wifi(in, hw.wifi);
    for (uint16_t* r : {&hw.keyinput, &hw.extkeyin, &hw.powcnt1, &hw.powcnt2, &hw.exmemcnt, &hw.vcount}) *r = in.u16();
    in.check(hw.vcount <= LAST_LINE);
    hw.hblank_flag = in.boolean();
    hw.capture_active = in.boolean();
    in.bytes_exact(hw.io_pages[0]);
    in.bytes_exact(hw.io_pages[1]);
    // The reader is tested before the scheduler, whose loader returns its own result; any failure
    // so far ends the load with nullptr.
    if (!in.ok()) return nullptr;
    auto scheduler = hardware::Scheduler::load(in, [](Reader& r) { return hardware::Event::load(r); });
    // A scheduler that does not decode also fails the reader.
    if (!scheduler) {
        in.fail();
        return nullptr;
    }
    hw.scheduler = std::move(*scheduler);
    m->hle_bios = in.boolean();
    for (auto& calls : m->suspended)
        read_list(in, calls, std::numeric_limits<uint64_t>::max(), load_suspended);
    for (auto& marker : m->intr_wait) {
        marker = {};
        // A present marker is stored with flag 1, since save writes an address only for markers
        // with that flag.
        if (in.tag()) marker = {1, in.u32()};
    }
    // A failure after the last checkpoint still discards the whole machine.
    if (!in.ok()) return nullptr;
    return m;
}

}  // namespace emu_nds::state
