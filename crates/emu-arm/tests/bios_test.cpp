// The shared BIOS helpers: the unit writer, the source loop and the difference unfilters.
#include "emu_arm/bios.hpp"
#include "flat_bus.hpp"

namespace {

using emu_arm::bios::Output;

void put_bytes(test::FlatBus& bus, uint32_t at, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) bus.memory[at++] = b;
}

std::vector<test::Access> writes(const test::FlatBus& bus) {
    std::vector<test::Access> w;
    for (const auto& a : bus.log)
        if (a.write) w.push_back(a);
    return w;
}

TEST(Bios, OutputUnits) {
    test::FlatBus bus;
    bus.logging = true;
    Output out = Output::to(0x1001, 2, 3);  // odd destination, length not a multiple of the unit
    for (uint8_t b : {0x11, 0x22, 0x33, 0x44}) out.push(bus, b);
    auto w = writes(bus);
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], (test::Access{0x1001, 2, 0x2211, true, 0}));
    EXPECT_EQ(bus.load<2>(0x1000), 0x2211u);  // the bus aligned it down
    EXPECT_EQ(out.destination, 0x1003u);
    EXPECT_EQ(out.remaining, 0u);

    test::FlatBus words;
    Output four = Output::to(0x2000, 4, 8);
    for (int i = 1; i <= 8; ++i) four.push(words, static_cast<uint8_t>(i));
    EXPECT_EQ(words.load<4>(0x2000), 0x04030201u);
    EXPECT_EQ(words.load<4>(0x2004), 0x08070605u);
}

TEST(Bios, DifferenceUnfilters) {
    struct Case {
        const char* what;
        std::vector<uint8_t> source;  // header then data
        bool sixteen, video;
        std::vector<uint8_t> expected;
        uint32_t write_count;
    };
    const Case cases[] = {
        {"8-bit", {0x81, 4, 0, 0, 1, 2, 3, 250}, false, false, {1, 3, 6, 0}, 4},
        {"8-bit as halfwords", {0x82, 4, 0, 0, 1, 2, 3, 250}, false, true, {1, 3, 6, 0}, 2},
        {"16-bit", {0x82, 4, 0, 0, 0xFF, 0xFF, 2, 0}, true, false, {0xFF, 0xFF, 1, 0}, 2},
        {"16-bit odd length", {0x82, 5, 0, 0, 1, 0, 1, 0, 9}, true, false, {1, 0, 2, 0, 0}, 2},
        {"16-bit length 1", {0x82, 1, 0, 0, 7, 0}, true, false, {0, 0}, 0},
        {"empty", {0x81, 0, 0, 0, 9}, false, false, {0}, 0},
    };
    for (const auto& c : cases) {
        test::FlatBus bus;
        std::copy(c.source.begin(), c.source.end(), bus.memory.begin() + 0x100);
        bus.logging = true;
        emu_arm::bios::diff_unfilter(bus, 0x100, 0x200, c.sixteen, c.video);
        EXPECT_EQ(writes(bus).size(), c.write_count) << c.what;
        for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(bus.memory[0x200 + i], c.expected[i]) << c.what << " " << i;
    }
}

// A run-length decoder in the BIOS's stream form: a flag byte, then data.
struct RunLength {
    int state = 0;  // 0 flag, 1 run byte, 2 literal bytes
    uint32_t count = 0;
    template <class B>
    void feed(uint8_t byte, Output& out, B& bus) {
        if (state == 0) {
            if (byte & 0x80) {
                count = (byte & 0x7F) + 3;
                state = 1;
            } else {
                count = (byte & 0x7F) + 1;
                state = 2;
            }
        } else if (state == 1) {
            for (uint32_t i = 0; i < count; ++i) out.push(bus, byte);
            state = 0;
        } else {
            out.push(bus, byte);
            if (--count == 0) state = 0;
        }
    }
};

TEST(Bios, ReadNormalFeedsUntilTheLengthIsReached) {
    test::FlatBus bus;
    // 6 bytes declared; the run of 5 and one literal, then bytes that must not be read.
    put_bytes(bus, 0x100, {0x30, 6, 0, 0, 0x82, 0xAA, 0x00, 0xBB, 0x85, 0xCC});
    RunLength decoder;
    bus.logging = true;
    emu_arm::bios::read_normal(bus, 0x100, 0x300, decoder);
    EXPECT_EQ(bus.memory[0x300], 0xAA);
    EXPECT_EQ(bus.memory[0x304], 0xAA);
    EXPECT_EQ(bus.memory[0x305], 0xBB);
    EXPECT_EQ(bus.memory[0x306], 0);
    size_t reads = 0;
    for (const auto& a : bus.log) reads += !a.write;
    EXPECT_EQ(reads, 1u + 4u);  // the header and exactly the four source bytes needed

    // A run longer than the declared length: the excess is ignored.
    test::FlatBus over;
    put_bytes(over, 0x100, {0x30, 2, 0, 0, 0x85, 0xEE});
    RunLength d2;
    emu_arm::bios::read_normal(over, 0x100, 0x300, d2);
    EXPECT_EQ(over.memory[0x301], 0xEE);
    EXPECT_EQ(over.memory[0x302], 0);

    test::FlatBus none;  // a zero length reads only the header
    none.logging = true;
    RunLength d3;
    emu_arm::bios::read_normal(none, 0x100, 0x300, d3);
    EXPECT_EQ(none.log.size(), 1u);
}

}  // namespace
