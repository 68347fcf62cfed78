/*
 * Tests the registered app actions: each of the 55 names resolves in the registry to an entry of
 * the same name and builds back to an action of that name. Actions without a payload build from
 * any JSON value, while payload actions refuse JSON and carry their doc strings. Equality compares
 * the type and the part of the payload that matters, in both directions and through a clone.
 */
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/actions.hpp"

using namespace kivrel::app;

namespace {

// Every name must find an entry with that exact name, no aliases and no deprecation. Building from
// null may fail for payload actions, so only a successful build has its name checked.
TEST(Actions, FiftyFiveRegisteredUnderTheirTypeNames) {
    ASSERT_TRUE(actions_registered());
    const auto& names = action_names();
    EXPECT_EQ(names.size(), 55u);
    for (const auto& name : names) {
        const auto* info = uifw::ActionRegistry::find(name);
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(info->name, name);
        EXPECT_TRUE(info->aliases.empty());
        EXPECT_FALSE(info->deprecation);
        auto built = uifw::ActionRegistry::build(name, nlohmann::json(nullptr));
        if (built) { EXPECT_EQ((*built)->name(), name); }
    }
    EXPECT_EQ(Quit().name(), "kivrel::Quit");
    EXPECT_EQ(ToggleWindowControls().name(), "kivrel::ToggleWindowControls");
    EXPECT_EQ(Arrange().name(), "kivrel::Arrange");
}

// A number and an object build the same Quit as null does, so unit actions ignore their payload.
TEST(Actions, UnitActionsBuildFromAnyJsonPayloadActionsNever) {
    for (const auto& value : {nlohmann::json(nullptr), nlohmann::json(3), nlohmann::json::object({{"a", 1}})}) {
        auto quit = uifw::ActionRegistry::build("kivrel::Quit", value);
        ASSERT_TRUE(quit);
        EXPECT_TRUE((*quit)->partial_eq(Quit()));
    }
    const std::vector<std::pair<std::string, std::string>> docs = {
        {"kivrel::Arrange", "Lays the screens out in this arrangement."},
        {"kivrel::SetPicture", "Shows the screens as this picture."},
        {"kivrel::SetFastForward", "Runs fast-forward at this speed from now on."},
        {"kivrel::SetResolution3d", "Draws DS and 3DS 3D at this resolution."},
        {"kivrel::SetDmgColors",
         "Shows games made for the original Game Boy in these colours, from the\nnext one opened."},
    };
    for (const auto& [name, doc] : docs) {
        // Even an object with an "arrangement" field is refused, so these actions cannot come from
        // JSON at all.
        for (const auto& value : {nlohmann::json(1), nlohmann::json::object({{"arrangement", 1}})}) {
            auto built = uifw::ActionRegistry::build(name, value);
            ASSERT_FALSE(built) << name;
            EXPECT_EQ(built.error().message(), name + " cannot be built from JSON");
        }
        EXPECT_EQ(uifw::ActionRegistry::find(name)->docs, doc);
    }
    // An action without doc text has an empty docs string.
    EXPECT_EQ(uifw::ActionRegistry::find("kivrel::Reset")->docs, "");
}

TEST(Actions, EqualityComparesTypeAndMeaningfulPayload) {
    using kivrel::picture::Resolution3d;
    const double nan = std::nan("");
    struct Case {
        std::unique_ptr<uifw::Action> a, b;
        bool equal;
    };
    std::vector<Case> cases;
    // Each action is boxed by its own type, so the comparisons below go through the uifw::Action
    // interface.
    auto add = [&](auto a, auto b, bool eq) {
        cases.push_back({std::make_unique<decltype(a)>(a), std::make_unique<decltype(b)>(b), eq});
    };
    add(Quit(), Quit(), true);
    add(Quit(), About(), false);
    add(HideApp(), HideOtherApps(), false);
    add(Arrange(Arrangement::Horizontal), Arrange(Arrangement::Horizontal), true);
    add(Arrange(Arrangement::Horizontal), Arrange(Arrangement::Single), false);
    add(SetPicture(PictureStyle::Smooth), SetPicture(PictureStyle::Smooth), true);
    add(SetPicture(PictureStyle::Smooth), SetPicture(PictureStyle::LcdGrid), false);
    add(SetFastForward(std::nullopt), SetFastForward(std::nullopt), true);
    add(SetFastForward(std::nullopt), SetFastForward(2.0), false);
    add(SetFastForward(2.0), SetFastForward(2.0), true);
    // NaN never equals itself, so two SetFastForward(nan) compare unequal.
    add(SetFastForward(nan), SetFastForward(nan), false);
    // 0.0 and -0.0 are equal as doubles, so these speeds match.
    add(SetFastForward(0.0), SetFastForward(-0.0), true);
    // These pairs differ only in their second value and are expected equal, so that value is not
    // part of the compared payload here.
    add(SetResolution3d(Resolution3d{0, 5}), SetResolution3d(Resolution3d{0, 9}), true);
    add(SetResolution3d(Resolution3d::fixed(2)), SetResolution3d(Resolution3d::fixed(3)), false);
    add(SetResolution3d(Resolution3d::fixed(2)), SetResolution3d(Resolution3d::match_display()), false);
    add(SetDmgColors(DmgColors{DmgColors::Kind::GameBoyColor, 1}), SetDmgColors(DmgColors{DmgColors::Kind::GameBoyColor, 7}), true);
    add(SetDmgColors(DmgColors::of_palette(1)), SetDmgColors(DmgColors::of_palette(2)), false);
    add(Arrange(Arrangement::Vertical), SetPicture(PictureStyle::Auto), false);
    // Each case is checked both ways, so the comparison must be symmetric.
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(cases[i].a->partial_eq(*cases[i].b), cases[i].equal) << "case " << i;
        EXPECT_EQ(cases[i].b->partial_eq(*cases[i].a), cases[i].equal) << "case " << i;
        auto copy = cases[i].a->boxed_clone();
        // Case 10 is the NaN pair, whose clone cannot equal the original, so it is skipped.
        if (i != 10) { EXPECT_TRUE(copy->partial_eq(*cases[i].a)) << "case " << i; }
    }
}

}  // namespace
