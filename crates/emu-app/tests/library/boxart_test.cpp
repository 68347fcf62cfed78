#include <fstream>
#include <sstream>

#include "boxart/boxart.hpp"
#include "fake_server.hpp"
#include "fixtures.hpp"

using namespace library_test;
using namespace kivrel::boxart;
using kivrel::library::Game;
using kivrel::rom_info::Platform;

namespace {

// These names are already percent-encoded, as encode produces them, so the fake addresses match
// the requests exactly.
const std::string kGb = "Nintendo%20-%20Game%20Boy";
const std::string kGbc = "Nintendo%20-%20Game%20Boy%20Color";

std::string db_address(const std::string& system) { return "fake://db/metadat/no-intro/" + system + ".dat"; }
std::string listing_address(const std::string& system, const std::string& kind = "Named_Boxarts") {
    return "fake://thumbs/" + system + "/" + kind + "/";
}
std::string picture_address(const std::string& system, const std::string& file,
                            const std::string& kind = "Named_Boxarts") {
    return "fake://thumbs/" + system + "/" + kind + "/" + encode(file);
}
// The mirror path uses a repository name with underscores and a master branch segment, unlike the
// encoded system names of the thumbnail host.
std::string mirror_address(const std::string& repo, const std::string& file, const std::string& kind = "Named_Boxarts") {
    return "fake://mirror/libretro-thumbnails/" + repo + "/master/" + kind + "/" + encode(file);
}
// Adds a parent link that parse_listing must skip, then one encoded href per name, with the link
// text left unencoded.
std::string page(std::initializer_list<std::string> names) {
    std::string html = "<html><body><a href=\"../\">../</a>\n";
    for (const auto& n : names) html += "<a href=\"" + encode(n) + "\">" + n + "</a>\n";
    return html + "</body></html>";
}
// Writes a header and then one game block per pair. Each block has a single rom whose crc is given
// as hex text.
std::string dat(std::initializer_list<std::pair<std::string, std::string>> games) {  // name, crc
    std::string text = "clrmamepro (\n\tname \"x\"\n)\n";
    for (const auto& [name, crc] : games)
        text += "game (\n\tname \"" + name + "\"\n\trom ( name \"f\" size 1 crc " + crc + " )\n)\n";
    return text;
}

Game game(const std::string& path, Platform p, uint32_t crc) {
    Game g;
    g.path = path;
    g.platform = p;
    g.crc32 = crc;
    // The title is the file stem, so "/g/b.gb" gets "b". ApplyingResults relies on this when a
    // name is cleared.
    g.title = fs::path(path).stem().string();
    return g;
}

class Boxart : public TempDir {
protected:
    void SetUp() override {
        TempDir::SetUp();
        root = dir / "cache";
        server.install();
    }
    // The callback runs on worker threads, hence the mutex around the vector.
    std::vector<LookUpResult> run(const std::vector<Game>& games) {
        std::mutex m;
        std::vector<LookUpResult> out;
        look_up_all(root, games, databases, [&](LookUpResult r) {
            std::lock_guard l(m);
            out.push_back(std::move(r));
        });
        std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) { return a.path < b.path; });
        return out;
    }
    fs::path root;
    FakeServer server;
    // Kept across run calls within a test, so its databases load only once. A new LoadedDatabases
    // stands for a new program run.
    LoadedDatabases databases;
};

TEST(BoxartNames, Addresses) {
    EXPECT_EQ(encode("Nintendo - Game Boy"), "Nintendo%20-%20Game%20Boy");
    // é is encoded as its two UTF-8 bytes, and "/" and "&" are escaped too.
    EXPECT_EQ(encode("aZ09-._~é/&"), "aZ09-._~%C3%A9%2F%26");
    // The checksum is padded to eight upper-case hex digits, so 0xABCD becomes 0000ABCD.
    EXPECT_EQ(art_path("/c", 0xABCD), fs::path("/c/boxart/0000ABCD.png"));
    EXPECT_EQ(icon_path("/c", 0xFEDCBA98), fs::path("/c/icons/FEDCBA98.png"));
    EXPECT_EQ(picture_name("Foo: Bar/Baz (USA)"), "Foo_ Bar_Baz (USA).png");
    EXPECT_EQ(picture_name("a&b*c`d<e>f?g\\h|i\"jé"), "a_b_c_d_e_f_g_h_i_jé.png");
    const std::string z = "Legend of Zelda, The - Link's Awakening DX";
    // The order is the full name, then the name without its trailing "(Rev 2)", then the fallbacks
    // (USA), (World), (Europe) and (Japan).
    EXPECT_EQ(wanted_names(z + " (USA, Europe) (Rev 2)"),
              (std::vector<std::string>{z + " (USA, Europe) (Rev 2).png", z + " (USA, Europe).png", z + " (USA).png",
                                        z + " (World).png", z + " (Europe).png", z + " (Japan).png"}));
    EXPECT_EQ(wanted_names("Foo)").front(), "Foo).png");
    EXPECT_EQ(wanted_names("Foo)").size(), 6u);
}

TEST(BoxartNames, ListingPages) {
    std::string html =
        "<a href=\"../\">up</a><a href=\"Foo%20%26%20Bar%20(USA).png\">x</a><a href=\"Foo.jpg\"></a>"
        "<a href=\"sub/x.png\"></a><a href=\"Bad%ZZ.png\"></a><a href=\"A&amp;B (USA).png\"></a>"
        "<a href=\"%FF.png\"></a><a href=\"Pct%2.png\"></a><a href=\"Dup.png\"></a><a href=\"Dup.png\"></a>"
        "<a href=\"unterminated.png";
    // Only same-directory .png links that decode cleanly are kept. A .jpg link, a subdirectory
    // link, the bad escapes %ZZ and %2, a lone %FF and an unterminated href are all dropped, while
    // &amp; becomes "&" and duplicates remain.
    EXPECT_EQ(parse_listing(html), (std::vector<std::string>{"Foo & Bar (USA).png", "A&B (USA).png", "Dup.png", "Dup.png"}));
    EXPECT_TRUE(parse_listing("no links").empty());
}

TEST_F(Boxart, ListingsLastThirtyDays) {
    fs::path file = listing_path(root, Platform::Gb, kBoxarts);
    EXPECT_EQ(file, root / "listings" / "Nintendo - Game Boy - Named_Boxarts.txt");
    fs::create_directories(file.parent_path());
    // CRLF endings and a blank line: reading back strips the CR and keeps the empty line as an
    // entry.
    std::ofstream(file) << "Old (USA).png\r\n\nLast.png";
    auto now = fs::file_time_type::clock::now();
    const auto day = std::chrono::hours(24);

    // At 29 days the cached list is used without asking the server.
    fs::last_write_time(file, now - 29 * day);
    auto fresh = listing(root, Platform::Gb, kBoxarts);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(*fresh, (std::vector<std::string>{"Old (USA).png", "", "Last.png"}));
    EXPECT_EQ(server.asked.size(), 0u);

    // Stale, and the server cannot be reached: the old list still serves.
    fs::last_write_time(file, now - 30 * day);
    // Status 0 makes the address unreachable, so the 30-day-old list is asked for once and then
    // served anyway.
    server.set(listing_address(kGb), 0);
    auto stale = listing(root, Platform::Gb, kBoxarts);
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->size(), 3u);
    EXPECT_EQ(server.count(listing_address(kGb)), 1u);

    // From the future: refreshed and rewritten.
    fs::last_write_time(file, now + day);
    server.set(listing_address(kGb), 200, page({"New (USA).png", "Other.png"}));
    auto renewed = listing(root, Platform::Gb, kBoxarts);
    ASSERT_TRUE(renewed);
    EXPECT_EQ(*renewed, (std::vector<std::string>{"New (USA).png", "Other.png"}));
    std::ifstream in(file);
    std::stringstream s;
    s << in.rdbuf();
    EXPECT_EQ(s.str(), "New (USA).png\nOther.png");

    // Without a cached list the failures come through.
    auto none = listing(root, Platform::Gbc, kTitles);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().full_text(), "libretro lists no Named_Titles for Nintendo - Game Boy Color");
    // A page with no links is an error, different from the one for an address never set.
    server.set(listing_address(kGbc, "Named_Titles"), 200, "<html>nothing</html>");
    EXPECT_EQ(listing(root, Platform::Gbc, kTitles).error().full_text(),
              "libretro's list of Named_Titles for Nintendo - Game Boy Color came down empty or garbled");
}

TEST_F(Boxart, PicturesFallBackToTheMirrorOnlyOnFailure) {
    const std::string file = "Tetris (World).png";
    // Server unreachable, mirror answers.
    server.set(picture_address(kGb, file), 0);
    // Status 0 at the main host is the only case shown where the mirror is asked.
    server.set_bytes(mirror_address("Nintendo_-_Game_Boy", file), png_bytes(1));
    auto a = picture(Platform::Gb, kBoxarts, file);
    ASSERT_TRUE(a) << a.error().full_text();
    EXPECT_EQ(**a, png_bytes(1));

    // The server's 404 is final: the mirror is not asked.
    const std::string missing = "Missing (USA).png";
    server.set_bytes(mirror_address("Nintendo_-_Game_Boy", missing), png_bytes(2));
    // A 404 succeeds with no picture and never reaches the mirror.
    auto b = picture(Platform::Gb, kBoxarts, missing);
    ASSERT_TRUE(b);
    EXPECT_FALSE(b.value());
    EXPECT_EQ(server.count(mirror_address("Nintendo_-_Game_Boy", missing)), 0u);

    // Both fail: the server's failure.
    const std::string broken = "Broken.png";
    server.set(picture_address(kGb, broken), 500);
    server.set(mirror_address("Nintendo_-_Game_Boy", broken), 0);
    auto c = picture(Platform::Gb, kBoxarts, broken);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().full_text(), "cannot download " + picture_address(kGb, broken) + ": HTTP status \"500\"");

    // Not a PNG, though it came from the mirror: named after the server's address.
    const std::string html = "Html.png";
    // Even when the bytes come from the mirror, the non-PNG error names the main host's address.
    server.set(picture_address(kGb, html), 503);
    server.set(mirror_address("Nintendo_-_Game_Boy", html), 200, "<html>");
    auto d = picture(Platform::Gb, kBoxarts, html);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().full_text(), picture_address(kGb, html) + " is not a PNG");
}

TEST_F(Boxart, GameBoyGameFoundInTheColourDatabaseGetsItsArtUnderItsChecksum) {
    server.set(db_address(kGb), 200, dat({{"Tetris (World)", "11111111"}}));
    server.set(db_address(kGbc), 200, dat({{"Colour Only (USA, Europe) (Rev 1)", "0000ABCD"}}));
    server.set(listing_address(kGb), 200, page({"Tetris (World).png"}));
    server.set(listing_address(kGbc), 200, page({"Colour Only (USA, Europe).png", "Tetris (World).png"}));
    server.set_bytes(picture_address(kGbc, "Colour Only (USA, Europe).png"), png_bytes(7));

    // The crc 0xABCD is found only in the colour database, and its name carries "(Rev 1)". The
    // picture comes through the fallback without the revision, from the colour listing, and is
    // stored under 0000ABCD.
    auto results = run({game("/g/colour.gb", Platform::Gb, 0xABCD)});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_FALSE(results[0].failure);
    EXPECT_EQ(results[0].name, "Colour Only (USA, Europe) (Rev 1)");
    EXPECT_EQ(results[0].crc32, 0xABCDu);
    fs::path art = root / "boxart" / "0000ABCD.png";
    ASSERT_TRUE(is_png(art));
    std::ifstream in(art, std::ios::binary);
    std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, png_bytes(7));
    // Only names in the listing are asked for.
    EXPECT_EQ(server.count_prefix("fake://thumbs/" + kGbc + "/Named_Boxarts/Colour"), 1u);
    EXPECT_TRUE(fs::exists(database_path(root, Platform::Gb)));
    EXPECT_TRUE(fs::exists(database_path(root, Platform::Gbc)));

    // Databases load once per program run, and stored ones are never downloaded again.
    run({game("/g/other.gbc", Platform::Gbc, 0x1111)});
    EXPECT_EQ(server.count(db_address(kGb)), 1u);
    LoadedDatabases fresh_run;
    look_up_all(root, {game("/g/x.gb", Platform::Gb, 0x11111111)}, fresh_run, [](LookUpResult) {});
    EXPECT_EQ(server.count(db_address(kGb)), 1u);
    fs::remove(database_path(root, Platform::Gb));
    LoadedDatabases after_delete;
    look_up_all(root, {game("/g/x.gb", Platform::Gb, 0x11111111)}, after_delete, [](LookUpResult) {});
    EXPECT_EQ(server.count(db_address(kGb)), 2u);
}

TEST_F(Boxart, CandidateFailuresInOrder) {
    server.set(db_address(kGb), 500);
    server.set(db_address(kGbc), 200, dat({{"Known (USA)", "00000001"}}));
    // Crc 1 appears only in the colour database.
    auto results = run({game("/g/a.gb", Platform::Gb, 1), game("/g/b.gbc", Platform::Gbc, 2),
                        game("/g/c.gbc", Platform::Gbc, 1)});
    ASSERT_EQ(results.size(), 3u);
    const std::string gb_failure = "cannot download " + db_address(kGb) + ": HTTP status \"500\"";
    // The Game Boy database failed: its game fails even though the colour database knows it.
    ASSERT_TRUE(results[0].failure);
    EXPECT_EQ(results[0].failure->full_text(), gb_failure);
    // A colour game without a match in its own database reaches the failed one.
    ASSERT_TRUE(results[1].failure);
    EXPECT_EQ(results[1].failure->full_text(), gb_failure);
    EXPECT_EQ(results[2].name, "Known (USA)");
    EXPECT_FALSE(results[2].failure);

    // The failed platform is tried again by the next run; a 404 reads as no database.
    server.set(db_address(kGb), 404);
    auto again = run({game("/g/a.gb", Platform::Gb, 1)});
    EXPECT_EQ(again[0].failure->full_text(), "no game database for Nintendo - Game Boy");
    server.set(db_address(kGb), 200, "<html>rate limited</html>");
    again = run({game("/g/a.gb", Platform::Gb, 1)});
    EXPECT_EQ(again[0].failure->full_text(), "the game database for Nintendo - Game Boy came down empty or garbled");
    EXPECT_FALSE(fs::exists(database_path(root, Platform::Gb)));
}

TEST_F(Boxart, StoredDatabaseProblems) {
    fs::path file = database_path(root, Platform::Gba);
    // Text that does not parse is an error, and the stored file is deleted so a later run can
    // download it again.
    put_text("cache/databases/Nintendo - Game Boy Advance.dat", "garbage");
    auto a = load_database(root, Platform::Gba);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().full_text(), "the game database for Nintendo - Game Boy Advance was empty or garbled");
    EXPECT_FALSE(fs::exists(file));

    // Bytes that cannot be read are reported with a cause, and the file is kept. In both cases the
    // server is never asked.
    put("cache/databases/Nintendo - Game Boy Advance.dat", {'g', 0xFF});
    auto b = load_database(root, Platform::Gba);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "reading " + file.string());
    EXPECT_TRUE(b.error().cause);
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(server.asked.size(), 0u);
}

// Games already looked up, and RPG Maker games, never request a database. A stored name is kept,
// and a looked-up game without a name stays unnamed.
TEST_F(Boxart, LookedUpAndRpgMakerGamesNeedNoDatabase) {
    Game looked = game("/g/l.gba", Platform::Gba, 5);
    looked.looked_up = true;
    looked.name = "Stored (USA)";
    Game looked_none = game("/g/n.gba", Platform::Gba, 6);
    looked_none.looked_up = true;
    Game rpg = game("/g/Quest", Platform::RpgMaker, 7);
    rpg.looked_up = true;
    Game rpg_fresh = game("/g/Quest2", Platform::RpgMaker, 8);
    auto results = run({looked, looked_none, rpg, rpg_fresh});
    ASSERT_EQ(results.size(), 4u);
    std::map<std::string, LookUpResult> by_path;
    for (auto& r : results) by_path[r.path.string()] = r;
    EXPECT_EQ(by_path["/g/l.gba"].name, "Stored (USA)");
    EXPECT_FALSE(by_path["/g/l.gba"].failure);
    EXPECT_FALSE(by_path["/g/n.gba"].name);
    EXPECT_FALSE(by_path["/g/n.gba"].failure);
    for (const char* p : {"/g/Quest", "/g/Quest2"}) {
        EXPECT_FALSE(by_path[p].name) << p;
        EXPECT_FALSE(by_path[p].failure) << p;
    }
    EXPECT_EQ(server.count_prefix("fake://db/"), 0u);
    // The looked-up game still went through the picture steps (and their failures stayed quiet).
    EXPECT_GT(server.count_prefix("fake://thumbs/Nintendo%20-%20Game%20Boy%20Advance/"), 0u);
    EXPECT_EQ(server.count_prefix("fake://thumbs/Nintendo%20-%20Game%20Boy/"), 0u);
}

TEST_F(Boxart, IdentifyByFileName) {
    auto db = kivrel::game_db::GameDb::parse(
        dat({{"Pokemon - Emerald Version (USA, Europe)", "AAAAAAAA"},
             {"Foo (Japan)", "1"}, {"Foo (USA) (Beta)", "2"}, {"Foo (Europe)", "3"}}) +
        "game (\n\tname \"Serial Game (USA)\"\n\trom ( crc 99 serial \"BPEE\" )\n)\n");
    struct Case { const char* path; std::optional<uint32_t> crc; const char* serial; std::optional<std::string> name; };
    const Case cases[] = {
        {"/g/pokemon_-_emerald_version_(usa,_europe).gba", {}, nullptr, "Pokemon - Emerald Version (USA, Europe)"},
        {"/g/Pokemon Emerald.gba", {}, nullptr, std::nullopt},
        {"/g/Foo.gb", {}, nullptr, "Foo (Europe)"},
        {"/g/whatever.gb", 0x1, nullptr, "Foo (Japan)"},
        {"/g/whatever.gb", {}, "BPEE", "Serial Game (USA)"},
    };
    for (const auto& c : cases) {
        // A case with no crc gets 0xDEAD, which the database does not hold, so only the name or
        // the serial can match.
        Game g = game(c.path, Platform::Gba, c.crc.value_or(0xDEAD));
        if (c.serial) g.serial = c.serial;
        EXPECT_EQ(identify(db, g), c.name) << c.path;
    }
}

TEST_F(Boxart, TitleSearchAndTitleScreens) {
    // No settled name: only the title-key search of the title, never a title screen.
    server.set(listing_address(kGbc), 200, page({"Zelda, The - Oracle (Japan).png", "Zelda, The - Oracle (USA).png",
                                                 "Zelda (USA).png"}));
    server.set_bytes(picture_address(kGbc, "Zelda, The - Oracle (USA).png"), png_bytes(3));
    Game g = game("/g/x.gbc", Platform::Gbc, 0x42);
    g.title = "The Zelda: Oracle";
    // With no name, the title "The Zelda: Oracle" is matched against the listing's "Zelda, The -
    // Oracle" and the (USA) entry is chosen over (Japan).
    find_art(root, g, std::nullopt, {Platform::Gbc});
    EXPECT_TRUE(is_png(art_path(root, 0x42)));
    EXPECT_EQ(server.count_prefix("fake://thumbs/" + kGbc + "/Named_Titles"), 0u);

    // An existing box art is kept; with a name but no front cover, the title screen is taken.
    find_art(root, g, std::nullopt, {Platform::Gbc});
    EXPECT_EQ(server.count(picture_address(kGbc, "Zelda, The - Oracle (USA).png")), 1u);
    server.set(listing_address(kGbc, "Named_Titles"), 200, page({"Rare (Europe).png"}));
    server.set_bytes(picture_address(kGbc, "Rare (Europe).png", "Named_Titles"), png_bytes(4));
    Game r = game("/g/rare.gbc", Platform::Gbc, 0x43);
    // The box-art listing has no "Rare" entry, so the title-screen listing supplies it through the
    // fallback without the revision.
    find_art(root, r, std::string("Rare (Europe) (Rev 1)"), {Platform::Gbc});
    EXPECT_TRUE(is_png(art_path(root, 0x43)));
}

TEST_F(Boxart, IconsFromDsBanners) {
    fs::path rom = put("game.nds", nds_rom("ABCE", u"Game"));
    Game g = game(rom.string(), Platform::Nds, 0x77);
    make_icon(root, g);
    fs::path icon = icon_path(root, 0x77);
    ASSERT_TRUE(is_png(icon));
    // An icon present is never rewritten.
    std::ofstream(icon, std::ios::trunc) << "mine";
    make_icon(root, g);
    EXPECT_EQ(fs::file_size(icon), 4u);
    // Banner offset zero: no icon, no error.
    Bytes none = nds_rom("ABCE", u"Game");
    // The offset at 0x68 is zeroed, as the comment above says.
    le32_at(none, 0x68, 0);
    Game z = game(put("zero.nds", none).string(), Platform::Nds, 0x78);
    make_icon(root, z);
    EXPECT_FALSE(fs::exists(icon_path(root, 0x78)));
}

TEST_F(Boxart, LookUpThreadReportsOverAChannel) {
    server.set(db_address("Nintendo%20-%20Game%20Boy%20Advance"), 200, dat({{"Thread Game (USA)", "00000010"}}));
    auto shared = std::make_shared<LoadedDatabases>();
    auto rx = start_look_up(root, {game("/g/t.gba", Platform::Gba, 0x10)}, shared);
    ASSERT_TRUE(rx);
    // Exactly one result arrives, then recv yields nothing once the run closes the channel. The
    // shared databases now hold the GBA entry.
    auto first = rx->recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->name, "Thread Game (USA)");
    EXPECT_FALSE(rx->recv());  // closed once the run is over
    EXPECT_EQ(shared->map.count(Platform::Gba), 1u);
}

TEST_F(Boxart, ApplyingResults) {
    Game a = game("/g/a.gb", Platform::Gb, 1);
    // The doubled slash in the path still matches the game. The name's article moves to the front
    // and the region is dropped from the title.
    auto named = apply(a, {"/g//a.gb", 1, "Legend of Zelda, The (USA)", std::nullopt});
    EXPECT_EQ(named.game, &a);
    EXPECT_FALSE(named.failure);
    EXPECT_EQ(a.title, "The Legend of Zelda");
    EXPECT_EQ(a.name, "Legend of Zelda, The (USA)");
    EXPECT_TRUE(a.looked_up);

    Game b = game("/g/b.gb", Platform::Gb, 2);
    b.name = "Old";
    // A result with no name clears the old name, resets the title to the file stem and marks the
    // game looked up.
    apply(b, {"/g/b.gb", 2, std::nullopt, std::nullopt});
    EXPECT_EQ(b.title, "b");
    EXPECT_FALSE(b.name);
    EXPECT_TRUE(b.looked_up);

    // A failure changes nothing; it is told for a game not looked up yet.
    Game fresh = game("/g/d.gb", Platform::Gb, 4);
    // The failure text joins message and cause with ": ". The game compares equal to a new one, so
    // nothing changed.
    auto failed = apply(fresh, {"/g/d.gb", 4, std::nullopt, Error::caused("reading x", Error::of("denied"))});
    EXPECT_EQ(failed.failure, "reading x: denied");
    EXPECT_EQ(fresh, game("/g/d.gb", Platform::Gb, 4));
    Game looked = game("/g/c.gb", Platform::Gb, 3);
    looked.looked_up = true;
    // A game already looked up hides the failure.
    EXPECT_FALSE(apply(looked, {"/g/c.gb", 3, std::nullopt, Error::of("down")}).failure);
}

TEST_F(Boxart, RpgMakerIconsThroughTheAppIconSaver) {
    put_text("Quest/Game.ini", "Title=Quest\n");
    fs::create_directories(dir / "Quest" / "Player.app");
    std::vector<std::pair<fs::path, fs::path>> calls;
    // The saver receives the player's .app folder and the icon path.
    set_app_icon_saver([&](const fs::path& app, const fs::path& png) { calls.emplace_back(app, png); });
    make_icon(root, game((dir / "Quest").string(), Platform::RpgMaker, 9));
    set_app_icon_saver(nullptr);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, dir / "Quest" / "Player.app");
    EXPECT_EQ(calls[0].second, icon_path(root, 9));
    // With the saver reset to nullptr, this call is shown only to return without any call.
    make_icon(root, game((dir / "Quest").string(), Platform::RpgMaker, 9));  // no saver: nothing
}

TEST_F(Boxart, WorkerCountFollowsTheGames) {
    // An empty list gives no results and makes no requests.
    EXPECT_TRUE(run({}).empty());
    EXPECT_EQ(server.asked.size(), 0u);
    std::vector<Game> many;
    for (int i = 0; i < 20; ++i) {
        Game g = game("/g/" + std::to_string(100 + i) + ".gba", Platform::Gba, uint32_t(i));
        g.looked_up = true;
        many.push_back(g);
    }
    EXPECT_EQ(run(many).size(), 20u);
}

// Offline, each game of a large library would start its own downloads: once a host is found
// unreachable it is not asked again for the rest of the run, while a 404 or another failure of one
// address says nothing of its host.
TEST_F(Boxart, AnUnreachableHostIsNotAskedAgainInTheRun) {
    // All three hosts are made unreachable.
    server.cut_off("fake://db/");
    server.cut_off("fake://thumbs/");
    server.cut_off("fake://mirror/");
    auto library = [](int from, int count) {
        std::vector<Game> games;
        for (int i = from; i < from + count; ++i) {
            Game g = game("/g/" + std::to_string(i) + ".gb", Platform::Gb, uint32_t(i));
            // The even-numbered games carry names, so they go straight to pictures and skip the
            // database.
            g.looked_up = i % 2 == 0;  // named ones go straight to their box art
            if (g.looked_up) g.name = "Game " + std::to_string(i) + " (USA)";
            games.push_back(g);
        }
        return games;
    };
    auto results = run(library(0, 500));
    ASSERT_EQ(results.size(), 500u);
    for (const auto& r : results) {
        // Only failures are checked, and every one of them must read "offline".
        if (r.failure) {
            EXPECT_EQ(r.failure->full_text(), "offline");
        }
    }
    // At most the downloads already under way when the first failure came back, per host.
    size_t asked = server.asked.size();
    EXPECT_GE(asked, 3u);
    // At least one request per host, and the test allows up to ten per host in flight before the
    // first failure came back.
    EXPECT_LE(asked, 3u * 10u);
    // The host is not asked again; another host is.
    auto again = fetch_up_to("fake://thumbs/any/where.png", 5, 1024);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().full_text(), "offline");
    EXPECT_EQ(server.count("fake://thumbs/any/where.png"), 0u);
    (void)fetch_up_to("fake://elsewhere/x", 5, 1024);
    EXPECT_EQ(server.count("fake://elsewhere/x"), 1u);
    asked = server.asked.size();
    // A second batch of 500 games adds no requests at all.
    run(library(500, 500));
    EXPECT_EQ(server.asked.size(), asked);
    auto got = fetch_up_to("fake://thumbs/x", 5, 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().full_text(), "offline");
    EXPECT_EQ(server.asked.size(), asked);

    // Endpoints set anew are asked again.
    server.install();
    server.unreachable.clear();
    server.set(db_address(kGb), 404);
    // After the reset the address is asked once, and a 404 counts as an ok fetch.
    EXPECT_TRUE(fetch_up_to(db_address(kGb), 5, 1024).ok());
    EXPECT_EQ(server.asked.size(), asked + 1);

    // Neither a 404 nor a failure other than no network stops the asking.
    server.set(picture_address(kGb, "Broken.png"), 500);
    // Status 0 on a single address does not mark its host, unlike cut_off, so every one of these
    // requests is made.
    server.set(picture_address(kGb, "Gone.png"), 0);
    for (const char* file : {"Missing.png", "Broken.png", "Gone.png"}) {
        (void)fetch_up_to(picture_address(kGb, file), 5, 1024);
        (void)fetch_up_to(picture_address(kGb, file), 5, 1024);
        EXPECT_EQ(server.count(picture_address(kGb, file)), 2u) << file;
    }
    (void)fetch_up_to(picture_address(kGb, "Missing.png"), 5, 1024);
    EXPECT_EQ(server.count(picture_address(kGb, "Missing.png")), 3u);
}

// A look-up whose stop is set starts no further game.
TEST_F(Boxart, ALookUpStopsWhenAsked) {
    std::vector<Game> games;
    for (int i = 0; i < 2000; ++i) {
        Game g = game("/g/" + std::to_string(i) + ".gba", Platform::Gba, uint32_t(i));
        g.looked_up = true;
        games.push_back(g);
    }
    std::atomic<bool> stop{false};
    std::atomic<size_t> reported{0};
    // reported is atomic because workers call the callback concurrently. Stop is set at the tenth
    // report.
    look_up_all(root, games, databases, [&](LookUpResult) {
        if (++reported == 10) stop = true;
    }, &stop);
    // The games the 8 workers had started when it was set still end.
    EXPECT_GE(reported.load(), 10u);
    EXPECT_LE(reported.load(), 10u + 8u);
}

}  // namespace
