// Patches whose edits are empty, applied to empty games: nothing is copied from or to a null
// buffer (the sanitizer build checks this).

#include <gtest/gtest.h>

#include "emu_patch/archipelago.hpp"
#include "emu_patch/patch.hpp"
#include "helpers.hpp"

using test::Bytes;
namespace ap = emu_patch::archipelago;

namespace {

Bytes token_list(std::vector<std::pair<uint8_t, Bytes>> tokens) {
    Bytes list;
    test::put32(list, uint32_t(tokens.size()));
    for (auto& [type, payload] : tokens) {
        list.push_back(type);
        test::put32(list, 0);
        test::put32(list, uint32_t(payload.size()));
        list.insert(list.end(), payload.begin(), payload.end());
    }
    return list;
}

TEST(EmptyRanges, ArchipelagoTokensOfNoBytesOnAnEmptyGame) {
    Bytes zero_pair(8, 0);
    for (auto list : {token_list({{0, {}}}), token_list({{1, zero_pair}}), token_list({{2, zero_pair}})}) {
        Bytes game;
        ASSERT_TRUE(ap::tokens(list, game, 64));
        EXPECT_TRUE(game.empty());
    }
    Bytes game = test::bytes("ab");
    ASSERT_TRUE(ap::tokens(token_list({{0, {}}, {1, zero_pair}}), game, 64));
    EXPECT_EQ(game, test::bytes("ab"));
}

TEST(EmptyRanges, IpsOnAnEmptyGame) {
    // A zero-length fill at offset 0, then the end.
    Bytes patch = test::bytes("PATCH");
    for (uint8_t b : {0, 0, 0, 0, 0, 0, 0, 0x41}) patch.push_back(b);
    for (char c : std::string("EOF")) patch.push_back(uint8_t(c));
    auto out = emu_patch::apply(patch, Bytes{}, 64);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->empty());
}

}  // namespace
