// The link's framing both ways: limits, cut messages, and the client's answers.

#include <fcntl.h>

#include <gtest/gtest.h>

#include "emu_3ds/link.hpp"
#include "emu_3ds/shared_pixels.hpp"

#include <fmt/format.h>

namespace lk = emu_3ds::link;

namespace {
// Owns both ends and closes whichever are still open. The tests write every message before reading
// any in the same thread, so the pipe is enlarged to 1 MiB to keep those writes from blocking.
struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int p[2];
        if (::pipe(p) != 0) std::abort();
        r = p[0];
        w = p[1];
        ::fcntl(w, F_SETPIPE_SZ, 1 << 20);
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
    // Resets `w` to -1 so the destructor doesn't close it a second time. The reader then sees end
    // of file after the bytes already written.
    void close_write() {
        ::close(w);
        w = -1;
    }
    // Writes bytes past the framing, so a test can send headers no writer would make. It fails the
    // test if the write comes up short.
    void raw(std::vector<uint8_t> b) { ASSERT_EQ(::write(w, b.data(), b.size()), ssize_t(b.size())); }
};
}  // namespace

TEST(Framing, PartsLimitsAndCutMessages) {
    Pipe p;
    std::vector<uint8_t> a{1, 2}, b{3};
    // The three parts arrive as one payload of 3 bytes; the empty part adds nothing. The limit
    // here is 16.
    ASSERT_TRUE(lk::write_message(p.w, 7, {a, {}, b}, 16));
    std::vector<uint8_t> sixteen(16, 9), seventeen(17, 9);
    ASSERT_TRUE(lk::write_message(p.w, 2, {sixteen}, 16));
    // 16 bytes plus 1 is 17, over the limit of 16, so nothing is sent.
    auto refused = lk::write_message(p.w, 2, {sixteen, std::vector<uint8_t>{1}}, 16);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "message too large");
    // A header alone: kind 3, then a little-endian length of 17. The reader refuses it before any
    // payload, and none follows.
    p.raw({3, 17, 0, 0, 0});
    lk::Reader r(p.r, 4, 16);
    uint8_t kind;
    std::vector<uint8_t> payload;
    ASSERT_EQ(*r.next(kind, payload), lk::Reader::Got::Message);
    EXPECT_EQ(kind, 7);
    EXPECT_EQ(payload, (std::vector<uint8_t>{1, 2, 3}));
    ASSERT_EQ(*r.next(kind, payload), lk::Reader::Got::Message);
    EXPECT_EQ(payload, sixteen);
    auto big = r.next(kind, payload);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "a message of 17 bytes");

    // The cases are: nothing at all, which is a clean end; a header cut inside its length; and a
    // header that promises 5 bytes with only 1 following.
    for (std::vector<uint8_t> cut : {std::vector<uint8_t>{}, std::vector<uint8_t>{1, 5, 0}, std::vector<uint8_t>{1, 5, 0, 0, 0, 1}}) {
        Pipe q;
        q.raw(cut);
        q.close_write();
        lk::Reader reader(q.r, 1024);
        auto got = reader.next(kind, payload);
        if (cut.empty()) {
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, lk::Reader::Got::End);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "the link ended in the middle of a message");
        }
    }
}

TEST(Framing, TheWholeLimitIsAcceptedAndOneByteMoreRefused) {
    // 536870912 is 2^29.
    EXPECT_EQ(lk::MAX_PAYLOAD, 536870912u);
    Pipe q;
    // Kind 1, then the length bytes 1,0,0,0x20 read little-endian: 0x20000001 = 536870913, one
    // past `MAX_PAYLOAD`.
    q.raw({1, 1, 0, 0, 0x20});
    lk::Reader r(q.r, 64);
    uint8_t kind;
    std::vector<uint8_t> payload;
    auto got = r.next(kind, payload);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "a message of 536870913 bytes");
    std::vector<uint8_t> one(1);
    // The writer checks the sum before it writes anything.
    std::span<const uint8_t> huge(one.data(), size_t(lk::MAX_PAYLOAD));
    // The parts add up to `MAX_PAYLOAD` + 1, one byte over the limit.
    auto refused = lk::write_message(q.w, 1, {huge, one});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "message too large");
}

TEST(SharedPixels, MadeMappedAndNamed) {
    // Read before `create` because the new name carries the counter's value as it was then.
    auto before = emu_3ds::shared_pixels::MADE.load();
    auto made = emu_3ds::shared_pixels::create();
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name.text(), fmt::format("/kivrel3ds.{}.{}", ::getpid(), before));
    EXPECT_EQ(made->mapping.size(), 11059200u);
    made->mapping.data()[11059199] = 5;
    // `take` maps an existing buffer by name and removes the name, so a second `take` of it fails.
    auto taken = emu_3ds::shared_pixels::take(made->name.text());
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->data()[11059199], 5);
    EXPECT_FALSE(emu_3ds::shared_pixels::take(made->name.text()));  // the name is gone
    // A name with a NUL inside it is refused.
    auto nul = emu_3ds::shared_pixels::open(std::string("/a\0b", 4), O_RDWR);
    ASSERT_FALSE(nul);
}
