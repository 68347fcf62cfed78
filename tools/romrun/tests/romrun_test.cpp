/*
 * Tests romrun's parser and run_core against FakeCore, a core that also serves as its own serial
 * log and debugger. The helper parse puts a program name in front and calls romrun::parse. The
 * helper run sends run_core's report to a temporary file and reads it back as a string. The tests
 * check the exact report lines and screen CRCs, how presses land on each frame's inputs, the text
 * of each command-line error, and the pixels of the stacked PNG as decoded by stb_image.
 */
#include "romrun.hpp"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_ONLY_PNG
#include <stb_image.h>

#include "emu_core/debug.hpp"

using namespace emu_core;

namespace {

// Two consoles' worth of screens of different sizes, a serial log and one CPU.
class FakeCore : public core::Core, public core::SerialLog, public debug::Debugger {
public:
    // run_core takes the player count from here, and the tests expect two inputs per frame and a
    // system printed as gb.
    CoreInfo info() const override { return {std::nullopt, {{2, 1}, {1, 2}}, 2, 1, 1, 48000, 1, System::Gb}; }
    // Records every frame's inputs and adds ten samples, so four frames report 40 samples.
    void run_frame(std::span<const PlayerInput> inputs, core::Samples& audio) override {
        seen.emplace_back(inputs.begin(), inputs.end());
        audio.resize(audio.size() + 10);
    }
    std::vector<video::Frame> screens() const override {
        video::Frame a(2, 1), b(1, 2);
        // The second pixel's alpha of 0x80 must come through both the CRC and the PNG unchanged.
        a.pixels = {0xFF112233, 0x80AABBCC};
        b.pixels = {0xFFFFFFFF, 0xFF000000};
        return {a, b};
    }
    void reset() override {}
    void save_state(std::vector<uint8_t>&) const override {}
    Result<void, StateError> load_state(std::span<const uint8_t>) override { return ok; }
    debug::Debugger* debugger() override { return this; }
    std::span<const uint8_t> serial_log() const override { return serial; }

    std::vector<std::pair<std::string, uint32_t>> cpus() const override { return {{"SM83", 0}, {"SM83", 1}}; }
    std::vector<debug::Register> registers(size_t cpu) const override {
        // PC is 0x100 plus the CPU index so the two regs lines differ. CPSR's 32-bit width asks
        // for eight hex digits.
        return {{"AF", 0x01B0, 16}, {"PC", static_cast<uint32_t>(0x100 + cpu), 16}, {"CPSR", 0x1F, 32}};
    }
    std::string status(size_t) const override { return {}; }
    uint32_t pc(size_t) const override { return 0; }
    std::optional<uint8_t> read(size_t, uint32_t) const override { return std::nullopt; }
    bool write(size_t, uint32_t, uint8_t) override { return false; }
    debug::Instruction disassemble(size_t, uint32_t) const override { return {}; }
    std::vector<debug::IoRegister> io_registers(size_t) const override { return {}; }
    std::optional<debug::Graphics> graphics(size_t, const debug::GraphicsRequest&) const override { return {}; }
    debug::RunResult run_until(std::span<const PlayerInput>, core::Samples&, const debug::Stops&) override { return {}; }

    // A newline, a control byte and a backslash, to exercise every branch of escaped.
    std::vector<uint8_t> serial = {'P', 'a', 's', 's', 'e', 'd', '\n', 0x01, '\\'};
    std::vector<std::vector<PlayerInput>> seen;
};

// romrun::parse skips argv[0], so a program name goes first. The strings in args outlive the call.
romrun::Options parse(std::vector<std::string> args) {
    args.insert(args.begin(), "romrun");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    return romrun::parse(static_cast<int>(argv.size()), argv.data());
}

// tmpfile gives run_core a real FILE to print into, and the file is read back from the start.
std::string run(FakeCore& core, const romrun::Options& o) {
    std::FILE* f = std::tmpfile();
    romrun::run_core(core, o, f);
    std::rewind(f);
    std::string out;
    char buf[256];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

uint32_t crc(std::vector<uint8_t> bytes) { return static_cast<uint32_t>(crc32(0, bytes.data(), static_cast<uInt>(bytes.size()))); }

}  // namespace

TEST(Romrun, ReportLines) {
    FakeCore core;
    auto o = parse({"--frames", "4", "--serial", "--regs", "x.gb"});
    std::string out = run(core, o);
    // Each screen's CRC is over its pixels' bytes low first: 0xFF112233 becomes 33 22 11 FF.
    const std::string want = fmt::format(
        "system: gb\nframes: 4\nsamples: 40\n"
        "screen0: 2x1 crc32={:08x}\nscreen1: 1x2 crc32={:08x}\n"
        "serial: Passed\\x0A\\x01\\\n"
        "regs0: AF=01B0 PC=0100 CPSR=0000001F\nregs1: AF=01B0 PC=0101 CPSR=0000001F\n",
        crc({0x33, 0x22, 0x11, 0xFF, 0xCC, 0xBB, 0xAA, 0x80}), crc({0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF}));
    EXPECT_EQ(out, want);
    // Without --serial no serial line is printed, even though the core has a log.
    EXPECT_EQ(run(core, parse({"--frames", "0", "x.gb"})).find("serial"), std::string::npos);
    std::string bench = run(core, parse({"--bench", "--frames", "2", "x.gb"}));
    // fps must begin the last line. The search for the newline before the final one starts past
    // the trailing newline.
    EXPECT_EQ(bench.rfind("fps: "), bench.find_last_of('\n', bench.size() - 2) + 1);  // the last line
}

TEST(Romrun, PressesHoldButtonsForTheirFrames) {
    FakeCore core;
    // Start+A is held in frames 1 and 2, the touch in frame 2 and Down in frame 4, so frames 0 and
    // 3 are empty.
    run(core, parse({"--frames", "5", "--press", "1:start+A:2", "--press", "2:touch@10,20", "--press", "4:down", "x.gb"}));
    ASSERT_EQ(core.seen.size(), 5u);
    const uint16_t start_a = Buttons::of(input::Button::Start).bits | Buttons::of(input::Button::A).bits;
    const uint16_t want[5] = {0, start_a, start_a, 0, Buttons::of(input::Button::Down).bits};
    for (size_t f = 0; f < 5; ++f) {
        ASSERT_EQ(core.seen[f].size(), 2u);  // every player
        for (const auto& p : core.seen[f]) EXPECT_EQ(p.buttons.bits, want[f]) << "frame " << f;
        // The touch goes to every player; the second player is checked here and the first below.
        EXPECT_EQ(core.seen[f][1].touch.has_value(), f == 2) << "frame " << f;
    }
    EXPECT_EQ(core.seen[2][0].touch, (input::Touch{10, 20}));
    auto p = parse({"--press", "60:start:2", "x.gb"}).presses.at(0);
    EXPECT_EQ(p.frame, 60u);
    EXPECT_EQ(p.count, 2u);
    EXPECT_EQ(p.buttons, Buttons::of(input::Button::Start));
}

TEST(Romrun, BadCommandLines) {
    struct Case { std::vector<std::string> args; std::string text; };
    // Each case must throw a Failure with exactly this text. The empty name after + leaves the
    // message ending in a space.
    const Case cases[] = {
        {{"--frames", "-1", "x.gb"}, "--frames takes a number, not -1"},
        {{"--frames"}, "--frames needs a value"},
        {{"--press", "1", "x.gb"}, "--press takes FRAME:BUTTONS[:COUNT], not 1"},
        {{"--press", "1::2", "x.gb"}, "--press takes FRAME:BUTTONS[:COUNT], not 1::2"},
        {{"--press", "1:a:2:3", "x.gb"}, "--press takes FRAME:BUTTONS[:COUNT], not 1:a:2:3"},
        {{"--press", "1:a+", "x.gb"}, "no button named "},
        {{"--press", "1:touch@1", "x.gb"}, "a touch is touch@X,Y, not touch@1"},
        {{"--press", "1:touch@1,70000", "x.gb"}, "a touch is touch@X,Y, not touch@1,70000"},
        {{"a.gb", "b.gb"}, "one game at a time (and --linked for a second): b.gb"},
        {{"-x", "a.gb"}, "unknown option -x"},
    };
    for (const auto& c : cases) {
        try {
            parse(c.args);
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const romrun::Failure& f) {
            EXPECT_EQ(f.text, c.text);
        }
    }
    // After -- a name starting with a dash is the game, and a lone - is a game too.
    EXPECT_EQ(parse({"--", "-game.gb"}).rom, "-game.gb");
    EXPECT_EQ(parse({"-"}).rom, "-");
}

TEST(Romrun, PngStacksTheScreens) {
    FakeCore core;
    // The process id keeps concurrent runs from writing the same file.
    auto path = std::filesystem::temp_directory_path() / fmt::format("romrun_test_{}.png", getpid());
    auto o = parse({"--frames", "1", "--png", path.string(), "x.gb"});
    run(core, o);
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 4);
    ASSERT_NE(px, nullptr);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(h, 3);
    // 0xFF112233 decodes as 11 22 33 FF. The second screen's rows have a zeroed right pixel
    // because it is narrower.
    const std::vector<uint8_t> want = {
        0x11, 0x22, 0x33, 0xFF, 0xAA, 0xBB, 0xCC, 0x80,  // first screen
        0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0,              // second screen, narrower: padded
        0, 0, 0, 0xFF, 0, 0, 0, 0,
    };
    EXPECT_EQ(std::vector<uint8_t>(px, px + w * h * 4), want);
    stbi_image_free(px);
    std::filesystem::remove(path);
}
