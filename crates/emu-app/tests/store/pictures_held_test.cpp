// The store's grid of covers through a long catalogue: the window's image cache holds the covers
// near the screen within its budget, and the first covers show again after the grid went to its end
// and back.

#include <array>
#include <fstream>

#include "library/pictures.hpp"
#include "view_fixture.hpp"

namespace {

using namespace store_test;

std::array<uint8_t, 4> colour(size_t i) { return {uint8_t(i * 53), uint8_t(i * 97 + 40), uint8_t(i * 29 + 64), 255}; }

TEST(StorePictures, CoversOfALongGridStayWithinTheImageBudgetAndComeBack) {
    constexpr size_t N = 600;
    constexpr uint32_t W = 32, H = 24;
    kivrel_test::TempDir dir;
    ViewFixture f(std::nullopt, std::nullopt, {1000, 700});
    std::vector<st::Offer> offers;
    std::map<std::string, sv::Picture> pictures;
    for (size_t i = 0; i < N; ++i) {
        st::Offer o = make_offer("game-" + std::to_string(i));
        o.pictures = {"https://127.0.0.1:9/cover/" + std::to_string(i) + ".png"};
        const auto c = colour(i);
        std::vector<uint8_t> px;
        for (uint32_t k = 0; k < W * H; ++k) px.insert(px.end(), c.begin(), c.end());
        auto png = *kivrel::library::encode_png(W, H, px);
        std::filesystem::path file = dir.path() / (std::to_string(i) + ".png");
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
        pictures[o.pictures.front()] = sv::Picture::ready(file);
        offers.push_back(std::move(o));
    }
    f.with([&](sv::StoreView& v, sv::StoreView::Cx&) {
        v.pictures = pictures;
        return 0;
    });
    f.set_offers(offers);
    uifw::Window& w = f.window();
    // A drawn cover holds 3 KiB of pixels and 3 KiB of texture.
    const size_t budget = 512u << 10;
    f.t.set_image_budget(w, budget);
    auto settle = [&] { ASSERT_TRUE(f.t.draw_until_pictures_shown(w)); };
    settle();
    const auto top = uifw::test::drawn_pictures(w);
    ASSERT_GE(top.size(), 8u);
    EXPECT_TRUE(std::any_of(top.begin(), top.end(), [](const auto& d) { return d.second == colour(0); }));

    for (int step = 0; step < 400; ++step) {
        f.t.scroll(w, {500, 500}, uifw::ScrollDelta{false, 0, -150});
        settle();
        const auto held = f.t.images(w);
        ASSERT_LE(held.bytes, budget) << "step " << step;
        ASSERT_LE(held.texture_bytes, budget / 2) << "step " << step;
    }
    const auto bottom = uifw::test::drawn_pictures(w);
    EXPECT_TRUE(std::any_of(bottom.begin(), bottom.end(), [](const auto& d) { return d.second == colour(N - 1); }));
    EXPECT_LT(f.t.images(w).pictures, N / 4);

    f.t.scroll(w, {500, 500}, uifw::ScrollDelta{false, 0, 1e7f});
    settle();
    EXPECT_EQ(uifw::test::drawn_pictures(w), top);
}

}  // namespace
