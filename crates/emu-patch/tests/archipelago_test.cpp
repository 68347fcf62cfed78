/*
 * Tests the Archipelago patch path: ZIP archives whose archipelago.json manifest lists a procedure
 * of named steps, such as apply_tokens and apply_bsdiff4, each reading one member of the archive.
 * Local builders assemble every layer by hand: a ZIP writer with deflated or stored members,
 * bzip2-compressed BSDIFF40 patches and binary token lists, so each case can break exactly one
 * field. Most tests go through emu_patch::apply with a ROM and an output size limit and compare
 * either the bytes or the PatchError. Others call the archive opener, member reader, token and
 * bsdiff functions directly. One test compares against the external bsdiff tool and depends on
 * test::have finding it.
 */
#include <gtest/gtest.h>

#include <bzlib.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "emu_patch/archipelago.hpp"
#include "emu_patch/patch.hpp"
#include "helpers.hpp"
#include "kivrel_test/memory_cap.hpp"
#include "kivrel_test/text.hpp"
#include "kivrel_test/tools.hpp"

using emu_patch::PatchError;
using test::Bytes;
using test::bytes;
namespace ap = emu_patch::archipelago;

namespace {

// 0x20000000 is 512 MiB, far above any output here, so only cases that pass their own small limit
// can hit too_big.
constexpr uint64_t kLimit = 0x20000000;

// One archive member; deflate selects ZIP method 8 (raw deflate), otherwise method 0 (stored).
struct Entry {
    std::string name;
    Bytes data;
    bool deflate = true;
};

// A minimal ZIP writer: local headers, central directory, end record.
Bytes zip(const std::vector<Entry>& entries) {
    // out receives each local header followed by its body; central collects the directory entries,
    // which are only appended after every member is written.
    Bytes out, central;
    for (const auto& e : entries) {
        Bytes body = e.data;
        if (e.deflate) {
            z_stream z{};
            // windowBits of -15 makes raw deflate with no zlib header or trailer, which is what
            // ZIP method 8 holds.
            deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
            // deflateBound is the worst case for this input, so the single deflate call with
            // Z_FINISH always fits; the buffer is then cut to total_out.
            body.resize(deflateBound(&z, e.data.size()));
            z.next_in = const_cast<Bytef*>(e.data.data());
            z.avail_in = uInt(e.data.size());
            z.next_out = body.data();
            z.avail_out = uInt(body.size());
            deflate(&z, Z_FINISH);
            body.resize(z.total_out);
            deflateEnd(&z);
        }
        // The CRC covers the uncompressed bytes, whichever method stores them.
        uint32_t crc = emu_patch::crc32(e.data);
        // Taken before the local header is written, so it is the header's own start; the central
        // entry records it for the reader to find the member.
        uint32_t offset = uint32_t(out.size());
        // Writes the fields the local header and the central entry share: version needed 20, flags
        // 0, method, a zero time and date word, CRC, compressed and uncompressed sizes, name
        // length and a zero extra length. With the 4-byte signature the local header is 30 bytes
        // before the name.
        auto common = [&](Bytes& b) {
            test::put16(b, 20);
            test::put16(b, 0);
            test::put16(b, e.deflate ? 8 : 0);
            test::put32(b, 0);
            test::put32(b, crc);
            test::put32(b, uint32_t(body.size()));
            test::put32(b, uint32_t(e.data.size()));
            test::put16(b, uint16_t(e.name.size()));
            test::put16(b, 0);
        };
        test::put32(out, 0x04034b50);
        common(out);
        out.insert(out.end(), e.name.begin(), e.name.end());
        out.insert(out.end(), body.begin(), body.end());
        // A central entry adds a version-made-by field before the shared fields, and after them a
        // comment length, disk number, internal and external attributes and the local header
        // offset.
        test::put32(central, 0x02014b50);
        test::put16(central, 20);
        common(central);
        test::put16(central, 0);
        test::put16(central, 0);
        test::put16(central, 0);
        test::put32(central, 0);
        test::put32(central, offset);
        central.insert(central.end(), e.name.begin(), e.name.end());
    }
    uint32_t cd_offset = uint32_t(out.size());
    out.insert(out.end(), central.begin(), central.end());
    // The end record is 22 bytes: signature, two disk numbers, the entry count twice, directory
    // size and offset, and a zero comment length.
    test::put32(out, 0x06054b50);
    test::put16(out, 0);
    test::put16(out, 0);
    test::put16(out, uint16_t(entries.size()));
    test::put16(out, uint16_t(entries.size()));
    test::put32(out, uint32_t(central.size()));
    test::put32(out, cd_offset);
    test::put16(out, 0);
    return out;
}

// dump() with no indent gives compact JSON text.
Bytes json(const nlohmann::json& j) { return bytes(j.dump()); }

// A procedure array: each step a [name, [arguments...]] pair.
nlohmann::json proc(std::vector<std::pair<nlohmann::json, nlohmann::json>> steps) {
    // Each step becomes a two-item array, matching the [name, [arguments]] shape the manifest
    // parser checks.
    nlohmann::json a = nlohmann::json::array();
    for (auto& [name, args] : steps) a.push_back(nlohmann::json::array({name, args}));
    return a;
}
nlohmann::json args(std::initializer_list<nlohmann::json> items) {
    nlohmann::json a = nlohmann::json::array();
    for (const auto& i : items) a.push_back(i);
    return a;
}

// Compresses with bzip2 at block size 9, as BSDIFF40 blocks and ap::unpack expect.
Bytes bz2(const Bytes& in) {
    // Input plus 1% plus 600 bytes covers bzip2's worst-case growth; size is also the in-out
    // length the call rewrites with the real output length.
    unsigned int size = unsigned(in.size() + in.size() / 100 + 600);
    Bytes out(size);
    char none = 0;
    // An empty vector may have no data pointer, so the call is given the address of a local byte
    // and a length of zero.
    char* source = in.empty() ? &none : const_cast<char*>(reinterpret_cast<const char*>(in.data()));
    int rc = BZ2_bzBuffToBuffCompress(reinterpret_cast<char*>(out.data()), &size, source, unsigned(in.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(size);
    return out;
}

// BSDIFF offsets are 8 little-endian bytes of magnitude with the top bit as the sign: -2 becomes
// 02 00 00 00 00 00 00 80.
void off(Bytes& b, int64_t v) {
    uint64_t raw = v < 0 ? (uint64_t(-v) | (1ull << 63)) : uint64_t(v);
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(raw >> (8 * i)));
}

// One control entry: add bytes (diff plus old), copy bytes taken verbatim from extra, then move
// the old-file position by seek.
struct Triple {
    int64_t add, copy, seek;
};

// A BSDIFF40 patch from its parts; `control_raw` overrides the control block's bytes.
Bytes bsdiff(const std::vector<Triple>& triples, const Bytes& diff, const Bytes& extra, int64_t new_size,
             std::optional<Bytes> control_raw = {}) {
    Bytes control;
    for (const auto& t : triples) {
        off(control, t.add);
        off(control, t.copy);
        off(control, t.seek);
    }
    // Replacing the whole control block lets a case supply a length that is not a whole number of
    // 24-byte entries, or a block far larger than its entries.
    if (control_raw) control = *control_raw;
    Bytes c = bz2(control), d = bz2(diff), e = bz2(extra);
    // The 32-byte header is the magic, compressed control length, compressed diff length and new
    // size; the three compressed blocks follow in that order.
    Bytes out = bytes("BSDIFF40");
    off(out, int64_t(c.size()));
    off(out, int64_t(d.size()));
    off(out, new_size);
    for (const Bytes* part : {&c, &d, &e}) out.insert(out.end(), part->begin(), part->end());
    return out;
}

// One edit: type picks the operation, offset is where it lands in the game, and payload is its
// operand.
struct Token {
    uint8_t type;
    uint32_t offset;
    Bytes payload;
};

// Layout, all little-endian: a u32 count, then for each token a type byte, a u32 offset, a u32
// payload length and the payload.
Bytes token_list(const std::vector<Token>& tokens) {
    Bytes b;
    test::put32(b, uint32_t(tokens.size()));
    for (const auto& t : tokens) {
        b.push_back(t.type);
        test::put32(b, t.offset);
        test::put32(b, uint32_t(t.payload.size()));
        b.insert(b.end(), t.payload.begin(), t.payload.end());
    }
    return b;
}

// The 8-byte payload of copy (type 1: length, source offset) and fill (type 2: length, byte value)
// tokens.
Bytes pair32(uint32_t a, uint32_t b) {
    Bytes out;
    test::put32(out, a);
    test::put32(out, b);
    return out;
}

// The token list is stored, not deflated, and the one-step procedure names it, so each case tests
// only the token applier.
Bytes tokens_patch(const std::vector<Token>& tokens) {
    return zip({{"archipelago.json", json({{"procedure", proc({{"apply_tokens", args({"t.bin"})}})}})},
                {"t.bin", token_list(tokens), false}});
}

}  // namespace

TEST(Archipelago, OpeningErrors) {
    const Bytes rom = bytes("rom");
    // A valid JSON object a little over 1 MiB long, used to show an oversized manifest is reported
    // as not_a_patch rather than damaged.
    Bytes big_manifest = bytes("{\"x\": \"");
    big_manifest.resize((1 << 20) + 10, 'a');
    big_manifest.insert(big_manifest.end(), {'"', '}'});
    Bytes no_directory = zip({{"archipelago.json", bytes("{}")}});
    // Cutting the last 22 bytes removes exactly the end record, leaving local header and directory
    // intact.
    no_directory.resize(no_directory.size() - 22);
    // Each patch is paired with the one error apply must return. Together the cases fix an order:
    // a step naming an absent member is damaged even when the step name is unknown, and only a
    // step whose member exists is reported as unsupported.
    struct Case {
        const char* name;
        Bytes patch;
        PatchError error;
    } cases[] = {
        {"not an archive", bytes("PK\x03\x04 and nothing else"), PatchError::damaged()},
        {"no end record", no_directory, PatchError::damaged()},
        {"no manifest", zip({{"delta.bsdiff4", bytes("x")}}), PatchError::not_a_patch()},
        {"manifest too big", zip({{"archipelago.json", big_manifest}}), PatchError::not_a_patch()},
        {"manifest not json", zip({{"archipelago.json", bytes("{nope")}}), PatchError::damaged()},
        {"trailing text after json", zip({{"archipelago.json", bytes("{} x")}}), PatchError::damaged()},
        {"newer format", zip({{"archipelago.json", json({{"compatible_version", 8}})}}),
         PatchError::unsupported("a newer Archipelago's patch format")},
        {"procedure of its own", zip({{"archipelago.json", json({{"procedure", "run"}})}}),
         PatchError::unsupported("a procedure of the game's own")},
        {"step of three items", zip({{"archipelago.json", json({{"procedure", nlohmann::json::array({nlohmann::json::array({"apply_tokens", args({"a"}), 1})})}})}}),
         PatchError::damaged()},
        {"step name not text", zip({{"archipelago.json", json({{"procedure", proc({{1, args({"a"})}})}})}}), PatchError::damaged()},
        {"arguments not texts", zip({{"archipelago.json", json({{"procedure", proc({{"apply_tokens", args({1})}})}})}}),
         PatchError::damaged()},
        {"two arguments", zip({{"archipelago.json", json({{"procedure", proc({{"apply_tokens", args({"a", "b"})}})}})}, {"a", {}}, {"b", {}}}),
         PatchError::damaged()},
        {"missing member", zip({{"archipelago.json", json({{"procedure", proc({{"apply_tokens", args({"gone"})}})}})}}),
         PatchError::damaged()},
        {"missing member before unknown step", zip({{"archipelago.json", json({{"procedure", proc({{"apply_magic", args({"gone"})}})}})}}),
         PatchError::damaged()},
        {"unknown step", zip({{"archipelago.json", json({{"procedure", proc({{"apply_magic", args({"m"})}})}})}, {"m", {}}}),
         PatchError::unsupported("a step of the game's own")},
        {"default procedure needs delta.bsdiff4", zip({{"archipelago.json", bytes("{}")}}), PatchError::damaged()},
        // The library's parser ends the text at a NUL: what follows must not go unread.
        {"NUL after the manifest", zip({{"archipelago.json", bytes(std::string_view("{\"procedure\":[]}\0{", 18))}}),
         PatchError::damaged()},
    };
    // The message is streamed so a mismatch shows which error came back instead.
    for (const auto& c : cases) {
        auto r = emu_patch::apply(c.patch, rom, kLimit);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name << ": " << r.error().message();
    }
}

TEST(Archipelago, ManifestNestedPastTheCapIsRefusedBeforeAnythingIsBuilt) {
    // A parser stacks every level it enters: a manifest of nothing but levels took far more than
    // the margin the child is given here.
    using kivrel_test::repeat;
    // One MiB of open brackets; the open-objects case uses a fifth as many repeats because each
    // {"a": is five characters.
    const size_t size = size_t{1} << 20;
    struct Case {
        const char* name;
        std::string manifest;
        const char* want;
    } cases[] = {
        {"open arrays", repeat("[", size), "the patch is damaged"},
        {"open objects", repeat("{\"a\":", size / 5), "the patch is damaged"},
        {"257 levels", "{\"x\":" + repeat("[", 256) + repeat("]", 256) + "}", "the patch is damaged"},
        {"256 levels", "{\"x\":" + repeat("[", 255) + repeat("]", 255) + ",\"procedure\":[]}", "opened"},
    };
    for (const auto& c : cases) {
        const Bytes patch = zip({{"archipelago.json", bytes(c.manifest)}});
        // The open runs under a 16 MiB memory ceiling, and its outcome is turned into a string so
        // one comparison covers success and every error.
        std::string got = kivrel_test::within_memory(uint64_t{16} << 20, [&] {
            auto opened = ap::Patch::open(patch);
            return opened ? std::string("opened") : opened.error().message();
        });
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST(Archipelago, ManifestKeys) {
    const Bytes rom = bytes("the base game");
    // Versions 7, -3, 9.5 and the text "9" are all accepted, while 8 in OpeningErrors is refused
    // as newer; an empty procedure then returns the ROM unchanged.
    for (nlohmann::json version : {nlohmann::json(7), nlohmann::json(-3), nlohmann::json(9.5), nlohmann::json("9")}) {
        Bytes patch = zip({{"archipelago.json", json({{"compatible_version", version}, {"procedure", nlohmann::json::array()}})}});
        auto r = emu_patch::apply(patch, rom, kLimit);
        ASSERT_TRUE(r) << version.dump() << ": " << r.error().message();
        EXPECT_EQ(*r, rom);
    }

    std::string md5 = ap::md5_hex(rom);
    // The checksum is written in upper case, yet source_md5 returns the lower-case digest and
    // apply still accepts the ROM, so the match ignores case.
    std::string upper = md5;
    for (char& ch : upper) ch = char(std::toupper(ch));
    Bytes patch = zip({{"archipelago.json", json({{"base_checksum", upper},
                                                   {"result_file_ending", "..GBA"},
                                                   {"procedure", nlohmann::json::array()}})}});
    EXPECT_EQ(emu_patch::source_md5(patch), md5);
    // The leading dots of "..GBA" are dropped and the rest lower-cased.
    EXPECT_EQ(emu_patch::target_extension(patch), "gba");
    ASSERT_TRUE(emu_patch::apply(patch, rom, kLimit));

    Bytes other = bytes("another game");
    auto wrong = emu_patch::apply(patch, other, kLimit);
    ASSERT_FALSE(wrong);
    // The message gives the manifest's MD5 first, then the ROM's.
    EXPECT_EQ(wrong.error().message(),
              "the patch is for a different ROM: one with MD5 " + md5 + ", not " + ap::md5_hex(other));

    // An ending of only dots gives no extension, and a checksum that is a number rather than text
    // gives no MD5.
    Bytes dots = zip({{"archipelago.json", json({{"result_file_ending", "..."}, {"base_checksum", 5}})}});
    EXPECT_EQ(emu_patch::target_extension(dots), std::nullopt);
    EXPECT_EQ(emu_patch::source_md5(dots), std::nullopt);
    // An IPS patch has no manifest, so no MD5 either.
    EXPECT_EQ(emu_patch::source_md5(bytes("PATCHEOF")), std::nullopt);
    // The MD5 of zero bytes, checking that empty input is hashed, not refused.
    EXPECT_EQ(ap::md5_hex(Bytes{}), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Archipelago, Tokens) {
    const Bytes rom = bytes("abcdefgh");
    // Traces on the 8-byte ROM "abcdefgh": a write may start at offset 8 and append, but not at 9.
    // A fill at 7 of 3 bytes grows the game to 10. The overlapping copy of 4 bytes from 0 to 2
    // gives ababcdgh, the bytes as they were before the copy, not a repeating ab pattern. And, or
    // and xor take one operand byte and must land inside the game, so offset 8 is damaged for
    // them.
    struct Case {
        const char* name;
        std::vector<Token> tokens;
        std::optional<Bytes> out;
        std::optional<PatchError> error;
    } cases[] = {
        {"write", {{0, 2, bytes("XY")}}, bytes("abXYefgh"), {}},
        {"write appends at the end", {{0, 8, bytes("ij")}}, bytes("abcdefghij"), {}},
        {"write one past the end", {{0, 9, bytes("ij")}}, {}, PatchError::damaged()},
        {"fill", {{2, 1, pair32(3, 'z')}}, bytes("azzzefgh"), {}},
        {"fill grows", {{2, 7, pair32(3, 'z')}}, bytes("abcdefgzzz"), {}},
        {"fill value 256", {{2, 1, pair32(3, 256)}}, {}, PatchError::damaged()},
        {"copy", {{1, 0, pair32(2, 6)}}, bytes("ghcdefgh"), {}},
        {"overlapping copy reads the old bytes", {{1, 2, pair32(4, 0)}}, bytes("ababcdgh"), {}},
        {"copy source past the end", {{1, 0, pair32(4, 6)}}, {}, PatchError::damaged()},
        {"short copy payload", {{1, 0, Bytes{1, 0, 0, 0}}}, {}, PatchError::damaged()},
        {"and", {{3, 0, Bytes{0x0F}}}, Bytes{'a' & 0x0F, 'b', 'c', 'd', 'e', 'f', 'g', 'h'}, {}},
        {"or", {{4, 1, Bytes{0x80}}}, Bytes{'a', 'b' | 0x80, 'c', 'd', 'e', 'f', 'g', 'h'}, {}},
        {"xor", {{5, 7, Bytes{0xFF}}}, Bytes{'a', 'b', 'c', 'd', 'e', 'f', 'g', uint8_t('h' ^ 0xFF)}, {}},
        {"and without operand", {{3, 0, {}}}, {}, PatchError::damaged()},
        {"xor at the end", {{5, 8, Bytes{1}}}, {}, PatchError::damaged()},
        {"later token sees earlier", {{0, 0, bytes("Q")}, {1, 4, pair32(1, 0)}}, bytes("QbcdQfgh"), {}},
        {"unknown type", {{6, 0, {}}}, {}, PatchError::unsupported("an edit this app does not know")},
        {"write past the limit", {{0, 8, Bytes(100, 1)}}, {}, PatchError::too_big(64)},
    };
    for (const auto& c : cases) {
        // A limit of 64 makes the 100-byte write at offset 8 fail as too_big.
        auto r = emu_patch::apply(tokens_patch(c.tokens), rom, 64);
        if (c.out) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.out) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().message();
        }
    }
    // Cut-off lists.
    Bytes game = rom;
    // Three bytes cannot hold the 4-byte count.
    EXPECT_EQ(ap::tokens(Bytes{1, 0, 0}, game, 64).error(), PatchError::damaged());
    Bytes list = token_list({{0, 0, bytes("xyz")}});
    list.pop_back();
    // The last payload byte is missing, so the declared length runs past the list.
    EXPECT_EQ(ap::tokens(list, game, 64).error(), PatchError::damaged());
    // The count promises two tokens but no token bytes follow.
    EXPECT_EQ(ap::tokens(Bytes{2, 0, 0, 0, 0}, game, 64).error(), PatchError::damaged());
}

TEST(Archipelago, Bsdiff4) {
    const Bytes old = bytes("0123456789");
    struct Case {
        const char* name;
        Bytes patch;
        std::optional<Bytes> out;
        std::optional<PatchError> error;
    } cases[] = {
        {"add and copy", bsdiff({{3, 2, 4}, {2, 0, 0}}, Bytes{1, 1, 1, 0, 0}, bytes("xy"), 7), bytes("123xy78"), {}},
        {"old bytes outside count as 0", bsdiff({{0, 0, -2}, {4, 0, 0}}, Bytes{5, 5, 5, 5}, {}, 4),
         Bytes{5, 5, '0' + 5, '1' + 5}, {}},
        {"control of 25 bytes", bsdiff({}, {}, bytes("abc"), 3, [] {
             Bytes c;
             off(c, 0);
             off(c, 3);
             off(c, 0);
             c.push_back(0);
             return c;
         }()),
         {}, PatchError::damaged()},
        {"short output", bsdiff({{0, 2, 0}}, {}, bytes("ab"), 3), {}, PatchError::damaged()},
        {"copy past extra", bsdiff({{0, 3, 0}}, {}, bytes("ab"), 3), {}, PatchError::damaged()},
        {"add past diff", bsdiff({{3, 0, 0}}, Bytes{1, 2}, {}, 3), {}, PatchError::damaged()},
        {"past the new size", bsdiff({{2, 2, 0}}, Bytes{0, 0}, bytes("ab"), 3), {}, PatchError::damaged()},
        {"negative length", bsdiff({{-1, 0, 0}}, {}, {}, 0), {}, PatchError::damaged()},
        {"negative header", bsdiff({}, {}, {}, -1), {}, PatchError::damaged()},
        {"new size past the limit", bsdiff({}, {}, {}, 65), {}, PatchError::too_big(64)},
        {"a terabyte new size", bsdiff({}, {}, {}, int64_t(1) << 40), {}, PatchError::too_big(64)},
        {"bad magic", bytes("BSDIFF41").size() ? [] {
             Bytes b = bsdiff({}, {}, {}, 0);
             // Index 7 is the last magic character, turning BSDIFF40 into BSDIFF41.
             b[7] = '1';
             return b;
         }() : Bytes{}, {}, PatchError::damaged()},
        {"control block bigger than its cap", bsdiff({}, {}, {}, 1, Bytes(200, 0)), {}, PatchError::too_big(48)},
    };
    for (const auto& c : cases) {
        // Calls the bsdiff applier directly on old with a limit of 64, skipping the archive layer.
        auto r = ap::bsdiff4(c.patch, old, 64);
        if (c.out) {
            ASSERT_TRUE(r) << c.name << ": " << r.error().message();
            EXPECT_EQ(*r, *c.out) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.error) << c.name << ": " << r.error().message();
        }
    }
}

TEST(Archipelago, BsdiffControlBlockCannotInflatePastTheLimit) {
    // A control block of 4 MiB of zeros compresses to a few hundred bytes; with a new size of
    // 1 MiB its own cap would be 24 MiB, but the apply limit bounds it (and it is never held whole).
    const uint64_t limit = 1 << 20;
    // Four MiB of zeros, which bzip2 shrinks to a tiny block inside the patch.
    Bytes zeros(4 << 20, 0);
    Bytes patch = bsdiff({}, {}, {}, int64_t(limit), zeros);
    // Frees the test's own 4 MiB buffer before applying, so only the compressed patch stays in
    // memory.
    zeros.clear();
    zeros.shrink_to_fit();
    auto r = ap::bsdiff4(patch, bytes("old"), limit);
    ASSERT_FALSE(r);
    // The error names the apply limit, 1 MiB, not the block's larger cap.
    EXPECT_EQ(r.error(), PatchError::too_big(limit));
}

TEST(Archipelago, ReproducesBsdiff) {
    KIVREL_NEEDS_TOOL(test::have("bsdiff"), "bsdiff");
    test::TempDir dir;
    Bytes old = test::random_bytes(300000, 3);
    // Every even byte follows i >> 12, giving bsdiff long matching runs to find among the random
    // bytes.
    for (size_t i = 0; i < old.size(); i += 2) old[i] = uint8_t(i >> 12);
    Bytes target = old;
    // A shifted stretch, a 777-byte insertion and a cut to 290000 bytes make the delta use add,
    // extra and seek fields.
    for (size_t i = 5000; i < 9000; ++i) target[i] += 3;
    target.insert(target.begin() + 100000, 777, 0x42);
    target.resize(290000);
    // The tokens run first, so bsdiff's old file is the ROM after them.
    Bytes rom = old;
    // The ROM differs from old in its first byte; the token step below writes old[0] back, so
    // bsdiff then sees exactly the file it was made from.
    rom[0] = 'R';
    auto o = dir.write("old", old);
    auto n = dir.write("new", target);
    // Paths are single-quoted for the shell that test::run invokes.
    ASSERT_EQ(test::run("bsdiff '" + o.string() + "' '" + n.string() + "' '" + (dir.path / "p").string() + "'"), 0);
    Bytes delta = dir.read("p");

    // With no procedure key the default procedure applies delta.bsdiff4, and base_checksum ties it
    // to old.
    Bytes plain = zip({{"archipelago.json", json({{"base_checksum", ap::md5_hex(old)}})}, {"delta.bsdiff4", delta}});
    auto r = emu_patch::apply(plain, old, kLimit);
    ASSERT_TRUE(r) << r.error().message();
    // Compared with == rather than EXPECT_EQ so a failure does not print two buffers of 290000
    // bytes.
    EXPECT_TRUE(*r == target);

    Bytes steps = zip({{"archipelago.json",
                        json({{"procedure", proc({{"apply_tokens", args({"fix.bin"})}, {"apply_bsdiff4", args({"d.bsdiff4"})}})}})},
                       {"fix.bin", token_list({{0, 0, Bytes{old[0]}}}), false},
                       {"d.bsdiff4", delta, false}});
    auto s = emu_patch::apply(steps, rom, kLimit);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(*s == target);

    // The limit of 1000 is below the 290000-byte result.
    auto small = emu_patch::apply(plain, old, 1000);
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error(), PatchError::too_big(1000));
}

TEST(Archipelago, MemberReading) {
    Bytes data = test::random_bytes(5000, 4);
    // a is deflated and s stored, so both read paths are checked with the same limits.
    Bytes archive = zip({{"a", data}, {"s", data, false}});
    auto opened = ap::Archive::open(archive);
    ASSERT_TRUE(opened);
    for (const char* name : {"a", "s"}) {
        // A limit equal to the member's size succeeds; one byte less fails as too_big with that
        // limit.
        auto r = ap::read(*opened, name, 5000);
        ASSERT_TRUE(r) << name;
        EXPECT_EQ(*r, data);
        auto small = ap::read(*opened, name, 4999);
        ASSERT_FALSE(small);
        EXPECT_EQ(small.error(), PatchError::too_big(4999)) << name;
    }
    // Member names are matched with case kept, so A is not a.
    EXPECT_EQ(ap::read(*opened, "A", 9999).error(), PatchError::damaged());

    Bytes corrupt = archive;
    // Flip a stored byte: the CRC no longer matches.
    auto& stored = opened->members[1];
    // members[1] is s; 30 header bytes and its 1-byte name reach the data, and +10 flips its
    // eleventh byte.
    corrupt[stored.local_offset + 30 + 1 + 10] ^= 1;
    auto reopened = ap::Archive::open(corrupt);
    // The archive still opens; the CRC is only checked when the member is read.
    ASSERT_TRUE(reopened);
    EXPECT_EQ(ap::read(*reopened, "s", 9999).error(), PatchError::damaged());

    auto unpacked = ap::unpack(bz2(data), 5000);
    ASSERT_TRUE(unpacked);
    EXPECT_EQ(*unpacked, data);
    EXPECT_EQ(ap::unpack(bz2(data), 4999).error(), PatchError::too_big(4999));
    // BZh9 is the bzip2 magic, but what follows is not a valid stream.
    EXPECT_EQ(ap::unpack(bytes("BZh9 not really"), 5000).error(), PatchError::damaged());
}
