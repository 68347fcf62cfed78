// The library's pictures through a long grid: the window's image cache holds the box art near the
// screen within its budget, and the tiles and the hero show their own pictures again after the
// grid went down to its end and back.

#include <array>

#include "boxart/boxart.hpp"
#include "fixture.hpp"

namespace {


constexpr uint32_t ART_W = 24, ART_H = 32;

std::array<uint8_t, 4> colour(size_t i) { return {uint8_t(i * 53), uint8_t(i * 97 + 40), uint8_t(i * 29 + 64), 255}; }

std::vector<uint8_t> png_of(std::array<uint8_t, 4> c, uint32_t w, uint32_t h) {
    std::vector<uint8_t> px;
    for (uint32_t i = 0; i < w * h; ++i) px.insert(px.end(), c.begin(), c.end());
    return *kivrel::boxart::encode_png(w, h, px);
}

// Games whose box art in the cache has a colour of its own (no two of the first 256 alike); the
// game `played` also has a resume point whose picture has another colour.
struct BoxedLibrary {
    TempDir dir;
    fs::path cache;
    std::vector<Game> games;
    BoxedLibrary(size_t n, size_t played) : cache(dir.path() / "cache") {
        for (size_t i = 0; i < n; ++i) {
            Game g = game("Game " + std::to_string(i), Platform::Gb, (dir.path() / ("g" + std::to_string(i) + ".gb")).string());
            g.crc32 = static_cast<uint32_t>(i + 1);
            g.looked_up = true;
            EXPECT_TRUE(kivrel::boxart::save_art(cache, g.crc32, png_of(colour(i), ART_W, ART_H)).ok());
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

}  // namespace
