/*
 * Tests the registry: mapping paths to systems, refusing RPG Maker and 3DS, requiring exactly two
 * media for a linked pair, and reporting cores left out of the build. Each test holds whichever
 * cores the build includes.
 */
#include "emu_cores/emu_cores.hpp"

#include <gtest/gtest.h>

using emu_core::LoadError;
using emu_core::Media;
using emu_core::System;

TEST(Registry, SystemForPath) {
    struct Case { std::string path; std::optional<System> system; };
    // Trailing slashes and "." components are skipped. Only the last component's final dot counts,
    // so "x.gb.zip" and "dir.nds/game" give none.
    const Case cases[] = {
        {"Pokemon.GBC", System::Gb}, {"x.gb", System::Gb}, {"x.cgb", System::Gb},
        {"roms/x.gba", System::Gba}, {"x.AGB", System::Gba},
        {"x.nds", System::Nds}, {"x.srl", System::Nds},
        {"x.Z3DSX", System::N3ds}, {"x.3ds", System::N3ds}, {"x.cia", System::N3ds}, {"x.zcxi", System::N3ds},
        {"games/pong.gb/", System::Gb}, {"games/pong.gb/.", System::Gb}, {"games/pong.gb//./", System::Gb},
        {"x.gb.zip", std::nullopt}, {".nds", std::nullopt}, {"dir.nds/game", std::nullopt},
        {"pong.", std::nullopt}, {"", std::nullopt}, {"/", std::nullopt}, {".", std::nullopt},
        {"..", std::nullopt}, {"games/..", std::nullopt}, {"noextension", std::nullopt},
        {"x.gb ", std::nullopt}, {"x.g\xff", std::nullopt}, {"x.rpgmaker", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(emu_cores::system_for_path(c.path), c.system) << c.path;
    EXPECT_EQ(emu_cores::system_for_path(std::filesystem::path("a/b.Nds")), System::Nds);
}

TEST(Registry, RefusesWhatOpensElsewhere) {
    // Four zero bytes are enough, because the refusals below come before any core reads the ROM.
    const uint8_t rom[4] = {};
    Media m;
    m.rom = rom;
    struct Case { System system; std::string message; };
    const Case cases[] = {
        {System::RpgMaker, "unsupported: an RPG Maker game starts from its folder, not a ROM"},
        {System::N3ds, "unsupported: a 3DS game starts from its file, not a ROM in memory"},
    };
    for (const auto& c : cases) {
        auto one = emu_cores::create(c.system, m);
        ASSERT_FALSE(one);
        EXPECT_EQ(one.error().kind, LoadError::Kind::Unsupported);
        EXPECT_EQ(one.error().message(), c.message);
        const Media two[2] = {m, m};
        auto linked = emu_cores::create_linked(c.system, two);
        ASSERT_FALSE(linked);
        EXPECT_EQ(linked.error().message(), c.message);
    }
}

TEST(Registry, LinkedTakesExactlyTwo) {
    const uint8_t rom[4] = {};
    Media m;
    m.rom = rom;
    const Media three[3] = {m, m, m};
    struct Case { System system; size_t count; std::string message; };
    const Case cases[] = {
        {System::Gb, 1, "unsupported: a link cable joins exactly two games"},
        {System::Gba, 3, "unsupported: a link cable joins exactly two games"},
        {System::Nds, 1, "unsupported: local wireless joins exactly two DSes"},
        {System::Nds, 0, "unsupported: local wireless joins exactly two DSes"},
    };
    for (const auto& c : cases) {
        // Takes the first `count` of the three media, so a count of 0 gives an empty span.
        auto r = emu_cores::create_linked(c.system, std::span<const Media>(three, c.count));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
    }
}

TEST(Registry, MissingCoresAnswerClearly) {
    const uint8_t rom[4] = {};
    Media m;
    m.rom = rom;
    for (System s : {System::Gb, System::Gba, System::Nds}) {
        // Only cores absent from this build are checked, so the test passes whether or not each
        // core is compiled in.
        if (emu_cores::built(s)) continue;
        auto r = emu_cores::create(s, m);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, LoadError::Kind::Unsupported);
        EXPECT_NE(r.error().message().find("not part of this build"), std::string::npos);
    }
    EXPECT_FALSE(emu_cores::built(System::N3ds));
}
