// The question field's text model: clusters, word classes, words, columns, UTF-16 positions, replacing and
// line-ending normalization.

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu_core/utf8.hpp"
#include "guide/composer/buffer.hpp"

namespace {

using kivrel::guide::composer::Buffer;
using kivrel::guide::composer::cluster_starts;
using kivrel::guide::composer::ClusterKind;
using kivrel::guide::composer::normalize;
using kivrel::guide::composer::Range;

using Starts = std::vector<size_t>;

// cluster_starts gives the byte offset where each grapheme cluster begins. For "e", acute, "x": e
// is at 0, the two-byte acute joins it, and x starts at 3, so the result is {0, 3}. Regional
// indicators are 4 bytes each and pair up, so three of them give {0, 8}.
TEST(ComposerBuffer, ClusterStarts) {
    const std::string thumbs = "\xF0\x9F\x91\x8D";        // U+1F44D
    const std::string skin = "\xF0\x9F\x8F\xBD";          // U+1F3FD
    const std::string woman = "\xF0\x9F\x91\xA9";         // U+1F469
    const std::string zwj = "\xE2\x80\x8D";               // U+200D
    const std::string laptop = "\xF0\x9F\x92\xBB";        // U+1F4BB
    const std::string ri_f = "\xF0\x9F\x87\xAB", ri_r = "\xF0\x9F\x87\xB7";  // regional indicators F, R
    const std::string acute = "\xCC\x81";                 // U+0301
    struct Case {
        const char* what;
        std::string text;
        Starts starts;
    };
    const Case cases[] = {
        {"empty", "", {}},
        {"ascii", "ab c", {0, 1, 2, 3}},
        {"e with a combining acute is one cluster", "e" + acute + "x", {0, 3}},
        {"a combining mark after a line feed starts a cluster", "a\n" + acute, {0, 1, 2}},
        {"a combining mark at the start starts a cluster", acute + "a", {0, 2}},
        {"thumbs up with a skin tone", thumbs + skin + "a", {0, 8}},
        {"woman, joiner, laptop", woman + zwj + laptop + "a", {0, 11}},
        {"four regional indicators are two flags", ri_f + ri_r + ri_f + ri_r, {0, 8}},
        {"three regional indicators: a flag and a single one", ri_f + ri_r + ri_f, {0, 8}},
        {"a line feed is always its own cluster", "a\n\nb", {0, 1, 2, 3}},
        {"a line feed after a joiner still starts a cluster", "a" + zwj + "\nb", {0, 4, 5}},
        {"a variation selector extends", "a\xEF\xB8\x8F" "b", {0, 4}},
    };
    // The case's description is printed when its check fails.
    for (const auto& c : cases) EXPECT_EQ(cluster_starts(c.text), c.starts) << c.what;
}

// clusters pairs each cluster's start with its kind. An apostrophe between word characters, ASCII
// or typographic, counts as Word. At the edge of a word, or doubled, it is Other. Letters and
// digits from other scripts are Word, and only the line feed is LineBreak.
TEST(ComposerBuffer, ClusterClasses) {
    using K = ClusterKind;
    struct Case {
        std::string text;
        std::vector<K> kinds;
    };
    const Case cases[] = {
        {"a1_", {K::Word, K::Word, K::Word}},
        {"\xC3\xA9\xD9\xA3\xE2\x85\xA0\xC2\xBD", {K::Word, K::Word, K::Word, K::Word}},  // é, Arabic 3, Ⅰ, ½
        {" \t\xC2\xA0\xE3\x80\x80\r", {K::Space, K::Space, K::Space, K::Space, K::Space}},
        {"\n", {K::LineBreak}},
        {"!\xF0\x9F\x98\x80-", {K::Other, K::Other, K::Other}},
        {"don't", {K::Word, K::Word, K::Word, K::Word, K::Word}},
        {"it\xE2\x80\x99s", {K::Word, K::Word, K::Word, K::Word}},
        {"'quoted'", {K::Other, K::Word, K::Word, K::Word, K::Word, K::Word, K::Word, K::Other}},
        {"a''b", {K::Word, K::Other, K::Other, K::Word}},
        {"a' b", {K::Word, K::Other, K::Space, K::Word}},
    };
    for (const auto& c : cases) {
        auto cl = Buffer::clusters(c.text);
        std::vector<K> kinds;
        for (auto& [s, k] : cl) kinds.push_back(k);
        EXPECT_EQ(kinds, c.kinds) << c.text;
    }
}

// Both moves return byte offsets and stop at word edges, passing over spaces, punctuation and line
// breaks. In "3.14", next_word from 0 stops at 1, the end of "3". From 4, prev_word goes back to
// 2. A run with no word at all, such as "  ...  " from 7, goes back to 0. An offset past the end
// of "" gives 0.
TEST(ComposerBuffer, WordMoves) {
    struct Case {
        std::string text;
        size_t from, prev, next;
    };
    const Case cases[] = {
        {"", 0, 0, 0},
        {"", 5, 0, 0},
        {"don't stop", 0, 0, 5},
        {"don't stop", 5, 0, 10},
        {"don't stop", 6, 0, 10},
        {"don't stop", 10, 6, 10},
        {"hello world", 8, 6, 11},
        {"hello world", 6, 0, 11},
        {"foo_bar baz", 0, 0, 7},
        {"3.14", 0, 0, 1},
        {"3.14", 1, 0, 4},
        {"3.14", 4, 2, 4},
        {"ab\ncd", 3, 0, 5},
        {"ab\ncd", 2, 0, 5},
        {"  ...  ", 7, 0, 7},
        {"ab  ", 4, 0, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Buffer::prev_word(c.text, c.from), c.prev) << c.text << " from " << c.from;
        EXPECT_EQ(Buffer::next_word(c.text, c.from), c.next) << c.text << " from " << c.from;
    }
}

// Steps move by whole clusters: from 3, prev_cluster passes over e and its two-byte acute back to
// 0. At either end the offset stays put.
TEST(ComposerBuffer, PrevAndNextCluster) {
    Buffer b;
    b.text = "e\xCC\x81x";  // e + acute, x
    EXPECT_EQ(b.prev_cluster(0), 0u);
    EXPECT_EQ(b.prev_cluster(3), 0u);
    EXPECT_EQ(b.prev_cluster(4), 3u);
    EXPECT_EQ(b.next_cluster(0), 3u);
    EXPECT_EQ(b.next_cluster(3), 4u);
    EXPECT_EQ(b.next_cluster(4), 4u);
    b.text.clear();
    EXPECT_EQ(b.next_cluster(0), 0u);
}

// The bytes of t are a at 0, b at 1, LF at 2, é at 3–4, z at 5, a four-byte character at 6–9 and q
// at 10. Columns count clusters from the line start, so offset 10 is column 3. at_column maps a
// column back to an offset, not going past the line end.
TEST(ComposerBuffer, ColumnsAndClamping) {
    const std::string t = "ab\n\xC3\xA9z\xF0\x9F\x98\x80q";  // "ab", LF, é z 😀 q
    EXPECT_EQ(Buffer::column(t, 3, 3), 0u);
    EXPECT_EQ(Buffer::column(t, 3, 5), 1u);
    EXPECT_EQ(Buffer::column(t, 3, 10), 3u);
    EXPECT_EQ(Buffer::column(t, 3, 1), 0u) << "an offset before the line start";
    EXPECT_EQ(Buffer::column(t, 3, 4), 0u) << "inside é: clamped back to its start";
    EXPECT_EQ(Buffer::at_column(t, 3, t.size(), 0), 3u);
    EXPECT_EQ(Buffer::at_column(t, 3, t.size(), 2), 6u);
    EXPECT_EQ(Buffer::at_column(t, 3, t.size(), 3), 10u);
    EXPECT_EQ(Buffer::at_column(t, 3, t.size(), 99), t.size()) << "beyond the line: its end";
    EXPECT_EQ(Buffer::at_column(t, 0, 2, 5), 2u);

    Buffer b;
    b.text = t;
    // clamp_offset moves an offset inside a character back to that character's start, and one past
    // the text to its end.
    EXPECT_EQ(b.clamp_offset(4), 3u);
    EXPECT_EQ(b.clamp_offset(8), 6u);
    EXPECT_EQ(b.clamp_offset(100), t.size());
}

// In UTF-16, a takes unit 0, the emoji takes units 1–2 and b takes unit 3; the bytes are 0, 1–4
// and 5. Unit 2 falls inside the surrogate pair and maps to 5, after the emoji. Ends past the text
// clamp to 6.
TEST(ComposerBuffer, Utf16Positions) {
    const std::string t = "a\xF0\x9F\x98\x80" "b";  // a, U+1F600, b
    struct Case {
        size_t s16, e16;
        Range bytes;
    };
    const Case cases[] = {
        {0, 0, {0, 0}}, {1, 3, {1, 5}}, {1, 2, {1, 5}}, {2, 2, {5, 5}},  // inside the pair: after the emoji
        {3, 4, {5, 6}}, {4, 9, {6, 6}}, {3, 1, {5, 5}},                  // end before start: empty at the start
    };
    for (const auto& c : cases)
        EXPECT_EQ(Buffer::range_from_utf16(t, c.s16, c.e16), c.bytes) << c.s16 << ".." << c.e16;
    EXPECT_EQ(Buffer::range_from_utf16("", 3, 7), (Range{0, 0}));
    Buffer b;
    b.text = t;
    EXPECT_EQ(b.utf16_offset(0), 0u);
    EXPECT_EQ(b.utf16_offset(1), 1u);
    EXPECT_EQ(b.utf16_offset(3), 1u) << "inside the emoji counts from its start";
    EXPECT_EQ(b.utf16_offset(5), 3u);
    EXPECT_EQ(b.utf16_offset(99), 4u);
}

// replace returns whether the text changed. It always puts the caret just after the inserted text
// and clears reversed and marked. Replacing 6..11 with "there" puts the caret at 6 + 5 = 11.
TEST(ComposerBuffer, Replace) {
    Buffer b;
    b.text = "hello world";
    b.marked = Range{0, 5};
    b.selection = {2, 4};
    b.reversed = true;
    EXPECT_TRUE(b.replace(6, 11, "there"));
    EXPECT_EQ(b.text, "hello there");
    EXPECT_EQ(b.selection, (Range{11, 11}));
    EXPECT_FALSE(b.reversed);
    EXPECT_FALSE(b.marked);

    // An end before the start inserts at the start.
    EXPECT_TRUE(b.replace(5, 2, ","));
    EXPECT_EQ(b.text, "hello, there");
    EXPECT_EQ(b.selection, (Range{6, 6}));

    // Identical text: no change, but the caret moves after it and the marking goes.
    b.marked = Range{0, 2};
    EXPECT_FALSE(b.replace(0, 5, "hello"));
    EXPECT_EQ(b.selection, (Range{5, 5}));
    EXPECT_FALSE(b.marked);

    // Ends beyond the text or inside a character are clamped.
    b.text = "x\xC3\xA9";
    // Start 2 lies inside é, which occupies bytes 1–2, so it is clamped back to 1. End 100 clamps
    // to the text end at 3. é is replaced by y and the caret lands at 2.
    EXPECT_TRUE(b.replace(2, 100, "y"));
    EXPECT_EQ(b.text, "xy");
    EXPECT_EQ(b.selection, (Range{2, 2}));
}

TEST(ComposerBuffer, Normalize) {
    struct Case {
        std::string in, out;
    };
    // CRLF and a lone CR each become LF, and everything else is kept. "\r\r\n" is a lone CR
    // followed by CRLF, so it gives two line feeds.
    const Case cases[] = {
        {"a\r\nb\rc", "a\nb\nc"},
        {"\r\r\n", "\n\n"},
        {"\r", "\n"},
        {"tab\there \xE2\x80\xA8 ", "tab\there \xE2\x80\xA8 "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize(c.in), c.out);

    // Without a carriage return the text itself comes back: the same storage, nothing copied.
    std::string long_text(200, 'q');
    const char* storage = long_text.data();
    std::string back = normalize(std::move(long_text));
    EXPECT_EQ(back.data(), storage);
}

// Random UTF-8 texts from a small alphabet that mixes widths, marks, joiners, flags and line feeds.
std::string random_text(std::mt19937& rng) {
    static const char32_t alphabet[] = {'a', 'Z', '0', '_', ' ', '\n', '\'', '.', 0xE9, 0x301, 0x200D, 0x1F600,
                                        0x1F1EB, 0x1F3FD, 0x4E2D, 0x2019, 0xFE0F, 0x3000};
    // A text has 0 to 24 code points, each drawn evenly from the alphabet.
    std::uniform_int_distribution<size_t> len(0, 24), pick(0, std::size(alphabet) - 1);
    std::string s;
    for (size_t n = len(rng); n > 0; --n) emu_core::utf8::append(s, alphabet[pick(rng)]);
    return s;
}

bool on_boundary(const std::string& s, size_t o) {
    // An offset is a boundary when it is the text end or when its byte isn't a UTF-8 continuation
    // byte (10xxxxxx). Offsets past the end never are.
    return o <= s.size() && (o == s.size() || (static_cast<uint8_t>(s[o]) & 0xC0) != 0x80);
}

TEST(ComposerBuffer, EveryResultLiesOnACharacterBoundary) {
    // The fixed seed makes the 400 texts the same on every run. Offsets go up to two past the end,
    // so clamping past the text is exercised too.
    std::mt19937 rng(41);
    for (int round = 0; round < 400; ++round) {
        Buffer b;
        b.text = random_text(rng);
        const std::string& t = b.text;
        for (size_t o = 0; o <= t.size() + 2; ++o) {
            SCOPED_TRACE(::testing::Message() << "text " << ::testing::PrintToString(t) << " offset " << o);
            for (size_t r : {b.clamp_offset(o), b.prev_cluster(o), b.next_cluster(o), Buffer::prev_word(t, o),
                             Buffer::next_word(t, o), Buffer::at_column(t, 0, t.size(), o)})
                EXPECT_TRUE(on_boundary(t, r)) << r;
            // A one-unit UTF-16 range must map to boundary byte offsets with the start no later
            // than the end.
            Range r = Buffer::range_from_utf16(t, o, o + 1);
            EXPECT_TRUE(on_boundary(t, r.start) && on_boundary(t, r.end) && r.start <= r.end);
            // At character starts, UTF-16 positions round-trip.
            if (on_boundary(t, o)) {
                size_t u = b.utf16_offset(o);
                EXPECT_EQ(Buffer::range_from_utf16(t, u, u).start, o);
            }
        }
        for (size_t s : cluster_starts(t)) EXPECT_TRUE(on_boundary(t, s));
    }
}

}  // namespace
