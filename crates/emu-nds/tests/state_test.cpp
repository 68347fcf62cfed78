// Save states of the DS core: a loaded machine continues exactly as the one it was saved from,
// saving it again gives the same bytes, and every refusal names what is wrong with the state.
#include <algorithm>
#include <functional>
#include <random>

#include "emu_nds/nds.hpp"
#include "emu_nds/state.hpp"
#include "fixture.hpp"

using namespace nds_test;
using emu_core::core::Samples;
using emu_nds::Nds;
using emu_nds::machine::Machine;

namespace {

using Bytes = std::vector<uint8_t>;

// Reads the whole file under the shared test directory; when the file cannot be opened the
// iterators read nothing, so the result is empty and the callers skip their test.
std::vector<uint8_t> shared_rom(const std::string& relative) {
    std::ifstream f(std::string(KIVREL_SHARED_DIR) + "/testroms/nds/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Joins the two fixture programs "state9" and "state7" into one ROM with make_rom, so this ROM is
// built by the test itself and needs no shared file.
std::vector<uint8_t> state_program() { return make_rom(read_program("state9"), read_program("state7")); }

// The clock is fixed, so two machines made from the same ROM start from the same clock value and
// can be compared byte for byte. The second ROM is only a span viewing the caller's bytes.
std::unique_ptr<Nds> make(const Bytes& rom, const std::optional<Bytes>& gba = std::nullopt) {
    emu_core::Media media;
    media.rom = rom;
    media.clock = 1'700'000'000;
    if (gba) media.second_rom = std::span<const uint8_t>(*gba);
    auto made = Nds::create(media);
    EXPECT_TRUE(made.ok());
    return std::move(made.value());
}

// The player's input of frame f: buttons pressed now and then, a stylus stroke.
emu_core::PlayerInput input(int f) {
    emu_core::PlayerInput in;
    // Buttons are held in the middle seven frames of every 21, one bit at a time: frames 7–13 hold
    // bit 0, frames 28–34 bit 1 and frames 49–55 bit 2, cycling through bits 0 to 9.
    if ((f / 7) % 3 == 1) in.buttons = emu_core::Buttons(static_cast<uint16_t>(1u << ((f / 21) % 10)));
    // The stylus touches during the last ten frames of every 40, at (f % 256, f % 192); for
    // example, frame 230 touches at (230, 38). Input depends only on f, so two machines given the
    // same f get the same input.
    if (f % 40 >= 30) in.touch = emu_core::input::Touch{static_cast<uint16_t>(f % 256), static_cast<uint16_t>(f % 192)};
    return in;
}

Samples frame(Nds& nds, int f) {
    Samples audio;
    emu_core::PlayerInput in = input(f);
    nds.run_frame(std::span<const emu_core::PlayerInput>(&in, 1), audio);
    return audio;
}

Bytes saved(const Nds& nds) {
    Bytes out;
    nds.save_state(out);
    return out;
}

// Gives "" on success and the refusal's text otherwise, so each test can compare one string
// against the exact message.
std::string load_text(Nds& nds, const Bytes& payload) {
    auto r = nds.load_state(payload);
    if (r.ok()) return "";
    return r.error().text;
}

struct Program {
    const char* name;
    // Held as a function, so a shared ROM is read only when its test runs, and a missing one skips
    // that test instead of failing the suite.
    std::function<Bytes()> rom;
    int frames;
    uint32_t scale = 1;
};
// Lets gtest print a parameter by its name instead of dumping its bytes.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class Continue : public ::testing::TestWithParam<Program> {};

TEST_P(Continue, ALoadedMachineRunsOnAsTheOneItWasSavedFrom) {
    Bytes rom = GetParam().rom();
    if (rom.empty()) GTEST_SKIP() << GetParam().name << " not present";
    auto running = make(rom);
    running->set_render_scale(GetParam().scale);
    int f = 0;
    bool sound = false;
    // Records whether any frame so far produced samples; the final check needs sound somewhere in
    // the run for the audio comparison to mean anything.
    for (; f < GetParam().frames; ++f) sound |= !frame(*running, f).empty();
    Bytes state = saved(*running);

    auto loaded = make(rom);
    loaded->set_render_scale(GetParam().scale);
    // Running one frame first gives the target a different state, so a load that leaves any part
    // unwritten shows up in the comparisons below.
    frame(*loaded, 0);  // a machine that has run differently
    ASSERT_EQ(load_text(*loaded, state), "");
    // Saving straight after loading must give the loaded bytes back, so every field the load reads
    // is also written by the save.
    EXPECT_EQ(saved(*loaded), state);
    if (GetParam().scale == 1) {  // above it the first picture is the saved one enlarged
        EXPECT_EQ(loaded->screens()[0].pixels, running->screens()[0].pixels);
        EXPECT_EQ(loaded->screens()[1].pixels, running->screens()[1].pixels);
    }

    // Both machines get the same input for each frame f, so any difference in sound or pictures
    // over these 60 frames comes from the load.
    for (int end = f + 60; f < end; ++f) {
        Samples a = frame(*running, f);
        Samples b = frame(*loaded, f);
        ASSERT_EQ(a, b) << "sound of frame " << f;
        ASSERT_EQ(loaded->screens()[0].pixels, running->screens()[0].pixels) << "frame " << f;
        ASSERT_EQ(loaded->screens()[1].pixels, running->screens()[1].pixels) << "frame " << f;
        sound |= !a.empty();
    }
    // After the 60 extra frames both machines must still save identical payloads, not only show
    // identical output.
    EXPECT_EQ(saved(*loaded), saved(*running));
    EXPECT_TRUE(sound);
}

INSTANTIATE_TEST_SUITE_P(
    Nds, Continue,
    ::testing::Values(Program{"StateProgram", state_program, 240},
                      Program{"StateProgramAtScale2", state_program, 240, 2},
                      Program{"Rockwrestler", [] { return shared_rom("rockwrestler/rockwrestler.nds"); }, 200},
                      Program{"RayCasting",
                              [] { return shared_rom("nds-homebrew-development/examples/Ray_Casting/example_2/example_2.nds"); },
                              200}),
    [](const auto& info) { return std::string(info.param.name); });

// The state program's machine after some frames, and its payload.
class Refusals : public ::testing::Test {
protected:
    // Runs 120 frames of the state program so the saved payload holds a machine part-way through
    // its work, not a freshly started one.
    void SetUp() override {
        rom = state_program();
        nds = make(rom);
        for (int f = 0; f < 120; ++f) frame(*nds, f);
        state = saved(*nds);
    }
    // The payload after a change to the decoded machine.
    Bytes changed(const std::function<void(Machine&)>& change) const {
        // Decodes the payload straight into a Machine, changes it and encodes it again. The broken
        // value goes into the payload through the save path, so only the checks in Nds::load_state
        // can refuse it.
        emu_core::payload::Reader in(state);
        std::unique_ptr<Machine> m = emu_nds::state::load(in);
        EXPECT_TRUE(m && in.finish());
        change(*m);
        Bytes out;
        emu_core::payload::Append append(out);
        emu_nds::state::save(*m, append);
        return out;
    }

    Bytes rom;
    std::unique_ptr<Nds> nds;
    Bytes state;
};

TEST_F(Refusals, ABytePayloadMoreOrLessIsNotAState) {
    const std::string no = emu_nds::state::NOT_A_STATE;
    // A payload one byte longer, one byte shorter or empty is each refused with the same text.
    Bytes longer = state;
    longer.push_back(0);
    Bytes shorter(state.begin(), state.end() - 1);
    Bytes before = saved(*nds);
    EXPECT_EQ(load_text(*nds, longer), no);
    EXPECT_EQ(load_text(*nds, shorter), no);
    EXPECT_EQ(load_text(*nds, {}), no);
    EXPECT_EQ(saved(*nds), before);  // untouched by the refusals
    // The unchanged payload still loads after the three refusals.
    EXPECT_EQ(load_text(*nds, state), "");
}

struct Mutation {
    const char* name;
    // Changes the decoded machine; text is the exact refusal message expected from
    // Nds::load_state.
    std::function<void(Machine&)> change;
    const char* text;  // "" when the state loads
};
void PrintTo(const Mutation& m, std::ostream* os) { *os << m.name; }

class Checks : public Refusals, public ::testing::WithParamInterface<Mutation> {};

TEST_P(Checks, EachCheckNamesItsFailure) {
    Bytes before = saved(*nds);
    std::string text = load_text(*nds, changed(GetParam().change));
    EXPECT_EQ(text, GetParam().text);
    // A refused load must leave the running machine as it was. A load that succeeds is only
    // checked for its empty text.
    if (!text.empty()) {
        EXPECT_EQ(saved(*nds), before);
    }
}

using emu_nds::gpu3d::polygon::Polygon;
using emu_nds::gpu3d::polygon::PolygonList;
using emu_nds::gpu3d::polygon::ScreenVertex;

// Messages shared by several cases below; each is compared whole, not as a prefix.
const char* const NO = "not a Nintendo DS state";
const char* const GPU3D = "the state's 3D engine holds polygons it cannot";
const char* const SOUND = "the state's sound channels hold steps they cannot";

// A list of one triangle with corners at the given heights.
void one_triangle(PolygonList& l, int32_t y0, int32_t y1, int32_t y2) {
    // Replaces the list with a single three-corner polygon at x = 10. Top and bottom are the
    // lowest and highest heights, so corners 5, 90 and 40 give top 5 and bottom 90. Charged is set
    // to 3, together with the three vertices.
    l.polygons.clear();
    l.vertices.clear();
    for (int32_t y : {y0, y1, y2}) {
        ScreenVertex v;
        v.x = 10;
        v.y = y;
        l.vertices.push_back(v);
    }
    Polygon p;
    p.vertex_count = 3;
    p.top = std::min({y0, y1, y2});
    p.bottom = std::max({y0, y1, y2});
    l.polygons.push_back(p);
    l.charged = 3;
}

// A waiting BIOS call whose decompression is in the Lz77 phase with output unit 2. This loads as
// it is; with unit 3 it is refused.
emu_nds::machine::Suspended part_way() {
    emu_nds::machine::Suspended s;
    s.decompression.phase = emu_nds::bios::callback::Decompression::Lz77;
    s.decompression.output.unit = 2;
    return s;
}

// Adds a scheduler entry that fell due before_now cycles in the past. It restores with the next
// sequence raised by one, so the new entry's sequence stays below the scheduler's next one. An
// entry 65536 cycles overdue loads; one 65537 cycles overdue is refused.
void due_at(Machine& m, uint64_t before_now) {
    auto entries = m.hw.scheduler.entries();
    entries.push_back({m.hw.scheduler.now() - before_now, m.hw.scheduler.next_sequence(), {}});
    m.hw.scheduler.restore(m.hw.scheduler.now(), m.hw.scheduler.next_sequence() + 1, entries);
}

// Many cases come in pairs on either side of a bound: vcount 262 and 263, stack pointer 63 and 64,
// 16 and 17 waiting calls, DMA 0x200000 and 0x200001, wifi 0x1000000 and 0x1000001, events 65536
// and 65537.
INSTANTIATE_TEST_SUITE_P(
    Nds, Checks,
    ::testing::Values(
        // Fields bounded while reading.
        Mutation{"MainRamOneByteShort", [](Machine& m) { m.hw.main_ram.pop_back(); }, NO},
        Mutation{"Vcount262", [](Machine& m) { m.hw.vcount = 262; }, ""},
        Mutation{"Vcount263", [](Machine& m) { m.hw.vcount = 263; }, NO},
        Mutation{"EngineIndex2", [](Machine& m) { m.hw.engine_b.engine = static_cast<emu_nds::gpu2d::EngineId>(2); }, NO},
        Mutation{"StepIndex89", [](Machine& m) { m.hw.sound.channels[3].index = 89; }, NO},
        Mutation{"PositionLevel63", [](Machine& m) { m.hw.gpu3d.geometry.matrices.stack_pointer = 63; }, ""},
        Mutation{"PositionLevel64", [](Machine& m) { m.hw.gpu3d.geometry.matrices.stack_pointer = 64; }, NO},
        Mutation{"Collected32", [](Machine& m) { m.hw.gpu3d.collected = 32; }, NO},
        Mutation{"PackedDue33", [](Machine& m) { m.hw.gpu3d.packed_due = 33; }, NO},
        Mutation{"Fifo65537", [](Machine& m) { m.hw.gpu3d.fifo.resize(65537); }, NO},
        Mutation{"WifiRamShort", [](Machine& m) { m.hw.wifi.ram.pop_back(); }, NO},
        Mutation{"IoPageLong", [](Machine& m) { m.hw.io_pages[1].push_back(0); }, NO},
        // The machine-wide checks, in their order.
        Mutation{"SeventeenWaitingCalls", [](Machine& m) { m.suspended[1].assign(17, emu_nds::machine::Suspended{}); },
                 "the state has more BIOS calls waiting than a game nests"},
        Mutation{"SixteenWaitingCalls", [](Machine& m) { m.suspended[1].assign(16, emu_nds::machine::Suspended{}); }, ""},
        Mutation{"DecompressionUnit3",
                 [](Machine& m) {
                     m.suspended[0].push_back(part_way());
                     // Only the output unit differs from the DecompressionPartWay case, which
                     // loads.
                     m.suspended[0].back().decompression.output.unit = 3;
                 },
                 "the state has a BIOS decompression part-way that it cannot be"},
        Mutation{"DecompressionPartWay", [](Machine& m) { m.suspended[0].push_back(part_way()); }, ""},
        Mutation{"VramBankEShort", [](Machine& m) { m.hw.vram.banks[4].resize(0x8000); },
                 "the state's video memory banks are not the DS's sizes"},
        Mutation{"PendingThreeOfATriangle",
                 [](Machine& m) {
                     // Three pending vertices are refused with primitive 0 but loaded with
                     // primitive 1 in the next case.
                     m.hw.gpu3d.geometry.primitive = 0;
                     m.hw.gpu3d.geometry.pending_count = 3;
                 },
                 GPU3D},
        Mutation{"PendingThreeOfAQuad",
                 [](Machine& m) {
                     m.hw.gpu3d.geometry.primitive = 1;
                     m.hw.gpu3d.geometry.pending_count = 3;
                 },
                 ""},
        Mutation{"MatrixMode4", [](Machine& m) { m.hw.gpu3d.geometry.matrices.mode = 4; }, GPU3D},
        Mutation{"ProjectionLevel2", [](Machine& m) { m.hw.gpu3d.geometry.matrices.projection_pointer = 2; }, GPU3D},
        Mutation{"TextureLevel2", [](Machine& m) { m.hw.gpu3d.geometry.matrices.texture_pointer = 2; }, GPU3D},
        Mutation{"TwoCornerPolygon",
                 [](Machine& m) {
                     one_triangle(m.hw.gpu3d.front, 1, 2, 3);
                     // The bottom is lowered to 2 as well, so the bounds still match the two
                     // remaining corners at heights 1 and 2 and only the corner count is wrong.
                     m.hw.gpu3d.front.polygons[0].vertex_count = 2;
                     m.hw.gpu3d.front.polygons[0].bottom = 2;
                 },
                 GPU3D},
        Mutation{"PolygonPastTheVertices",
                 [](Machine& m) {
                     one_triangle(m.hw.gpu3d.geometry.back, 1, 2, 3);
                     // Starting at vertex 1, the three corners would reach index 3, but the list
                     // holds only indexes 0 to 2.
                     m.hw.gpu3d.geometry.back.polygons[0].first_vertex = 1;
                 },
                 GPU3D},
        Mutation{"PolygonBoundsNotItsCorners",
                 [](Machine& m) {
                     one_triangle(m.hw.gpu3d.front, 5, 90, 40);
                     // The corners give top 5 and bottom 90; only the bottom is moved, to 600.
                     m.hw.gpu3d.front.polygons[0].bottom = 600;
                 },
                 GPU3D},
        Mutation{"PolygonEndingAtTheLastVertex", [](Machine& m) { one_triangle(m.hw.gpu3d.front, -1024, 1024, 0); }, ""},
        Mutation{"VertexX1025",
                 [](Machine& m) {
                     one_triangle(m.hw.gpu3d.front, 0, 1, 2);
                     // Heights of -1024 and 1024 load in the case above, but an x of 1025 is
                     // refused.
                     m.hw.gpu3d.front.vertices[1].x = 1025;
                 },
                 GPU3D},
        Mutation{"VertexCounter6145", [](Machine& m) { m.hw.gpu3d.geometry.back.charged = 6145; }, GPU3D},
        Mutation{"BgOffset511", [](Machine& m) { m.hw.engine_b.registers.hofs[3] = 511; }, ""},
        Mutation{"BgOffset512", [](Machine& m) { m.hw.engine_b.registers.vofs[2] = 512; },
                 "the state's 2D registers hold bits they do not have"},
        Mutation{"LoopStepIndex89", [](Machine& m) { m.hw.sound.channels[3].loop_state = emu_nds::sound::LoopState{0, 89}; },
                 SOUND},
        Mutation{"SoundTimerRunaway", [](Machine& m) { m.hw.sound.channels[0].timer_count = 0xFFFFFFFFu; }, SOUND},
        Mutation{"CaptureTimerRunaway", [](Machine& m) { m.hw.sound.captures[1].timer_count = 0x10201; }, SOUND},
        Mutation{"TimerFromTheFuture",
                 [](Machine& m) {
                     auto& t = m.hw.arm7.timers.timers[0];
                     // An enabled timer whose start lies 0x1000001 cycles after the scheduler's
                     // now is refused; for wifi, the same offset one cycle less still loads.
                     t.control = 0x80;
                     t.start = m.hw.scheduler.now() + 0x1000001;
                 },
                 "the state's timers are not at its time"},
        Mutation{"DmaUnits0x200001", [](Machine& m) { m.hw.arm7.dma.channels[2].remaining = 0x200001; },
                 "the state's DMA channels have more left than they move"},
        Mutation{"DmaUnits0x200000", [](Machine& m) { m.hw.arm7.dma.channels[2].remaining = 0x200000; }, ""},
        Mutation{"FirmwareNotAPowerOfTwo", [](Machine& m) { m.hw.spi.firmware.data.resize(0x30000); },
                 "the state's save or firmware chip is not a size its kind comes in"},
        Mutation{"WifiAheadByOneCycleTooMany",
                 [](Machine& m) { m.hw.wifi.advanced_to = m.hw.scheduler.now() + 0x1000001; },
                 "the state's wifi frames or clock are not ones it could have"},
        Mutation{"WifiAheadAsFarAsItCan", [](Machine& m) { m.hw.wifi.advanced_to = m.hw.scheduler.now() + 0x1000000; }, ""},
        Mutation{"EventOverdue65537", [](Machine& m) { due_at(m, 65537); },
                 "the state's events are not ones the machine schedules"},
        Mutation{"EventOverdue65536", [](Machine& m) { due_at(m, 65536); }, ""},
        Mutation{"GbaCartridgeThatIsNot",
                 [](Machine& m) { m.hw.gba_slot.cartridge.emplace(); },
                 "the state's GBA slot does not match this session's"},
        Mutation{"MadeWithBiosDumps", [](Machine& m) { m.hle_bios = false; },
                 "the state was made with BIOS dumps, which this session does not have: add the BIOS files to load it"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Refusals, AGbaCartridgeStaysWithItsSession) {
    // 0x400 zero bytes serve as a GBA cartridge. States made with and without it are refused by
    // the other session in both directions.
    Bytes gba(0x400, 0);
    auto with = make(rom, gba);
    for (int f = 0; f < 10; ++f) frame(*with, f);
    Bytes state_with = saved(*with);
    EXPECT_EQ(load_text(*nds, state_with), "the state's GBA slot does not match this session's");
    EXPECT_EQ(load_text(*with, state), "the state's GBA slot does not match this session's");

    emu_core::payload::Reader in(state_with);
    auto m = emu_nds::state::load(in);
    ASSERT_TRUE(m && in.finish());
    // A real-time clock on the cartridge with bit_count 8 is refused with its own message, while
    // the untouched cartridge state still loads afterwards.
    m->hw.gba_slot.cartridge->rtc.emplace();
    m->hw.gba_slot.cartridge->rtc->bit_count = 8;
    Bytes broken;
    emu_core::payload::Append append(broken);
    emu_nds::state::save(*m, append);
    EXPECT_EQ(load_text(*with, broken), "the state's GBA cartridge holds what its chips cannot");
    EXPECT_EQ(load_text(*with, state_with), "");
}

TEST_F(Refusals, ALoadMarksTheBatterySaveChanged) {
    // A load must raise the backup generation of save 0 by exactly one, so whoever writes the
    // battery save sees that it changed.
    uint64_t running = *nds->backup_generation(0);
    ASSERT_EQ(load_text(*nds, state), "");
    EXPECT_EQ(*nds->backup_generation(0), running + 1);
}

TEST_F(Refusals, TheRenderScaleOutlivesALoad) {
    nds->set_render_scale(3);
    // The address of the renderer is kept so the test can show that loading reuses the same object
    // instead of replacing it.
    const auto* renderer = &nds->machine().hw.gpu3d.renderer();
    ASSERT_EQ(load_text(*nds, state), "");
    EXPECT_EQ(&nds->machine().hw.gpu3d.renderer(), renderer);  // the same workers, not a new pool
    EXPECT_EQ(renderer->scale, 3);
    // At scale 3 the screens are 768 wide and 576 high, both right after the load and after a
    // further frame.
    EXPECT_EQ(nds->screens()[0].width, 256 * 3);
    frame(*nds, 0);
    EXPECT_EQ(nds->screens()[1].height, 192 * 3);
}

// Where the two pictures lie in a payload: the count 49,152 before each, then the pixels.
std::pair<size_t, size_t> pictures(const Bytes& state, Nds& nds) {
    // Encodes the count 49152 (256 × 192 pixels) followed by the first pixel of screen 0, then
    // searches for those bytes after the first 0x400000 bytes of the payload, so earlier matching
    // bytes are not taken for the pictures.
    Bytes count_and_first;
    emu_core::payload::Append a(count_and_first);
    a.count(49152);
    a.u32(nds.machine().hw.screens[0][0]);
    auto at = std::search(state.begin() + 0x400000, state.end(), count_and_first.begin(), count_and_first.end());
    size_t start = static_cast<size_t>(at - state.begin()), end = start;
    // For each picture, the loop skips three bytes for the count, then steps over 49152 values,
    // each ending at its first byte without the top bit. The result is the byte after the second
    // picture.
    for (int picture = 0; picture < 2; ++picture) {
        end += 3;
        for (int n = 0; n < 49152; ++n)
            while (state[end++] & 0x80) {
            }
    }
    return {start, end};
}

// Damaged payloads: each is refused, or loads into a machine that runs on. The damage goes where
// the counts, indexes and times are: the processors, the records around the two pictures and
// the payload's tail.
TEST_F(Refusals, DamagedPayloadsNeverReachTheMachineUnchecked) {
    // A fixed seed makes the same 400 damages on every run, so a failure can be repeated.
    std::mt19937 rng(1234);
    auto [start, end] = pictures(state, *nds);
    ASSERT_LT(end, state.size());
    // Damage goes into the first 400 bytes, the 12000 bytes before the pictures, the 4000 bytes
    // after them and the last 30000 bytes of the payload.
    const std::pair<size_t, size_t> regions[] = {
        {0, 400}, {start - 12000, start}, {end, end + 4000}, {state.size() - 30000, state.size()}};
    int loaded = 0;
    for (int i = 0; i < 400; ++i) {
        Bytes damaged = state;
        // Cycling i % 4 gives each region 100 damaged payloads.
        auto [from, to] = regions[i % 4];
        size_t at = from + rng() % (to - from);
        // One byte is replaced by a random one; it may equal the old byte, in which case the
        // payload is unchanged and loads.
        damaged[at] = static_cast<uint8_t>(rng());
        if (load_text(*nds, damaged).empty()) {
            ++loaded;
            // A damaged payload that loads must run a frame without failing. The clean state is
            // then reloaded so the next damage starts from the same machine.
            frame(*nds, i);
            ASSERT_EQ(load_text(*nds, state), "");
        }
    }
    // At least one damaged payload must have loaded, so the path that runs a frame after loading
    // damaged input was actually exercised.
    EXPECT_GT(loaded, 0);
}

}  // namespace
