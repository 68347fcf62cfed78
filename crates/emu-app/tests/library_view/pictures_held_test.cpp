// The library's pictures through a long grid: the window's image cache holds the box art near the
// screen within its budget, and the tiles and the hero show their own pictures again after the
// grid went down to its end and back. Box art of any size is held at the size its tile draws it.

#include <zlib.h>

#include <array>
#include <cmath>

#include "boxart/boxart.hpp"
#include "fixture.hpp"
#include "kivrel_test/png_writer.hpp"

namespace {


constexpr uint32_t ART_W = 24, ART_H = 32;

std::array<uint8_t, 4> colour(size_t i) { return {uint8_t(i * 53), uint8_t(i * 97 + 40), uint8_t(i * 29 + 64), 255}; }

std::vector<uint8_t> png_of(std::array<uint8_t, 4> c, uint32_t w, uint32_t h) {
    std::vector<uint8_t> px;
    for (uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), c.begin(), c.end());
    return *kivrel::boxart::encode_png(w, h, px);
}

// A PNG of one colour however large, written fast: the first row's pixels repeat the first (the Sub
// filter), the rows below repeat the first (the Up filter), so the data deflated is nearly all zeros.
std::vector<uint8_t> plain_png(std::array<uint8_t, 4> c, uint32_t w, uint32_t h) {
    z_stream z{};
    deflateInit(&z, 1);
    std::string data;
    std::vector<uint8_t> row(1 + size_t(w) * 4, 0), out(1 << 16);
    auto feed = [&](bool last) {
        z.next_in = row.data();
        z.avail_in = uInt(row.size());
        do {
            z.next_out = out.data();
            z.avail_out = uInt(out.size());
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            data.append(reinterpret_cast<const char*>(out.data()), out.size() - z.avail_out);
        } while (z.avail_out == 0);
    };
    row[0] = 1;
    std::copy(c.begin(), c.end(), row.begin() + 1);
    feed(h == 1);
    std::fill(row.begin(), row.end(), 0);
    row[0] = 2;
    for (uint32_t y = 1; y < h; ++y) feed(y + 1 == h);
    deflateEnd(&z);
    const std::string header = kivrel_test::png_be32(w) + kivrel_test::png_be32(h) + char(8) + char(6) + std::string(3, '\0');
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + kivrel_test::png_chunk("IHDR", header) +
                            kivrel_test::png_chunk("IDAT", data) + kivrel_test::png_chunk("IEND", "");
    return std::vector<uint8_t>(png.begin(), png.end());
}

// Games whose box art in the cache has a colour of its own (no two of the first 256 alike); the
// game `played` also has a resume point whose picture has another colour.
struct BoxedLibrary {
    TempDir dir;
    fs::path cache;
    std::vector<Game> games;
    BoxedLibrary(size_t n, size_t played, uint32_t art_w = ART_W, uint32_t art_h = ART_H) : cache(dir.path() / "cache") {
        for (size_t i = 0; i < n; ++i) {
            Game g = game("Game " + std::to_string(i), Platform::Gb, (dir.path() / ("g" + std::to_string(i) + ".gb")).string());
            g.crc32 = static_cast<uint32_t>(i + 1);
            g.looked_up = true;
            EXPECT_TRUE(kivrel::boxart::save_art(cache, g.crc32, plain_png(colour(i), art_w, art_h)).ok());
            games.push_back(std::move(g));
        }
        auto resume = png_of({255, 255, 255, 255}, 16, 12);
        std::ofstream(dir.path() / ("g" + std::to_string(played) + ".ss0.png"), std::ios::binary)
            .write(reinterpret_cast<const char*>(resume.data()), static_cast<std::streamsize>(resume.size()));
    }
};

TEST(LibraryPictures, BoxArtOfALongGridStaysWithinTheImageBudgetAndComesBack) {
    constexpr size_t N = 900, PLAYED = 4;  // 100 rows of 9 at this width
    BoxedLibrary lib(N, PLAYED);
    Fixture f(lib.games, {1280, 800}, std::nullopt, lib.cache,
              {.housekeeping = false,
               .look_up_job = [](const fs::path&, const std::vector<Game>&, kivrel::boxart::LoadedDatabases&,
                                 const std::function<void(kivrel::boxart::LookUpResult)>&) {}});
    uifw::Window& w = f.t.window(f.h.id());
    // A drawn picture holds 3 KiB of pixels and 3 KiB of texture: the grid's built rows need about 600 KiB.
    const size_t budget = size_t{1} << 20;
    f.t.set_image_budget(w, budget);
    auto settle = [&] { ASSERT_TRUE(f.t.draw_until_pictures_shown(w)); };
    const std::string played = lib.games[PLAYED].path;
    ASSERT_TRUE(f.wait_for([&](lv::LibraryView& v, lv::LibraryView::Cx&) {
        const lv::Pictures* p = v.pictures_of(played);
        return p && p->resume_picture;
    }));
    settle();
    const auto top = uifw::test::drawn_pictures(w);
    // The hero's resume picture (white) and the first rows' box art.
    ASSERT_GE(top.size(), 1u + 9 * 4);
    EXPECT_EQ(std::count_if(top.begin(), top.end(), [](const auto& d) { return d.second == std::array<uint8_t, 4>{255, 255, 255, 255}; }), 1);
    EXPECT_TRUE(std::any_of(top.begin(), top.end(), [](const auto& d) { return d.second == colour(0); }));

    for (size_t row = 0; row < N / 9; ++row) {
        f.key("down");
        settle();
        const auto held = f.t.images(w);
        ASSERT_LE(held.bytes, budget) << "row " << row;
        ASSERT_LE(held.texture_bytes, budget / 2) << "row " << row;
    }
    EXPECT_LT(f.t.images(w).pictures, N / 4);
    const auto bottom = uifw::test::drawn_pictures(w);
    EXPECT_TRUE(std::any_of(bottom.begin(), bottom.end(), [](const auto& d) { return d.second == colour(N - 1); }));

    f.t.scroll(w, {640, 500}, uifw::ScrollDelta{false, 0, 1e7f});
    settle();
    EXPECT_EQ(uifw::test::drawn_pictures(w), top);
}

Fixture boxed_screen(const BoxedLibrary& lib) {
    return Fixture(lib.games, {1280, 800}, std::nullopt, lib.cache,
                   {.housekeeping = false,
                    .look_up_job = [](const fs::path&, const std::vector<Game>&, kivrel::boxart::LoadedDatabases&,
                                      const std::function<void(kivrel::boxart::LookUpResult)>&) {}});
}

// Every picture of the last frame is held at no more pixels than it is drawn at (a pixel's rounding
// aside).
void expect_held_as_drawn(uifw::Window& w) {
    for (const auto& p : w.scene().primitives)
        if (const auto* im = std::get_if<uifw::ImagePrim>(&p.kind)) {
            EXPECT_LE(im->image.width(), std::ceil(im->bounds.size.width * w.scale_factor()) + 1);
            EXPECT_LE(im->image.height(), std::ceil(im->bounds.size.height * w.scale_factor()) + 1);
        }
}

// A grid of 100 games gone through to its end and back, with the window's own budget: box art of
// 1920x1080 holds about what 120x160 art holds (each picture at its tile's size), within the budget
// all the way, and the tiles show their own pictures again at the top.
TEST(LibraryPictures, LargeBoxArtHoldsWhatSmallArtHolds) {
    constexpr size_t N = 100, PLAYED = 4;
    struct Art {
        uint32_t w, h;
        size_t most = 0;  // the most the cache held
    };
    Art arts[] = {{120, 160}, {1920, 1080}};
    for (auto& art : arts) {
        SCOPED_TRACE(std::to_string(art.w) + "x" + std::to_string(art.h));
        BoxedLibrary lib(N, PLAYED, art.w, art.h);
        Fixture f = boxed_screen(lib);
        uifw::Window& w = f.t.window(f.h.id());
        auto settle = [&] { ASSERT_TRUE(f.t.draw_until_pictures_shown(w)); };
        settle();
        const auto top = uifw::test::drawn_pictures(w);
        ASSERT_GE(top.size(), 9u * 4);
        auto note = [&](const char* where) {
            const auto held = f.t.images(w);
            EXPECT_LE(held.bytes, held.budget) << where;
            art.most = std::max(art.most, held.bytes);
            expect_held_as_drawn(w);
        };
        note("top");
        for (size_t row = 0; row < N / 9 + 1; ++row) {
            f.key("down");
            settle();
            note("down");
        }
        for (size_t row = 0; row < N / 9 + 1; ++row) {
            f.key("up");
            settle();
            note("up");
        }
        f.t.scroll(w, {640, 500}, uifw::ScrollDelta{false, 0, 1e7f});
        settle();
        EXPECT_EQ(uifw::test::drawn_pictures(w), top);
    }
    EXPECT_LE(arts[1].most, arts[0].most * 5 / 4);
}

// One game's box art is a sound 8000x8000 picture: it is decoded and scaled off the UI thread, so
// its texture and the pixels held are its tile's size, and it comes back when its tile scrolled
// away and back.
TEST(LibraryPictures, AnOversizedPictureIsHeldAtItsTilesSize) {
    constexpr size_t N = 900, BIG = 1;
    BoxedLibrary lib(N, 0);
    ASSERT_TRUE(kivrel::boxart::save_art(lib.cache, lib.games[BIG].crc32, plain_png(colour(BIG), 8000, 8000)).ok());
    Fixture f = boxed_screen(lib);
    uifw::Window& w = f.t.window(f.h.id());
    const size_t budget = size_t{1} << 20;
    f.t.set_image_budget(w, budget);
    auto settle = [&] { ASSERT_TRUE(f.t.draw_until_pictures_shown(w)); };
    auto big_drawn = [&] {
        const auto drawn = uifw::test::drawn_pictures(w);
        return std::count_if(drawn.begin(), drawn.end(), [](const auto& d) { return d.second == colour(BIG); });
    };
    settle();
    ASSERT_GE(big_drawn(), 1);
    expect_held_as_drawn(w);
    auto held = f.t.images(w);
    EXPECT_LE(held.bytes, budget);
    EXPECT_LE(held.texture_bytes, budget / 2);
    f.key("right");
    settle();
    held = f.t.images(w);
    EXPECT_LE(held.bytes, budget);

    for (size_t row = 0; row < 30; ++row) {
        f.key("down");
        settle();
    }
    EXPECT_EQ(big_drawn(), 0);
    f.t.scroll(w, {640, 500}, uifw::ScrollDelta{false, 0, 1e7f});
    settle();
    EXPECT_GE(big_drawn(), 1);
    expect_held_as_drawn(w);
    EXPECT_LE(f.t.images(w).bytes, budget);
}

}  // namespace
