/*
 * Tests three readers of mkxp settings. config::game_settings reads a game's mkxp.json leniently.
 * config::player_settings merges the game's own settings with the values the player is given,
 * optionally for a run. emu_mkxp::game_settings reads a game folder's file and gives nothing when
 * it is missing or broken.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "emu_mkxp/config.hpp"
#include "fixture.hpp"

namespace {

using namespace mkxp_test;
namespace config = emu_mkxp::config;

TEST(Settings, LenientReading) {
    struct Case {
        std::string text;
        std::string as_json;  // the object read, compact; empty when refused
        std::string error;
    };
    const Case cases[] = {
        {"{\n  // the game's own\n  \"a\": 1, /* block */\n  \"b\": [1, 2,],\n}\n", R"({"a":1,"b":[1,2]})", ""},
        {R"({"url": "http://x//y", "s": "/* no */"})", R"({"url":"http://x//y","s":"/* no */"})", ""},
        {"{\"q\": \"say \\\"//\\\"\", }", R"({"q":"say \"//\""})", ""},
        {"{\"a\": 1,\n\t}", R"({"a":1})", ""},
        {"{\"a\": 1, \xE3\x80\x80}", "", "mkxp.json is not valid JSON: "},  // the comma goes, the space stays
        {"{\"a\": 1 /* never closed", "", "mkxp.json is not valid JSON: "},
        {"{\"a\": 1, // then\n}", "", "mkxp.json is not valid JSON: "},
        {"[1, 2]", "", "mkxp.json is not a JSON object"},
    };
    for (const auto& c : cases) {
        auto read = config::game_settings(c.text);
        if (c.error.empty()) {
            ASSERT_TRUE(read) << c.text << ": " << read.error();
            EXPECT_EQ(read->dump(), c.as_json);
        } else {
            ASSERT_FALSE(read) << c.text;
            // Only the prefix is compared, since the rest is the parser's own message.
            EXPECT_TRUE(read.error().starts_with(c.error)) << read.error();
        }
    }
}

TEST(Settings, WhatThePlayerGets) {
    const fs::path game = "/games/Quest", bridge = "/data/RPG Maker/bridge.rb";
    // The run has a relative and an absolute preload and the save name "Random 7".
    const emu_mkxp::run::Run run{game, {"randomizer.rb", "/abs/extra.rb"}, "Random 7"};
    struct Case {
        std::optional<std::string> own;
        bool as_run;
        std::string written;
    };
    const Case cases[] = {
        {std::nullopt, false,
         "{\n  \"gameFolder\": \"/games/Quest\",\n  \"renderer\": 2,\n  \"frameSkip\": true,\n"
         "  \"preloadScript\": [\n    \"/data/RPG Maker/bridge.rb\"\n  ]\n}\n"},
        {std::nullopt, true,
         "{\n  \"gameFolder\": \"/games/Quest\",\n  \"renderer\": 2,\n  \"frameSkip\": true,\n"
         "  \"dataPathOrg\": \"mkxp-z\",\n  \"dataPathApp\": \"Random 7\",\n  \"preloadScript\": [\n"
         "    \"/data/RPG Maker/bridge.rb\",\n    \"/runs/7/randomizer.rb\",\n    \"/abs/extra.rb\"\n  ]\n}\n"},
        {R"({"a": 1, "preloadScript": ["x.rb", 3], "b": 2, "renderer": 0, "gameFolder": "elsewhere"})", false,
         "{\n  \"a\": 1,\n  \"frameSkip\": true,\n  \"b\": 2,\n  \"renderer\": 0,\n  \"gameFolder\": \"/games/Quest\",\n"
         "  \"preloadScript\": [\n    \"/data/RPG Maker/bridge.rb\",\n    \"x.rb\",\n    3\n  ]\n}\n"},
        {R"({"preloadScript": "one.rb", "dataPathOrg": ""})", true,
         "{\n  \"frameSkip\": true,\n  \"dataPathOrg\": \"mkxp-z\",\n  \"gameFolder\": \"/games/Quest\",\n"
         "  \"renderer\": 2,\n  \"dataPathApp\": \"Random 7\",\n  \"preloadScript\": [\n"
         "    \"/data/RPG Maker/bridge.rb\",\n    \"/runs/7/randomizer.rb\",\n    \"/abs/extra.rb\"\n  ]\n}\n"},
        {R"({"dataPathOrg": "Studio"})", true,
         "{\n  \"dataPathOrg\": \"Studio\",\n  \"gameFolder\": \"/games/Quest\",\n  \"renderer\": 2,\n"
         "  \"frameSkip\": true,\n  \"dataPathApp\": \"Random 7\",\n  \"preloadScript\": [\n"
         "    \"/data/RPG Maker/bridge.rb\",\n    \"/runs/7/randomizer.rb\",\n    \"/abs/extra.rb\"\n  ]\n}\n"},
    };
    for (const auto& c : cases) {
        std::optional<std::pair<fs::path, emu_mkxp::run::Run>> r;
        if (c.as_run) r.emplace("/runs/7", run);
        auto written = config::player_settings(c.own, game, bridge, r);
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(*written, c.written);
        // A second call gives the same bytes.
        EXPECT_EQ(config::player_settings(c.own, game, bridge, r).value(), *written);  // the same every time
    }
    auto bad = config::player_settings(std::string("[]"), game, bridge, {});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "mkxp.json is not a JSON object");
    auto not_utf8 = config::player_settings(std::nullopt, "/games/\xFF", bridge, {});
    ASSERT_FALSE(not_utf8);
    // The message shows the bad byte 0xFF as U+FFFD.
    EXPECT_EQ(not_utf8.error(), "/games/\xEF\xBF\xBD is not a UTF-8 path");
}

TEST(Settings, AGamesOwnFileQuietly) {
    TempDir dir;
    EXPECT_FALSE(emu_mkxp::game_settings(dir.path()));
    // A comment in the game's file is accepted, but text that does not parse gives nothing.
    write(dir.path() / "mkxp.json", "{\"dataPathApp\": \"Quest\" // mine\n}");
    auto s = emu_mkxp::game_settings(dir.path());
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)["dataPathApp"], "Quest");
    write(dir.path() / "mkxp.json", "{oops");
    EXPECT_FALSE(emu_mkxp::game_settings(dir.path()));
}

}  // namespace
