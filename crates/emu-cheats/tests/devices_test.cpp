/*
 * Checks how cheat text becomes operation lists, raw code pairs or error messages on each console.
 * The text is a bracketed name with an optional device tag on the first line, then codes on the
 * lines after it. Each device test feeds good and bad code blocks through check, which compares
 * the compiled operations or the exact error text. Other tests build encrypted codes with the
 * library's own encrypt functions and confirm that key state set by one cheat carries into later
 * cheats of the same parse but not into a new parse. The detection test pins the per-device scores
 * behind untagged Game Boy Advance codes and how ties between them are settled.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>

#include "emu_cheats/codebreaker.hpp"
#include "emu_cheats/detect.hpp"
#include "emu_cheats/gsa.hpp"
#include "emu_cheats/par3.hpp"
#include "helpers.hpp"

using namespace test;
using emu_cheats::ArdsPair;
using emu_cheats::CheatCode;
using emu_core::RomPatch;

namespace {

// A code block that must compile, and the exact operations expected from it; an empty list means
// the codes are accepted but do nothing.
struct OpsCase {
    const char* codes;
    std::vector<ops::Op> ops;
};

// A code block that must be refused, with the whole error text expected, including its line number
// and device name.
struct ErrorCase {
    const char* codes;
    std::string message;
};

void check(System system, const char* header, const std::vector<OpsCase>& good, const std::vector<ErrorCase>& bad) {
    for (const auto& c : good) {
        std::string text = std::string(header) + "\n" + c.codes + "\n";
        EXPECT_EQ(single(system, text), c.ops) << c.codes;
    }
    for (const auto& c : bad) {
        std::string text = std::string(header) + "\n" + c.codes + "\n";
        EXPECT_EQ(failed(system, text).message(), c.message) << c.codes;
    }
}

// Formats a 64-bit code as the two 8-digit hex words a GameShark Advance or Pro Action Replay line
// holds: 0x0420001012345678 becomes "04200010 12345678".
std::string hex16(uint64_t code) { return fmt::format("{:08X} {:08X}", uint32_t(code >> 32), uint32_t(code)); }
// Formats a CodeBreaker line, an 8-digit word and a 4-digit value: (0x32000010, 0x0063) becomes
// "32000010 0063".
std::string hex12(uint32_t w1, uint16_t v) { return fmt::format("{:08X} {:04X}", w1, v); }

}  // namespace

// In 01FF34C1 the first byte is the type, the second the value and the last two the address low
// byte first, so the write goes to 0xC134. A 9x type becomes a banked write whose bank is the low
// digit (1 for 91), spaces inside a code are accepted, and a raw ADDRESS:VALUE patch may follow on
// its own line.
TEST(GameBoy, GameShark) {
    check(System::Gb, "[x] gs",
          {{"01FF34C1", {ops::Write{1, 0xC134, 0xFF}}},
           {"91FF34D0\nC000:2", {ops::BankedWrite{1, 0xFF, 0xD034}, ops::Write{1, 0xC000, 2}}},
           {"80 05 00 A0", {ops::BankedWrite{0, 0x05, 0xA000}}}},
          {{"02FF34C1", "line 2 (GameShark): code type 02 is not supported (01, 8x and 9x are)"},
           {"01FF34C1\nA0FF34C1", "line 3 (GameShark): code type A0 is not supported (01, 8x and 9x are)"}});
}

// A six-digit code patches with no compare byte, while a nine-digit one carries it (0x32 for
// 0FF-13E-2A2). Several codes on one line are joined by '+', each becoming its own RomPatches
// operation, and dashes are optional, as 01AB2C shows.
TEST(GameBoy, GameGenie) {
    check(System::Gb, "[x] gg",
          {{"01A-B2C 0FF-13E-2A2+7C0-45D",
            {ops::RomPatches{{{0x3AB2, 0x01, std::nullopt}}}, ops::RomPatches{{{0x1F13, 0x0F, 0x32}}},
             ops::RomPatches{{{0x2045, 0x7C, std::nullopt}}}}},
           {"01AB2C\nC000:05", {ops::RomPatches{{{0x3AB2, 0x01, std::nullopt}}}, ops::Write{1, 0xC000, 5}}}},
          {{"ABCDEFG", "line 2 (Game Genie): a Game Genie code is ABC-DEF or ABC-DEF-GHI, not \"ABCDEFG\""},
           {"01A-B27", "line 2 (Game Genie): 01A-B27 patches 8AB2, outside the ROM (0000-7FFF)"},
           {"01A-B2C\nC000:123456789", "line 3 (Game Genie): a value has 1 to 8 hex digits: \"123456789\""}});
    // Detected from the dash on a Game Boy game.
    auto cheats = parsed(System::Gb, "[x]\n01A-B2C\n");
    ASSERT_EQ(cheats.size(), 1u);
    EXPECT_EQ(cheats[0].device, Device::Gg);
}

// Type 0 codes compile to nothing. Type 5's value counts 16-bit units of the data lines after it,
// six bytes per line, so 0003 takes all of 11223344 5566, 0002 keeps only four bytes, 0004 reads a
// second line for eight, and 0000 reads none so a raw patch may follow. Conditional types cover
// the one operation after them, and type D always tests the joypad register at 0x04000130.
TEST(CodeBreaker, CodeTypes) {
    check(System::Gba, "[x] cb",
          {{"02000000 FFFF 1 2000000 FFFF", {}},
           {"22000010 00F0", {ops::Modify{2, 0, 0x02000010, 0xF0}}},
           {"32000010 1234", {ops::Write{1, 0x02000010, 0x34}}},
           {"4200AAAA 0001\n00100003 0002", {ops::Slide{2, 0x0200AAAA, 1, 3, 2, 0x10}}},
           {"5200AAAA 0003\n11223344 5566", {ops::Bytes{0x0200AAAA, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}}}},
           {"5200AAAA 0002\n11223344 5566", {ops::Bytes{0x0200AAAA, {0x11, 0x22, 0x33, 0x44}}}},
           {"5200AAAA 0004\n11223344 5566\n77889900 AABB",
            {ops::Bytes{0x0200AAAA, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88}}}},
           {"5200AAAA 0000\n2000000:1", {ops::Write{1, 0x2000000, 1}}},
           {"62000010 00F0", {ops::Modify{2, 1, 0x02000010, 0xF0}}},
           {"72000010 0005", {ops::If{0, 2, 0x02000010, 5, 1}}},
           {"82000010 1234", {ops::Write{2, 0x02000010, 0x1234}}},
           {"A2000010 0005", {ops::If{1, 2, 0x02000010, 5, 1}}},
           {"B2000010 0005", {ops::If{3, 2, 0x02000010, 5, 1}}},
           {"C2000010 0005", {ops::If{2, 2, 0x02000010, 5, 1}}},
           {"D0000020 0010", {ops::If{7, 2, 0x04000130, 0x10, 1}}},
           {"E2000010 0001", {ops::Modify{2, 2, 0x02000010, 1}}},
           {"F2000010 0100", {ops::If{6, 2, 0x02000010, 0x100, 1}}}},
          {{"D0000021 0010", "line 2 (CodeBreaker): a type D code tests the joypad, D0000020; found D0000021"},
           {"4200AAAA 0001", "line 2 (CodeBreaker): the cheat ends before the second line of a type 4 slide code"},
           {"4200AAAA 0001\n2000000:1",
            "line 3 (CodeBreaker): expected the second line of a type 4 slide code before this patch"},
           {"5200AAAA 0004\n11223344 5566\n2000000:1",
            "line 4 (CodeBreaker): expected the rest of a type 5 code's bytes before this patch"},
           {"5200AAAA 0004\n11223344 5566", "line 3 (CodeBreaker): the cheat ends before the rest of a type 5 code's bytes"}});
}

TEST(CodeBreaker, EncryptionCarriesIntoLaterCheats) {
    const uint32_t seed_w1 = 0x9123456A;
    const uint16_t seed_v = 0x3C07;
    emu_cheats::CodeBreakerKey key;
    // set_up turns the seed code into key state, and the test requires that state to come out
    // switched on.
    emu_cheats::codebreaker::set_up(key, seed_w1, seed_v);
    ASSERT_TRUE(key.on);

    // Every code survives encryption and decryption.
    std::mt19937 rng(3);
    // encrypt and decrypt must undo each other for arbitrary words, so 1000 pairs from a
    // fixed-seed generator are checked bit for bit.
    for (int i = 0; i < 1000; ++i) {
        uint32_t w1 = rng(), w1p = w1;
        uint16_t v = uint16_t(rng()), vp = v;
        emu_cheats::codebreaker::encrypt(key, w1p, vp);
        emu_cheats::codebreaker::decrypt(key, w1p, vp);
        ASSERT_EQ(w1p, w1);
        ASSERT_EQ(vp, v);
    }

    // A one-byte type 3 write of 0x63 to 0x02000010, encrypted here so the parser can only read it
    // with the key set up by the earlier [key] cheat.
    uint32_t w1 = 0x32000010;
    uint16_t v = 0x0063;
    emu_cheats::codebreaker::encrypt(key, w1, v);
    std::string encrypted = hex12(w1, v);
    std::string text = "[key] cb\n" + hex12(seed_w1, seed_v) + "\n[lives] cb\n" + encrypted + "\n";
    auto cheats = parsed(System::Gba, text);
    ASSERT_EQ(cheats.size(), 2u);
    // The seed code itself yields no operations; its effect shows only in the next cheat.
    EXPECT_TRUE(ops_of(cheats[0]).empty());
    EXPECT_EQ(ops_of(cheats[1]), (std::vector<ops::Op>{ops::Write{1, 0x02000010, 0x63}}));
    // The same text parsed again starts unencrypted; without the key cheat the code reads as written.
    EXPECT_EQ(parsed(System::Gba, text), cheats);
    auto alone = emu_cheats::parse(System::Gba, "[lives] cb\n" + encrypted + "\n");
    // Parsing may fail or produce other operations, so either outcome is accepted as long as it
    // differs from the decrypted write.
    EXPECT_TRUE(!alone || ops_of((*alone)[0]) != ops_of(cheats[1]));
}

TEST(ActionReplayDs, Checks) {
    // Parses an untagged Nintendo DS cheat, requires it to be detected as Action Replay DS and
    // returns its raw pairs, or no pairs when the parse gives no cheats.
    auto pairs = [](const char* codes) {
        auto cheats = parsed(System::Nds, std::string("[x]\n") + codes + "\n");
        if (cheats.empty()) return std::vector<ArdsPair>{};
        EXPECT_EQ(cheats[0].device, Device::Ards);
        return std::get<CheatCode::ActionReplayDs>(cheats[0].code.value).pairs;
    };
    // An E code carries its byte count in the second word; 0x10 bytes at eight per line need both
    // data lines, which are kept as ordinary pairs.
    EXPECT_EQ(pairs("E2000000 00000010\n11111111 22222222\n33333333 44444444"),
              (std::vector<ArdsPair>{{0xE2000000, 0x10}, {0x11111111, 0x22222222}, {0x33333333, 0x44444444}}));
    // Data lines are not checked, even when they look like refused codes.
    EXPECT_EQ(pairs("E2000000 00000004\nC5000000 00000000").size(), 2u);
    EXPECT_EQ(pairs("D4000000 00000010"), (std::vector<ArdsPair>{{0xD4000000, 0x10}}));
    // A name with no codes still yields one cheat, of the Raw device.
    auto empty = parsed(System::Nds, "[x]\n");
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_EQ(empty[0].device, Device::Raw);

    const std::vector<ErrorCase> bad = {
        {"E2000000 00000010\n11111111 22222222", "line 2 (Action Replay DS): an E code copying 16 bytes needs 2 data lines after it; the cheat has 1"},
        {"C5000000 00000000", "line 2 (Action Replay DS): code type C5 is not supported yet"},
        {"C4000000 00000000", "line 2 (Action Replay DS): code type C4 is not supported yet"},
        {"C1000000 00000000", "line 2 (Action Replay DS): unknown code type C1"},
        {"02000000 00000001\nDE000000 00000000", "line 3 (Action Replay DS): unknown code type DE"},
        {"D4000001 00000010", "line 2 (Action Replay DS): D4 with an operation in its first word (a melonDS extension) is not supported"},
        {"02000000 00000001\n2000000:1", "line 3 (Action Replay DS): raw ADDRESS:VALUE patches can't be mixed with Action Replay DS codes; give them a cheat of their own"},
    };
    check(System::Nds, "[x] ards", {}, bad);
}

// The top digit of the first word is the type and the rest the address: 2 writes 32 bits, 0 the
// low byte (0xAB of 0x12AB) and 1 the low halfword. A type 3 count of n lists n−1 addresses, two
// per following line, so count 1 compiles to nothing and the unused FFFFFFFF is dropped. Type 6
// patches ROM little-endian, its 0x80 field landing at 0x08000100. For E the compared value 0x1234
// sits in the first word, the address in the second, and 03 makes the condition cover three
// operations.
TEST(GameSharkAdvance, Codes) {
    check(System::Gba, "[x] gsa-raw",
          {{"22000100 0000ABCD", {ops::Write{4, 0x02000100, 0xABCD}}},
           {"02000100 000012AB", {ops::Write{1, 0x02000100, 0xAB}}},
           {"12000100 000012AB", {ops::Write{2, 0x02000100, 0x12AB}}},
           {"30000003 12345678\n02000000 02000010", {ops::WriteList{4, 0x12345678, {0x02000000, 0x02000010}}}},
           {"30000002 12345678\n02000000 02000010", {ops::WriteList{4, 0x12345678, {0x02000000}}}},
           {"30000001 12345678", {}},
           {"30000004 12345678\n02000000 02000010\n02000020 FFFFFFFF",
            {ops::WriteList{4, 0x12345678, {0x02000000, 0x02000010, 0x02000020}}}},
           {"60000080 0000BEEF", {ops::RomPatches{{{0x08000100, 0xEF, std::nullopt}, {0x08000101, 0xBE, std::nullopt}}}}},
           {"80F00000 00000001", {}},
           {"DEADFACE 00001234", {}},
           {"12345678 001DC0DE", {}},
           {"D2000010 00001234", {ops::If{0, 2, 0x02000010, 0x1234, 1}}},
           {"E0031234 02000010", {ops::If{0, 2, 0x02000010, 0x1234, 3}}},
           {"F0000000 00000000", {}}},
          {{"80000000 00000001", "line 2 (GameShark Advance (unencrypted)): type 8 codes write only while the GameShark's button is held, and there is no such button here"},
           {"30010002 00000000", "line 2 (GameShark Advance (unencrypted)): unknown code 30010002 00000000"},
           {"61000000 00000000", "line 2 (GameShark Advance (unencrypted)): unknown code 61000000 00000000"},
           {"D2000010 00010000", "line 2 (GameShark Advance (unencrypted)): unknown code D2000010 00010000"},
           {"E1000000 00000000", "line 2 (GameShark Advance (unencrypted)): unknown code E1000000 00000000"},
           {"42000000 00000000", "line 2 (GameShark Advance (unencrypted)): unknown code 42000000 00000000"},
           {"30000003 12345678", "line 2 (GameShark Advance (unencrypted)): the cheat ends before the rest of a type 3 code's addresses"},
           {"30000003 12345678\n2000000:1", "line 3 (GameShark Advance (unencrypted)): expected the rest of a type 3 code's addresses before this patch"}});
}

// In the block case the IF covers three operations, the two writes and the Skip that ELSE compiles
// to, so a failed test lands on the else write, a passing one runs the writes and then skips it;
// ENDIF compiles to nothing. C8 covers all remaining operations, and 00000000 00000000 becomes a
// Skip that ends the cheat.
TEST(ProActionReplay, Codes) {
    const ops::If block_if{0, 1, 0x02000000, 0x05, 0};
    // The value words pack several fields: in 00000163 the digit above the fill byte 63 is the
    // count minus one, so two bytes are filled, and 03020004 gives increment 3, count 2 and a step
    // of 16 bytes, four times the 0004 field. Pointer writes hold their offset above the value in
    // units of the width, so 04 for bytes and 0002 for halfwords both give 4.
    check(System::Gba, "[x] par3-raw",
          {{"00000000 82200000\n0000BEEF 00100001", {ops::Slide{2, 0x02000000, 0xBEEF, 16, 2, 0}}},
           {"00000000 84200010\n12345678 03020004", {ops::Slide{4, 0x02000010, 0x12345678, 2, 16, 3}}},
           {"00000000 18000080\n0000BEEF 00000000", {ops::RomPatches{{{0x08000100, 0xEF, std::nullopt}, {0x08000101, 0xBE, std::nullopt}}}}},
           {"00200010 00000163", {ops::Slide{1, 0x02000010, 0x63, 2, 1, 0}}},
           {"02200010 00011234", {ops::Slide{2, 0x02000010, 0x1234, 2, 2, 0}}},
           {"04200010 12345678", {ops::Write{4, 0x02000010, 0x12345678}}},
           {"40200010 00000463", {ops::PointerWrite{1, 0x02000010, 4, 0x63}}},
           {"42200010 00021234", {ops::PointerWrite{2, 0x02000010, 4, 0x1234}}},
           {"44200010 12345678", {ops::PointerWrite{4, 0x02000010, 0, 0x12345678}}},
           {"80200010 00000001", {ops::Modify{1, 2, 0x02000010, 1}}},
           {"82200010 00000001", {ops::Modify{2, 2, 0x02000010, 1}}},
           {"84200010 00000001", {ops::Modify{4, 2, 0x02000010, 1}}},
           {"C6000130 000003FF", {ops::WriteIo{2, 0x04000130, 0x3FF}}},
           {"C7000130 000103FF", {ops::WriteIo{4, 0x04000130, 0x103FF}}},
           {"C4000000 00000000", {}},
           {"00000000 08000000", {}},
           {"08200010 00000005", {ops::If{0, 1, 0x02000010, 5, 1}}},
           {"50200010 00000005", {ops::If{1, 1, 0x02000010, 5, 2}}},
           {"C8200010 00000005", {ops::If{0, 1, 0x02000010, 5, UINT64_MAX}}},
           {"3E200010 12345678", {ops::If{8, 4, 0x02000010, 0x12345678, 1}}},
           {"38200010 00000005", {ops::If{6, 1, 0x02000010, 5, 1}}},
           // Block: IF, two writes, ELSE, one write, ENDIF.
           {"88200000 00000005\n04200010 00000001\n04200014 00000002\n00000000 60000000\n04200018 00000003\n00000000 40000000",
            {ops::If{0, 1, 0x02000000, 5, 3}, ops::Write{4, 0x02000010, 1}, ops::Write{4, 0x02000014, 2}, ops::Skip{1},
             ops::Write{4, 0x02000018, 3}}},
           // IF with its ENDIF and no ELSE; a raw patch counts as an operation.
           {"88200000 00000005\n2000000:1\n00000000 40000000\n04200010 00000001",
            {ops::If{0, 1, 0x02000000, 5, 1}, ops::Write{1, 0x2000000, 1}, ops::Write{4, 0x02000010, 1}}},
           // An IF left open covers the rest of the cheat.
           {"88200000 00000005\n04200010 00000001\n04200014 00000001",
            {ops::If{0, 1, 0x02000000, 5, 2}, ops::Write{4, 0x02000010, 1}, ops::Write{4, 0x02000014, 1}}},
           {"04200010 00000001\n00000000 00000000\n04200014 00000001",
            {ops::Write{4, 0x02000010, 1}, ops::Skip{UINT64_MAX}, ops::Write{4, 0x02000014, 1}}}},
          {{"00000000 60000000", "line 2 (Pro Action Replay v3 (unencrypted)): ELSE without a block conditional before it"},
           {"00000000 40000000", "line 2 (Pro Action Replay v3 (unencrypted)): ENDIF without a block conditional before it"},
           {"88200000 00000005\n00000000 60000000\n00000000 60000000", "line 4 (Pro Action Replay v3 (unencrypted)): a second ELSE in one block"},
           {"00000000 10000000", "line 2 (Pro Action Replay v3 (unencrypted)): button codes write only while the Action Replay's button is held, and there is no such button here"},
           {"00000000 00000001", "line 2 (Pro Action Replay v3 (unencrypted)): unknown code 00000000 00000001"},
           {"00000000 20000000", "line 2 (Pro Action Replay v3 (unencrypted)): unknown code 00000000 20000000"},
           {"01200010 00000001", "line 2 (Pro Action Replay v3 (unencrypted)): unknown code 01200010 00000001"},
           {"06200010 00000001", "line 2 (Pro Action Replay v3 (unencrypted)): unknown code 06200010 00000001"},
           {"C0200010 00000001", "line 2 (Pro Action Replay v3 (unencrypted)): unknown code C0200010 00000001"},
           {"00000000 82200000", "line 2 (Pro Action Replay v3 (unencrypted)): the cheat ends before the second line of a slide code"},
           {"00000000 18000080\n2000000:1", "line 3 (Pro Action Replay v3 (unencrypted)): expected the second line of a ROM patch code before this patch"}});
    (void)block_if;
}

TEST(Tea, KnownVectorAndRoundTrip) {
    emu_cheats::TeaKey zero;
    EXPECT_EQ(emu_cheats::gsa::tea_encrypt(zero, 0), 0x41EA3A0A94BAA940ull);
    // Keys::fresh supplies the starting keys, one per encrypted device; the par3 key is used for
    // the round trip over 100 random 64-bit codes from a fixed seed.
    auto keys = emu_cheats::Keys::fresh();
    std::mt19937_64 rng(9);
    for (int i = 0; i < 100; ++i) {
        uint64_t c = rng();
        EXPECT_EQ(emu_cheats::gsa::tea_decrypt(keys.par3, emu_cheats::gsa::tea_encrypt(keys.par3, c)), c);
    }
}

TEST(GameSharkAdvance, EncryptedCodesAndReseeding) {
    const auto fresh = emu_cheats::Keys::fresh();
    // Encrypts a decoded 64-bit code under the given key and formats it as the two hex words a
    // cheat line holds.
    auto enc_gsa = [&](const emu_cheats::TeaKey& key, uint64_t code) { return hex16(emu_cheats::gsa::tea_encrypt(key, code)); };

    // Encrypted with the starting key, read as gsa with the tag and without one.
    std::string write = enc_gsa(fresh.gsa, 0x2200010000001234);
    for (const char* header : {"[x] gsa", "[x]"}) {
        auto cheats = parsed(System::Gba, std::string(header) + "\n" + write + "\n");
        ASSERT_EQ(cheats.size(), 1u) << header;
        EXPECT_EQ(cheats[0].device, Device::Gsa) << header;
        EXPECT_EQ(ops_of(cheats[0]), (std::vector<ops::Op>{ops::Write{4, 0x02000100, 0x1234}})) << header;
    }
    // An untagged code encrypted with the par3 key is detected as Pro Action Replay and decrypted
    // to a word write.
    std::string par3_write = hex16(emu_cheats::gsa::tea_encrypt(fresh.par3, 0x0420001012345678));
    auto par3 = parsed(System::Gba, "[x]\n" + par3_write + "\n");
    ASSERT_EQ(par3.size(), 1u);
    EXPECT_EQ(par3[0].device, Device::Par3);
    EXPECT_EQ(ops_of(par3[0]), (std::vector<ops::Op>{ops::Write{4, 0x02000010, 0x12345678}}));

    // A DEADFACE code re-seeds the gsa key for the codes after it, in later cheats too; par3 keeps its key.
    emu_cheats::TeaKey seeded = fresh.gsa;
    emu_cheats::gsa::reseed(seeded, 0x1234);
    // Reseeding must change the key words, or the later checks would pass with the old key.
    EXPECT_NE(seeded.k, fresh.gsa.k);
    // Each code is encrypted with the key that must be in force when the parser reaches it: the
    // DEADFACE line with the starting key, everything after it with the key reseeded by 0x1234.
    std::string text = "[seed] gsa\n" + enc_gsa(fresh.gsa, 0xDEADFACE00001234) + "\n" +
                       enc_gsa(seeded, 0x2200010000000001) + "\n[later] gsa\n" + enc_gsa(seeded, 0x2200010400000002) +
                       "\n[other] par3\n" + par3_write + "\n";
    auto cheats = parsed(System::Gba, text);
    ASSERT_EQ(cheats.size(), 3u);
    // The DEADFACE line compiles to nothing, so the first cheat holds only the write after it.
    EXPECT_EQ(ops_of(cheats[0]), (std::vector<ops::Op>{ops::Write{4, 0x02000100, 1}}));
    EXPECT_EQ(ops_of(cheats[1]), (std::vector<ops::Op>{ops::Write{4, 0x02000104, 2}}));
    EXPECT_EQ(ops_of(cheats[2]), (std::vector<ops::Op>{ops::Write{4, 0x02000010, 0x12345678}}));
    // Without the re-seeding cheat, the later code does not decrypt to the write.
    auto alone = emu_cheats::parse(System::Gba, "[later] gsa\n" + enc_gsa(seeded, 0x2200010400000002) + "\n");
    EXPECT_TRUE(!alone || ops_of((*alone)[0]) != ops_of(cheats[1]));

    // Re-seeding: byte i of word j is A[s1 + i] + B[s0 + j].
    emu_cheats::TeaKey k = fresh.gsa;
    emu_cheats::gsa::reseed(k, 0xABCD);
    // The seed 0xABCD splits into s0 = 0xCD, its low byte, and s1 = 0xAB, its high byte; the
    // uint8_t casts make table indices wrap at 256.
    uint8_t s0 = 0xCD, s1 = 0xAB;
    uint8_t byte0 = uint8_t(k.seed_a[s1] + k.seed_b[uint8_t(s0 + 2)]);
    // Byte 0 is the word's most significant byte and byte 3 its least, as the shift and mask show.
    EXPECT_EQ(k.k[2] >> 24, byte0);
    uint8_t byte3 = uint8_t(k.seed_a[uint8_t(s1 + 3)] + k.seed_b[uint8_t(s0 + 2)]);
    EXPECT_EQ(k.k[2] & 0xFF, byte3);
}

TEST(Detection, Scores) {
    using emu_cheats::detect::gsa_score;
    using emu_cheats::detect::par3_score;
    // Each case holds decoded codes and the score gsa_score and par3_score must give them. For
    // gsa, a byte write of 0x63 scores 8 where 0x163 scores 4, and a DEADFACE line with a nonzero
    // upper value half drops from 100 to −8.
    struct Case {
        std::vector<uint64_t> codes;
        int64_t gsa, par3;
    } cases[] = {
        {{0x12345678001DC0DEull}, 100, 100},
        {{0xDEADFACE00001234ull}, 100, 100},
        {{0xDEADFACE00011234ull}, -4 - 4, 4},
        {{0x0200010000000063ull}, 8, -4},
        {{0x0200010000000163ull}, 4, -4},
        {{0x0400010000000001ull}, 6, -4},
        // A type 3 list: the address codes after it are not scored.
        {{0x3000000512345678ull, 0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFFull, 0x0200000000000001ull}, 4 + 8, -8 - 16 - 16 - 4},
        {{0x0000000082200000ull, 0xFFFFFFFFFFFFFFFFull}, 8 - 16, 8},
        {{0x0000000000000000ull}, -4, 4},
        {{0xC600013000000001ull}, -16, 6},
        {{0x88200000000000FFull}, 4, 8},
        {{0x88200000000001FFull}, 4, 4},
        {{0x8F500000000000FFull}, -16, -16},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(gsa_score(c.codes), c.gsa) << std::hex << c.codes[0];
        EXPECT_EQ(par3_score(c.codes), c.par3) << std::hex << c.codes[0];
    }
    // Tied candidates that compile differently need a tag.
    EXPECT_EQ(failed(System::Gba, "[x]\nF6000000 00000000\n").message(),
              "line 2: these codes read as both GameShark Advance (unencrypted) and Pro Action Replay v3 (unencrypted); "
              "add a device tag after the name, such as \"[name] gsa-raw\" or \"[name] par3-raw\"");
    // Tied candidates that compile to the same operations choose the first of them.
    auto cheats = parsed(System::Gba, "[x]\n00000000 001DC0DE\n");
    ASSERT_EQ(cheats.size(), 1u);
    EXPECT_EQ(cheats[0].device, Device::GsaRaw);
}
