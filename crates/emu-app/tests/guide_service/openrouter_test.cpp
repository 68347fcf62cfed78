/*
 * Checks the OpenRouter entity: how each Status is described as text and buttons in Settings and
 * in the Guide, where its key comes from at start, that its global is made once, and the browser
 * sign-in, cancel, decline and key-check paths against the loopback fake server. Fixture holds a
 * key store in a temporary folder, a test app and the entity installed against a chosen base
 * address; status() and update() dereference the entity, so install() must come first. Sign-in
 * steps and checks report through the app loop, so the tests drive that loop with settle_until or
 * run_until_parked before reading the status.
 */
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "../common/temp_dir.hpp"
#include "fake_server.hpp"
#include "openrouter/openrouter.hpp"
#include "uifw/test.hpp"

using namespace kivrel::openrouter;
using namespace std::chrono_literals;
namespace key = emu_guide::key;
namespace api = emu_guide::api;
using emu_guide::Json;

namespace {

// Settles the app until the condition holds (background threads report through the loop).
bool settle_until(uifw::test::TestApp& t, const std::function<bool()>& done, std::chrono::seconds limit = 30s) {
    // The limit defaults to 30 seconds; some callers ignore the result and pass a never-true
    // condition with a zero limit just to run the loop once.
    return t.settle_until(done, limit);
}

// Every address the app asked to open, in order; substr(9) drops the 9-character "open_url "
// prefix of each recorded call.
std::vector<std::string> opened(uifw::test::TestApp& t) {
    std::vector<std::string> out;
    for (const auto& c : t.recorded_calls())
        if (c.rfind("open_url ", 0) == 0) out.push_back(c.substr(9));
    return out;
}

struct Fixture {
    kivrel_test::TempDir dir;
    // dir is declared before store, and members are built in declaration order, so the folder
    // exists before the store is made inside it.
    key::KeyStore store{dir / "OpenRouter"};
    uifw::test::TestApp t;
    // Empty until install(), which each test calls only after setting up the key file or
    // environment it needs.
    std::optional<uifw::Entity<OpenRouter>> entity;

    void install(std::string base) { entity = OpenRouter::install(t.app(), store, api::Endpoints{std::move(base)}); }
    // Read through the app, so it shows only what the loop has already handled.
    const Status& status() { return entity->read(t.app()).status(); }
    Shown shown(Place place = Place::Settings) { return describe(status(), place); }
    template <class F>
    void update(F f) {
        entity->update(t.app(), [&](OpenRouter& o, OpenRouter::Cx& cx) { f(o, cx); });
    }
};

}  // namespace

// In the Guide, a status that is not connected or is connected shows no text and just Connect,
// while connecting and failed read as in Settings; a key from the environment (third argument
// true) offers Manage Keys without Disconnect.
TEST(OpenRouterEntity, DescribeTable) {
    using B = Button;
    struct Case {
        Status status;
        Shown settings;
        Shown guide;
    };
    const Case cases[] = {
        {Status::not_connected(),
         {"Guide asks OpenRouter's models about the game you're playing.", {B::ConnectOpenRouter}},
         {"", {B::ConnectOpenRouter}}},
        {Status::connecting(false), {"Finish connecting in your browser.", {B::Cancel}},
         {"Finish connecting in your browser.", {B::Cancel}}},
        {Status::connecting(true), {"Finishing connecting…", {B::Cancel}}, {"Finishing connecting…", {B::Cancel}}},
        {Status::failed("Access was declined on OpenRouter."), {"Access was declined on OpenRouter.", {B::TryAgain}},
         {"Access was declined on OpenRouter.", {B::TryAgain}}},
        {Status::connected("abcd", {KeyCheck::Kind::Rejected, ""}, false),
         {"This key no longer works — connect again.", {B::ConnectOpenRouter, B::Disconnect}}, {"", {B::ConnectOpenRouter}}},
        {Status::connected("abcd", {KeyCheck::Kind::Rejected, ""}, true),
         {"This key no longer works — connect again.", {B::ManageKeys}}, {"", {B::ConnectOpenRouter}}},
        {Status::connected("wxyz", {}, true), {"Using OPENROUTER_API_KEY …wxyz", {B::ManageKeys}}, {"", {B::ConnectOpenRouter}}},
        {Status::connected("wxyz", {KeyCheck::Kind::Summary, "Free tier"}, false),
         {"Connected · key …wxyz · Free tier", {B::ManageKeys, B::Disconnect}}, {"", {B::ConnectOpenRouter}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(c.status, Place::Settings), c.settings) << c.settings.text;
        EXPECT_EQ(describe(c.status, Place::Guide), c.guide) << c.settings.text;
    }
    EXPECT_STREQ(label(Button::ManageKeys), "Manage Keys");
}

TEST(OpenRouterEntity, StartsFromTheEnvironmentOrTheFile) {
    Fixture f;
    {
        // The environment key is trimmed and takes precedence over the saved file: the tail is
        // 1234, not 9999.
        kivrel_test::ScopedEnv env("OPENROUTER_API_KEY", " sk-or-env-1234 ");
        ASSERT_TRUE(f.store.save("sk-file-9999"));
        f.install("https://127.0.0.1:1");
        EXPECT_EQ(f.status(), Status::connected("1234", {}, true));
        EXPECT_EQ(f.shown(), (Shown{"Using OPENROUTER_API_KEY …1234", {Button::ManageKeys}}));
        // Disconnect removes the file, but the environment's key stays in use.
        f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.disconnect(cx); });
        EXPECT_FALSE(std::filesystem::exists(f.store.file()));
        EXPECT_EQ(f.status(), Status::connected("1234", {}, true));
    }
    // Outside the ScopedEnv's scope and with the file removed, reload finds no key.
    f.update([](OpenRouter& o, OpenRouter::Cx&) { o.reload(); });
    EXPECT_EQ(f.status(), Status::not_connected());
    // Manage Keys opens the account's key page.
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.press(Button::ManageKeys, cx); });
    // The key page is the install base plus /settings/keys.
    EXPECT_EQ(opened(f.t), std::vector<std::string>{"https://127.0.0.1:1/settings/keys"});
}

TEST(OpenRouterEntity, GlobalIsMadeOnceFromTheDataFolder) {
    kivrel_test::TempDir home;
    kivrel_test::ScopedEnv env("KIVREL_HOME", home.path().string());
    kivrel_test::ScopedEnv no_env_key("OPENROUTER_API_KEY", std::nullopt);
    uifw::test::TestApp t;
    auto a = OpenRouter::global(t.app());
    auto b = OpenRouter::global(t.app());
    EXPECT_EQ(a.entity_id(), b.entity_id());
    // The store folder is built under KIVREL_HOME.
    EXPECT_EQ(a.read(t.app()).store().folder, home.path() / "Library/Application Support/kivrel/OpenRouter");
    EXPECT_EQ(a.read(t.app()).endpoints().base, api::OPENROUTER);
    EXPECT_EQ(a.read(t.app()).status(), Status::not_connected());
}

TEST(OpenRouterEntity, SignInThenCheck) {
    kivrel_test::ScopedEnv no_env_key("OPENROUTER_API_KEY", std::nullopt);
    guide_test::FakeOpenRouter fake;
    Fixture f;
    f.install(fake.base());
    EXPECT_EQ(f.status(), Status::not_connected());
    // Pressing twice starts one sign-in.
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) {
        o.press(Button::ConnectOpenRouter, cx);
        o.press(Button::ConnectOpenRouter, cx);
    });
    EXPECT_EQ(f.status(), Status::connecting(false));
    // The sign-in address is opened from a later step, so the loop runs until it appears.
    ASSERT_TRUE(settle_until(f.t, [&] { return !opened(f.t).empty(); }));
    std::string address = opened(f.t).at(0);
    EXPECT_EQ(address.rfind(fake.base() + "/auth?", 0), 0u);
    // browse stands in for the browser loading the address and returns the fake's page.
    EXPECT_NE(guide_test::browse(address).find("OpenRouter is connected"), std::string::npos);
    // Sign-in is finished only once the saved key's check returns a Summary; the usage text below
    // comes from the fake.
    ASSERT_TRUE(settle_until(f.t, [&] { return f.status().check.kind == KeyCheck::Kind::Summary; }));
    auto saved = f.store.load_with(std::nullopt);
    ASSERT_TRUE(saved);
    EXPECT_EQ(f.status(), Status::connected(std::string(saved->tail()), {KeyCheck::Kind::Summary, "$1.50 of $10.00 used"}, false));
    EXPECT_EQ(f.shown().text, "Connected · key …" + std::string(saved->tail()) + " · $1.50 of $10.00 used");
    EXPECT_FALSE(f.entity->read(f.t.app()).signing_in());
    EXPECT_EQ(opened(f.t).size(), 1u);
    size_t auth_pages = 0;
    // Exactly one /auth? request on the fake shows the second press started nothing.
    for (const auto& r : fake.requests()) auth_pages += r["path"].get<std::string>().rfind("/auth?", 0) == 0;
    EXPECT_EQ(auth_pages, 1u);
}

TEST(OpenRouterEntity, CancelDeclineAndLateSuccess) {
    kivrel_test::ScopedEnv no_env_key("OPENROUTER_API_KEY", std::nullopt);
    guide_test::FakeOpenRouter fake;
    Fixture f;
    f.install(fake.base());

    // Cancel while the browser page is open: back at once, and the cancelled end never shows.
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.connect(cx); });
    ASSERT_TRUE(settle_until(f.t, [&] { return !opened(f.t).empty(); }));
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.press(Button::Cancel, cx); });
    EXPECT_EQ(f.status(), Status::not_connected());
    // A zero-limit settle with a never-true condition just runs the loop; the sleep and
    // run_until_parked then give any late report of the cancelled sign-in time to land before the
    // status is read again.
    settle_until(f.t, [] { return false; }, std::chrono::seconds(0));
    std::this_thread::sleep_for(300ms);
    f.t.run_until_parked();
    EXPECT_EQ(f.status(), Status::not_connected());

    // Declined: the message stays with Try Again.
    fake.queue("auth", {{"decline", true}});
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.connect(cx); });
    ASSERT_TRUE(settle_until(f.t, [&] { return opened(f.t).size() == 2; }));
    guide_test::browse(opened(f.t).back());
    ASSERT_TRUE(settle_until(f.t, [&] { return f.status().kind == Status::Kind::Failed; }));
    EXPECT_EQ(f.shown(), (Shown{"Access was declined on OpenRouter.", {Button::TryAgain}}));

    // Cancelled after the browser came back: the key still arrives and is shown.
    fake.queue("keys", {{"status", 200}, {"content_type", "application/json"}, {"parts", {Json{{"sleep", 1}}, R"({"key":"sk-late-LATE"})"}}});
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.press(Button::TryAgain, cx); });
    ASSERT_TRUE(settle_until(f.t, [&] { return opened(f.t).size() == 3; }));
    // browse runs on its own thread so the test can keep driving the loop and cancel meanwhile;
    // the address is captured by value and the thread is joined before the end.
    std::thread browser([address = opened(f.t).back()] { guide_test::browse(address); });
    ASSERT_TRUE(settle_until(f.t, [&] { return f.status() == Status::connecting(true); }));
    EXPECT_EQ(f.shown().text, "Finishing connecting…");
    // Cancel resets the status at once, yet the key already on its way still connects.
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.cancel(cx); });
    EXPECT_EQ(f.status(), Status::not_connected());
    ASSERT_TRUE(settle_until(f.t, [&] { return f.status().kind == Status::Kind::Connected; }));
    browser.join();
    EXPECT_EQ(f.status().tail, "LATE");
}

TEST(OpenRouterEntity, ChecksAndDisconnectFailures) {
    kivrel_test::ScopedEnv no_env_key("OPENROUTER_API_KEY", std::nullopt);
    guide_test::FakeOpenRouter fake;
    Fixture f;
    // The fake is expected to answer this key's check with Rejected.
    ASSERT_TRUE(f.store.save("rejected-key-0001"));
    f.install(fake.base());
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.check(cx); });
    ASSERT_TRUE(settle_until(f.t, [&] { return f.status().check.kind == KeyCheck::Kind::Rejected; }));
    EXPECT_EQ(f.shown(), (Shown{"This key no longer works — connect again.", {Button::ConnectOpenRouter, Button::Disconnect}}));
    // A rejected key stays on disk.
    EXPECT_TRUE(std::filesystem::exists(f.store.file()));

    // A key replaced by hand: the check's answer is for another tail and is dropped.
    f.update([](OpenRouter& o, OpenRouter::Cx&) { o.reload(); });
    ASSERT_TRUE(f.store.save("sk-good-5555"));
    f.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.check(cx); });
    // Waits for the second check to reach the fake, then gives its answer time to come back,
    // before checking that it changed nothing: still tail 0001 and no check result.
    settle_until(f.t, [&] { return fake.requests().size() >= 2; });
    std::this_thread::sleep_for(300ms);
    f.t.run_until_parked();
    EXPECT_EQ(f.status(), Status::connected("0001", {}, false));

    // A check that cannot reach the service leaves the plain text.
    Fixture unreachable;
    ASSERT_TRUE(unreachable.store.save("sk-abc-1111"));
    unreachable.install("https://127.0.0.1:1");
    unreachable.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.check(cx); });
    std::this_thread::sleep_for(500ms);
    settle_until(unreachable.t, [] { return false; }, std::chrono::seconds(0));
    // A failed check adds nothing after the tail.
    EXPECT_EQ(unreachable.shown().text, "Connected · key …1111");

    // A key file that cannot be removed.
    Fixture stuck;
    // A folder with something inside at the key file's path makes removing it fail.
    std::filesystem::create_directories(stuck.store.file() / "inside");
    stuck.install("https://127.0.0.1:1");
    stuck.update([](OpenRouter& o, OpenRouter::Cx& cx) { o.disconnect(cx); });
    // Disconnect then fails with its reason and offers only Try Again.
    EXPECT_EQ(stuck.status().kind, Status::Kind::Failed);
    EXPECT_EQ(stuck.shown().text.rfind("The key couldn't be removed: ", 0), 0u) << stuck.shown().text;
    EXPECT_EQ(stuck.shown().buttons, std::vector<Button>{Button::TryAgain});
}
