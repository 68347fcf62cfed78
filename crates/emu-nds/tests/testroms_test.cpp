// The public DS test programs, driven with key presses; their verdict pages are drawn into
// VRAM bank A (the display's LCDC framebuffer) and compared with pages checked once by eye.
#include "fixture.hpp"

using namespace nds_test;

namespace {

// Computes the common reflected CRC-32 (polynomial 0xEDB88320) one bit at a time, starting from
// all ones and inverting at the end. The mask 0u - (c & 1) is all ones when the low bit is set and
// zero otherwise, so the polynomial is XORed in only on those bits.
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Reads the whole file into a byte vector. A missing or unreadable file leaves the stream failed,
// so the vector comes back empty, and run_path treats that as an absent program.
std::vector<uint8_t> load_shared(const std::string& relative) {
    std::ifstream f(std::string(KIVREL_SHARED_DIR) + "/testroms/nds/" + relative, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Keys: a, b, s(tart), u(p), d(own); each press is held 4 frames and released 4 frames.
uint32_t run_path(const std::string& rom_path, const std::string& keys, int settle) {
    auto rom = load_shared(rom_path);
    // A return of 0 is how both suites tell that the ROM is absent; they skip the test on it.
    if (rom.empty()) return 0;
    auto m = boot_rom(std::move(rom));
    // Thirty idle frames let the program boot before the first key press.
    for (int f = 0; f < 30; ++f) m->run_frame();
    for (char c : keys) {
        // Any character other than a, b, s or u maps to bit 7, so 'd' and any unknown letter both
        // press down.
        int bit = c == 'a' ? 0 : c == 'b' ? 1 : c == 's' ? 3 : c == 'u' ? 6 : 7;
        // The key register is active low, so 0x3FF means nothing is held and clearing one bit
        // presses that key. For example, 'd' gives 0x3FF & ~0x80 = 0x37F.
        m->hw.keyinput = static_cast<uint16_t>(0x3FF & ~(1u << bit));
        for (int i = 0; i < 4; ++i) m->run_frame();
        m->hw.keyinput = 0x3FF;
        for (int i = 0; i < 4; ++i) m->run_frame();
    }
    // The settle frames give the verdict page time to be drawn before it is read. With "daa" and a
    // settle of 60, the program runs 30 + 3·8 + 60 = 114 frames in all.
    for (int f = 0; f < settle; ++f) m->run_frame();
    // 256 × 192 × 2 = 98304 bytes is one screen at two bytes per pixel, read from the start of
    // bank A.
    return crc32(m->hw.vram.banks[0].data(), 256 * 192 * 2);
}

// One test case: the name becomes the test's suffix, the keys are fed to run_path, and crc is the
// expected page checksum.
struct Page {
    const char* name;
    const char* keys;
    uint32_t crc;
};

// The page rockwrestler shows after a passed test: "OK" alone on grey.
constexpr uint32_t ROCK_OK = 0xC49CDAB9;

}  // namespace

class Rockwrestler : public ::testing::TestWithParam<Page> {};

TEST_P(Rockwrestler, TestPassesWithItsOkPage) {
    const Page& p = GetParam();
    // Each key string is some downs, an a, more downs and a second a; for example, Div64by32
    // "dddaddda" is three downs, a, three downs, a.
    uint32_t crc = run_path("rockwrestler/rockwrestler.nds", p.keys, 60);
    if (crc == 0) GTEST_SKIP() << "rockwrestler.nds not present";
    // On a mismatch, the actual checksum is printed in hex so it can be compared with the listed
    // value.
    EXPECT_EQ(crc, p.crc) << std::hex << crc;
}

// Every rockwrestler case expects the same OK page, so only the key strings tell the cases apart.
// The last argument turns each Page's name into the test name.
INSTANTIATE_TEST_SUITE_P(Nds, Rockwrestler,
                         ::testing::Values(Page{"ConditionCodes", "aa", ROCK_OK},
                                           Page{"Clz", "daa", ROCK_OK},
                                           Page{"QaddQsub", "dada", ROCK_OK},
                                           Page{"QdaddQdsub", "dadda", ROCK_OK},
                                           Page{"Smulxy", "daddda", ROCK_OK},
                                           Page{"Smlaxy", "dadddda", ROCK_OK},
                                           Page{"Smulwy", "daddddda", ROCK_OK},
                                           Page{"Smlawy", "dadddddda", ROCK_OK},
                                           Page{"Smlalxy", "daddddddda", ROCK_OK},
                                           Page{"Blx", "dadddddddda", ROCK_OK},
                                           Page{"LoadsIntoPc", "daddddddddda", ROCK_OK},
                                           Page{"LdmStm", "dadddddddddda", ROCK_OK},
                                           Page{"IpcSync", "ddaa", ROCK_OK},
                                           Page{"IpcFifo", "ddada", ROCK_OK},
                                           Page{"IpcFifoIrq", "ddadda", ROCK_OK},
                                           Page{"Sqrt32", "dddaa", ROCK_OK},
                                           Page{"Sqrt64", "dddada", ROCK_OK},
                                           Page{"Div32", "dddadda", ROCK_OK},
                                           Page{"Div64by32", "dddaddda", ROCK_OK},
                                           Page{"Div64by64", "dddadddda", ROCK_OK},
                                           Page{"Wramcnt", "ddddaa", ROCK_OK},
                                           Page{"Vramcnt", "ddddada", ROCK_OK},
                                           Page{"Tcm", "ddddadda", ROCK_OK}),
                         [](const auto& info) { return std::string(info.param.name); });

class Armwrestler : public ::testing::TestWithParam<Page> {};

TEST_P(Armwrestler, VerdictPage) {
    const Page& p = GetParam();
    // Armwrestler cases are k downs followed by start. Armv5te needs six downs while
    // ThumbLoadStore needs four; the skipped count of five is the unlisted THUMB LDM/STM page.
    uint32_t crc = run_path("armwrestler-fixed/armwrestler.nds", p.keys, 60);
    if (crc == 0) GTEST_SKIP() << "armwrestler.nds not present";
    EXPECT_EQ(crc, p.crc) << std::hex << crc;
}

// Every line of each page reads OK (checked by eye once). The THUMB LDM/STM page of this build
// draws its title and runs no test, so it is not listed.
INSTANTIATE_TEST_SUITE_P(Nds, Armwrestler,
                         ::testing::Values(Page{"ArmAlu", "s", 0x1E399DBD}, Page{"ArmLoadStore", "ds", 0x03AD9A70},
                                           Page{"ArmBlockTransfer", "dds", 0xDB613E43}, Page{"ThumbAlu", "ddds", 0xDD309757},
                                           Page{"ThumbLoadStore", "dddds", 0xCA5404A3}, Page{"Armv5te", "dddddds", 0xA879AA1F}),
                         [](const auto& info) { return std::string(info.param.name); });
