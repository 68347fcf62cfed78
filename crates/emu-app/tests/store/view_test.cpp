// The store view's model, keys and drawing in a headless window.

#include <gtest/gtest.h>

#include "view_fixture.hpp"

using namespace store_test;

TEST(StoreViewDraw, GridShowsTiles) {
    kivrel_test::TempDir dir;
    ViewFixture f(dir.path() / "cache", dir.path() / "games");
    f.set_offers({make_offer("a"), make_offer("b"), make_offer("c")});
    std::string tree = f.tree();
    EXPECT_NE(tree.find("offer#0"), std::string::npos) << tree;
}
