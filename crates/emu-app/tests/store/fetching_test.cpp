// The store's network side against the fake services: pictures, getting an offer, and the catalog
// thread with its cache.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "../import/fixtures.hpp"
#include "boxart/boxart.hpp"
#include "fake.hpp"
#include "kivrel_test/memory_cap.hpp"
#include "kivrel_test/testroms.hpp"
#include "store/store.hpp"

namespace st = kivrel::store;
namespace fs = std::filesystem;
using import_test::Bytes;
using kivrel::rom_info::Platform;
using Json = nlohmann::ordered_json;
using store_test::FakeStore;

namespace {

// Builds a w×h RGBA picture in one grey shade and encodes it. For example, png(160, 144) fills
// 160×144×4 = 92160 bytes. The encode result is dereferenced unchecked.
std::string png(uint32_t w, uint32_t h, uint8_t shade = 0x40) {
    std::vector<uint8_t> rgba(size_t{w} * h * 4, shade);
    // Every fourth byte, starting at index 3, is alpha and is set to opaque.
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 0xFF;
    auto bytes = kivrel::boxart::encode_png(w, h, rgba);
    return std::string(bytes->begin(), bytes->end());
}

// Width and height of a PNG file.
std::pair<uint32_t, uint32_t> png_size(const fs::path& p) {
    // In a PNG, the 8-byte signature and the IHDR length and type come first. Width is therefore
    // the big-endian word at byte 16, and height the one at byte 20.
    Bytes b = import_test::read_file(p);
    auto be = [&](size_t at) { return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3]; };
    return {be(16), be(20)};
}

// Turns bytes into the string form that FakeStore::put takes.
std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes testrom(const char* rel) { return import_test::read_file(kivrel_test::testroms_dir() / rel); }

// Adds a fake store, started for each test, to import_test::Sandbox, which provides `dir` and
// `games()`.
class Store : public import_test::Sandbox {
protected:
    // Runs the base setup first, then places the cache under `dir`.
    void SetUp() override {
        Sandbox::SetUp();
        cache = dir / "cache";
    }
    // Makes an offer whose URL points at the fake's files path. The source follows the platform:
    // Nds and N3ds use UniversalDb, and every other platform uses HomebrewHub. The default Gb
    // therefore lands under Store/hh.
    st::Offer offer(std::string slug, std::string file, Platform p = Platform::Gb) {
        st::Offer o;
        o.slug = slug;
        o.title = "Title of " + slug;
        o.file = file;
        o.url = fake.base() + "/files/" + file;
        o.platform = p;
        o.source = p == Platform::Nds || p == Platform::N3ds ? st::Source::UniversalDb : st::Source::HomebrewHub;
        return o;
    }
    // Records a failure when the result is a message and returns an empty list. The caller's size
    // assertion then fails instead of reading a missing value.
    std::vector<kivrel::library::Game> games_of(const st::GetResult& r) {
        if (auto* m = std::get_if<std::string>(&r)) ADD_FAILURE() << *m;
        auto* g = std::get_if<std::vector<kivrel::library::Game>>(&r);
        return g ? *g : std::vector<kivrel::library::Game>{};
    }
    // Returns "(games)" when the result holds games, so an EXPECT_EQ against a message shows the
    // mismatch.
    std::string message_of(const st::GetResult& r) {
        auto* m = std::get_if<std::string>(&r);
        return m ? *m : "(games)";
    }
    // No work folder is left in the temporary folder.
    bool work_left() {
        for (const auto& e : fs::directory_iterator(dir / "tmp"))
            if (e.path().filename().string().starts_with("kivrel-store")) return true;
        return false;
    }

    // Built before SetUp runs. Its constructor starts the services and points the store's
    // addresses at them.
    FakeStore fake;
    fs::path cache;
};

}  // namespace

TEST_F(Store, PictureEnlargementTableAndCacheName) {
    // The test expects these scales: 160×144 → 3, 256×192 → 2, 400×240 → 2, 48×48 → 8, 1000×1000 →
    // 1, and 0×0 → 8.
    EXPECT_EQ(st::enlargement(160, 144), 3u);
    EXPECT_EQ(st::enlargement(256, 192), 2u);
    EXPECT_EQ(st::enlargement(400, 240), 2u);
    EXPECT_EQ(st::enlargement(48, 48), 8u);
    EXPECT_EQ(st::enlargement(1000, 1000), 1u);
    EXPECT_EQ(st::enlargement(0, 0), 8u);
    std::string address(47, 'a');
    std::string name = st::picture_name(address);
    // A 47-character address gives a 15-character name: 8 characters, a dash, the two digits of
    // 47, and ".png".
    EXPECT_EQ(name.size(), 8 + 1 + 2 + 4);
    EXPECT_TRUE(name.ends_with("-47.png"));

    fake.put("p/shot.png", png(160, 144));
    fake.put("p/icon.png", png(48, 48));
    // Each picture comes back enlarged by its table scale. 160×144 ×3 gives 480×432, and 48×48 ×8
    // gives 384×384.
    for (auto [path, w, h] : {std::tuple{"p/shot.png", 480u, 432u}, std::tuple{"p/icon.png", 384u, 384u}}) {
        auto got = st::download_picture(cache, fake.base() + "/" + path);
        // The outer result means no error occurred. The inner value means a file was made.
        ASSERT_TRUE(got) << got.error().full_text();
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->parent_path(), st::pictures_dir(cache));
        EXPECT_EQ(png_size(**got), std::make_pair(w, h)) << path;
    }
}

TEST_F(Store, PicturesAreCachedAndFailuresLeaveNoFile) {
    fake.put("p/a.png", png(100, 100));
    fake.put("p/text.png", "these are not picture bytes");
    std::string a = fake.base() + "/p/a.png";
    ASSERT_TRUE(st::download_picture(cache, a));
    // The second download of the same address is served from the cache; the request count shows
    // one fetch.
    ASSERT_TRUE(st::download_picture(cache, a));
    EXPECT_EQ(fake.count("/p/a.png"), 1u);

    // A missing picture and bytes that are not a picture both succeed with no file, and nothing is
    // left under the cache name.
    for (std::string path : {"/p/missing.png", "/p/text.png"}) {
        auto got = st::download_picture(cache, fake.base() + path);
        ASSERT_TRUE(got) << path;
        EXPECT_FALSE(*got) << path;
        EXPECT_FALSE(fs::exists(st::pictures_dir(cache) / st::picture_name(fake.base() + path))) << path;
    }
    // A 500 status is an error, whereas a missing picture is only an absent one.
    fake.queue("p/boom.png", {{"status", 500}, {"body", "no"}});
    EXPECT_FALSE(st::download_picture(cache, fake.base() + "/p/boom.png"));
}

TEST_F(Store, PicturesOverTheSizeLimitsAreNotDecoded) {
    // The check runs on each side: 16384 pixels is accepted, and 16385 succeeds with no file.
    fake.put("p/wide.png", png(16385, 1));  // one pixel over the side limit
    fake.put("p/edge.png", png(16384, 1));
    auto wide = st::download_picture(cache, fake.base() + "/p/wide.png");
    ASSERT_TRUE(wide);
    EXPECT_FALSE(*wide);
    auto edge = st::download_picture(cache, fake.base() + "/p/edge.png");
    ASSERT_TRUE(edge);
    EXPECT_TRUE(*edge);
}

TEST_F(Store, PictureThreadsServeTheNewestFirst) {
    for (int i = 0; i < 4; ++i) fake.put("q/" + std::to_string(i) + ".png", png(10, 10));
    auto wanted = std::make_shared<st::Wanted>();
    // The four addresses are pushed oldest to newest, 0 to 3.
    for (int i = 0; i < 4; ++i) wanted->push(fake.base() + "/q/" + std::to_string(i) + ".png");
    auto [tx, rx] = emu_core::channel<st::PictureMessage>();
    std::thread t([&, tx = std::move(tx)] { st::serve_pictures(cache, wanted, [&](st::PictureMessage m) { return tx.send(std::move(m)); }); });
    std::vector<std::string> order;
    for (int i = 0; i < 4; ++i) {
        auto m = rx.recv_timeout(std::chrono::seconds(20));
        ASSERT_TRUE(m);
        EXPECT_EQ(m->second.state, st::Picture::State::Ready);
        // Keeps the last five characters of each address, such as "3.png".
        order.push_back(m->first.substr(m->first.size() - 5));
    }
    // Replies arrive newest first, the reverse of the push order.
    EXPECT_EQ(order, (std::vector<std::string>{"3.png", "2.png", "1.png", "0.png"}));
    // Closing `wanted` lets serve_pictures return; the join below waits on it.
    wanted->close();
    t.join();
}

TEST_F(Store, GetsAPlainGameWithItsCover) {
    KIVREL_NEEDS_TESTROMS();
    fake.put("files/dmg-acid2.gb", text_of(testrom("gb/dmg-acid2/dmg-acid2.gb")));
    fake.put("p/cover.png", png(160, 144));
    auto o = offer("acid", "dmg-acid2.gb");
    // The first picture is missing, so the cover comes from the next address in the list.
    o.pictures = {fake.base() + "/p/missing.png", fake.base() + "/p/cover.png"};
    auto got = games_of(st::get_offer(o, games(), cache));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, games() / "Store/hh/acid/dmg-acid2.gb");
    EXPECT_EQ(got[0].title, "Title of acid");
    EXPECT_TRUE(got[0].looked_up);
    // The art is stored by the game's CRC32 and enlarged to 480×432.
    fs::path art = kivrel::boxart::art_path(cache, got[0].crc32);
    ASSERT_TRUE(kivrel::boxart::is_png(art));
    EXPECT_EQ(png_size(art), std::make_pair(480u, 432u));
    EXPECT_FALSE(work_left());
}

TEST_F(Store, GetsZipsByNameAndByContent) {
    KIVREL_NEEDS_TESTROMS();
    Bytes gb = testrom("gb/dmg-acid2/dmg-acid2.gb");
    Bytes gbc = testrom("gb/homebrew/back-to-color/demo.gbc");
    fake.put("files/pair.bin", text_of(import_test::zip({{"hello.gb", gb}, {"hello.gbc", gbc}})));
    // No cache folder is passed here.
    auto got = games_of(st::get_offer(offer("pair", "pair.bin"), games(), std::nullopt));
    ASSERT_EQ(got.size(), 2u);
    // Only the first game in the zip takes the offer's title.
    EXPECT_EQ(got[0].title, "Title of pair");
    EXPECT_NE(got[1].title, "Title of pair");
    EXPECT_EQ(got[0].path.parent_path(), games() / "Store/hh/pair");
    EXPECT_EQ(got[1].path.filename(), "hello.gbc");
    EXPECT_FALSE(work_left());
}

TEST_F(Store, Picks3dsxFromA3dsArchive) {
    // The test expects a .3dsx to be chosen in any letter case, then a .cia, then the first entry.
    // An empty list gives an empty result.
    EXPECT_EQ(st::best_3ds_game({"a/g.cia", "a/g.3DSX", "a/x.txt"}), (std::vector<fs::path>{"a/g.3DSX"}));
    EXPECT_EQ(st::best_3ds_game({"a/x.txt", "a/g.cia"}), (std::vector<fs::path>{"a/g.cia"}));
    EXPECT_EQ(st::best_3ds_game({"a/1.txt", "a/2.txt"}), (std::vector<fs::path>{"a/1.txt"}));
    EXPECT_TRUE(st::best_3ds_game({}).empty());
}

TEST_F(Store, GetFailures) {
    fake.put("files/notes.txt", "hello");
    fake.put("files/empty.zip", text_of(import_test::zip({{"readme.txt", import_test::bytes_of("hi")}})));
    // All three tries fail, so the 503 status reaches the message.
    for (int i = 0; i < 3; ++i) fake.queue("files/broken.gb", {{"status", 503}, {"body", "later"}});  // and 2 retries
    struct Case {
        st::Offer offer;
        std::string message;
    };
    std::vector<Case> cases = {
        {offer("gone", "gone.gb"), "Title of gone is no longer offered"},
        {offer("notes", "notes.txt"), "Title of notes is not a game the app plays"},
        {offer("empty", "empty.zip"), "Title of empty holds no game the app plays"},
        {offer("broken", "broken.gb"),
         "Cannot get Title of broken: cannot download " + fake.base() + "/files/broken.gb: HTTP status \"503\""},
        {offer("...", "x.gb"), "Title of ... is not a game the app plays"},
        {offer("evil", "../x.gb"), "Title of evil is not a game the app plays"},
    };
    for (auto& c : cases) {
        EXPECT_EQ(message_of(st::get_offer(c.offer, games(), cache)), c.message);
        EXPECT_FALSE(work_left()) << c.message;
    }
    // Refused offers create no folder and no file in the games folder.
    EXPECT_FALSE(fs::exists(games() / "Store/hh/gone"));
    EXPECT_FALSE(fs::exists(games() / "Store/hh/x.gb"));
}

// A get ends with nothing of it left in the games folder when its archive fails part way, or when the app
// quits once its games are placed; games already there stay.
TEST_F(Store, AGetThatEndsWithoutItsGamesLeavesNoneOfThem) {
    // Two 32 KiB ROMs (0x8000 = 32768 bytes) that differ in their second argument.
    const Bytes gb = import_test::rom(0x8000, 1), gbc = import_test::rom(0x8000, 2);
    // half.zip's second entry carries the options under which unpacking fails part way, after
    // first.gb.
    fake.put("files/half.zip", text_of(import_test::zip({{"first.gb", gb}, {"second.gb", gb, false, 0xFFFF, false, 0, -1, true}})));
    fake.put("files/pair.zip", text_of(import_test::zip({{"one.gb", gb}, {"two.gbc", gbc}})));
    fake.put("files/plain.gb", text_of(gb));
    fs::create_directories(games() / "Store/hh/pair");
    // A game already in place before the get; it must survive.
    std::ofstream(games() / "Store/hh/pair/one.gb", std::ios::binary).write(reinterpret_cast<const char*>(gb.data()),
                                                                            static_cast<std::streamsize>(gb.size()));
    auto quits = [] { return false; };
    EXPECT_NE(message_of(st::get_offer(offer("half", "half.zip"), games(), cache)).find("Cannot unpack Title of half"),
              std::string::npos);
    EXPECT_EQ(message_of(st::get_offer(offer("pair", "pair.zip"), games(), cache, quits)),
              "Getting Title of pair stopped: the app quits");
    EXPECT_EQ(message_of(st::get_offer(offer("plain", "plain.gb"), games(), cache, quits)),
              "Getting Title of plain stopped: the app quits");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(games()))
        if (e.is_regular_file()) left.push_back(fs::relative(e.path(), games()).string());
    // Only the game that was there before remains.
    EXPECT_EQ(left, std::vector<std::string>{"Store/hh/pair/one.gb"});
    EXPECT_FALSE(work_left());
}

// ---- Catalogs ----

namespace {

// A minimal Homebrew Hub entry with one playable default file, <slug>.gb.
Json hh_entry(const std::string& slug, const std::string& added = "2020-01-01") {
    return {{"slug", slug},
            {"basepath", "entries"},
            {"title", slug},
            {"firstadded_date", added},
            {"files", Json::array({{{"filename", slug + ".gb"}, {"playable", true}, {"default", true}}})}};
}

// A minimal Universal-DB entry: a DS game with one .nds download.
Json udb_entry(const std::string& slug, const std::string& created = "2019-01-01") {
    return {{"slug", slug},
            {"title", slug},
            {"created", created},
            {"categories", {"game"}},
            {"systems", {"DS"}},
            {"downloads", {{slug + ".nds", {{"url", "https://files.test/" + slug + ".nds"}}}}}};
}

// Runs fetch on this thread. It then closes the sender so draining ends, and returns every message
// in the order sent.
std::vector<st::CatalogMessage> run_fetch(const fs::path& cache, bool refresh) {
    auto [tx, rx] = emu_core::channel<st::CatalogMessage>();
    st::fetch(cache, refresh, [&](st::CatalogMessage m) { return tx.send(std::move(m)); });
    tx.close();
    std::vector<st::CatalogMessage> out;
    while (auto m = rx.try_recv()) out.push_back(std::move(*m));
    return out;
}

// Gives an empty list for an error message.
std::vector<std::string> keys_of(const st::CatalogMessage& m) {
    std::vector<std::string> out;
    if (auto* c = std::get_if<st::Catalog>(&m))
        for (const auto& o : c->offers) out.push_back(o.key());
    return out;
}

// Sets the file's modified time back by `h` hours.
void age(const fs::path& p, std::chrono::hours h) { fs::last_write_time(p, fs::file_time_type::clock::now() - h); }

}  // namespace

TEST_F(Store, CatalogFreshStaleAndRefresh) {
    fake.put("hh-entries.json", Json::array({hh_entry("b", "2021-05-05"), hh_entry("a", "2022-01-01")}).dump());
    fake.put("data/full.json", Json::array({udb_entry("d")}).dump());

    auto first = run_fetch(cache, false);  // nothing cached: one message, the fetched catalog
    ASSERT_EQ(first.size(), 1u);
    // Keys come from both sources: hh:a, dated 2022, comes before hh:b, dated 2021, and udb:d
    // follows.
    EXPECT_EQ(keys_of(first[0]), (std::vector<std::string>{"hh:a", "hh:b", "udb:d"}));
    EXPECT_TRUE(std::get<st::Catalog>(first[0]).fresh);
    fs::path hh_file = st::store_dir(cache) / "homebrew-hub.json";
    std::string kept = text_of(import_test::read_file(hh_file));
    // The kept Homebrew Hub file wraps the entries in an "entries" object, keeps them in served
    // order (b first), and is written without spaces.
    EXPECT_TRUE(kept.starts_with("{\"entries\":[{\"slug\":\"b\",\"basepath\":\"entries\"")) << kept;
    EXPECT_EQ(kept.find(' '), std::string::npos);

    size_t before = fake.requests().size();
    EXPECT_EQ(run_fetch(cache, false).size(), 1u);  // fresh: only the cached catalog
    // A fresh cache makes no request at all.
    EXPECT_EQ(fake.requests().size(), before);
    EXPECT_EQ(run_fetch(cache, true).size(), 2u);  // refresh asked for

    // 25 hours old is stale, so the cached catalog is sent and then a fetched one.
    age(st::store_dir(cache) / "universal-db.json", std::chrono::hours(25));
    EXPECT_EQ(run_fetch(cache, false).size(), 2u);  // stale

    fs::remove(st::store_dir(cache) / "universal-db.json");
    fake.queue("data/full.json", {{"status", 404}, {"body", "gone"}});
    // With the Universal-DB file gone and a 404 answer, the cached Homebrew Hub catalog arrives
    // first, then the error, and the Homebrew Hub file stays.
    auto missing = run_fetch(cache, false);
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(keys_of(missing[0]), (std::vector<std::string>{"hh:a", "hh:b"}));
    EXPECT_EQ(std::get<std::string>(missing[1]),
              "cannot fetch Universal-DB: " + fake.base() + "/data/full.json is gone");
    EXPECT_TRUE(fs::exists(hh_file));
}

TEST_F(Store, CatalogFreshButEmptySendsNothing) {
    fs::create_directories(st::store_dir(cache));
    kivrel_test::write_file(st::store_dir(cache) / "homebrew-hub.json", "{\"entries\":[]}");
    kivrel_test::write_file(st::store_dir(cache) / "universal-db.json", "[]");
    // A fresh but empty cache sends no message and makes no request.
    EXPECT_TRUE(run_fetch(cache, false).empty());
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(Store, HomebrewHubPagingAndTheFinalRequest) {
    // Builds a scripted 200 reply whose body carries the results count, page_total and entries.
    auto page = [&](Json entries, Json total, Json pages) {
        return Json{{"status", 200}, {"body", Json{{"results", total}, {"page_total", pages}, {"entries", entries}}.dump()}};
    };
    // page_total 3 stops after page 3; a repeated slug keeps its first entry.
    fake.queue("api/search", page(Json::array({hh_entry("a"), hh_entry("b")}), 4, 3));
    fake.queue("api/search", page(Json::array({hh_entry("b", "2030-01-01"), hh_entry("c")}), 4, 3));
    fake.queue("api/search", page(Json::array({hh_entry("d")}), 4, 3));
    auto text = st::fetch_homebrew_hub();
    ASSERT_TRUE(text) << text.error().full_text();
    auto doc = Json::parse(*text);
    ASSERT_EQ(doc["entries"].size(), 4u);
    // The repeated "b" keeps its first date, 2020-01-01, not 2030-01-01.
    EXPECT_EQ(doc["entries"][1]["firstadded_date"], "2020-01-01");
    auto r = fake.requests();
    ASSERT_EQ(r.size(), 3u);
    // Three requests in all; the third asks for page 3, 500 results at a time.
    EXPECT_EQ(r[2], "/api/search?results=500&page=3&sort=slug&order=asc");

    // Missing page_total: one page; fewer entries than "results": one more request for all.
    fake.queue("api/search", page(Json::array({hh_entry("a")}), 3, nullptr));
    fake.queue("api/search", page(Json::array({hh_entry("a"), hh_entry("a"), hh_entry("z")}), 3, 1));
    text = st::fetch_homebrew_hub();
    ASSERT_TRUE(text);
    EXPECT_EQ(Json::parse(*text)["entries"].size(), 3u);
    r = fake.requests();
    // Two more requests, five in all. The last asks for all 3 results on one page.
    ASSERT_EQ(r.size(), 5u);
    EXPECT_EQ(r[4], "/api/search?results=3&page=1&sort=slug&order=asc");
}

TEST_F(Store, HomebrewHubStopsAfterForty) {
    for (int i = 0; i < 41; ++i)
        fake.queue("api/search",
                   {{"status", 200},
                    {"body", Json{{"results", 40}, {"page_total", 100}, {"entries", Json::array({hh_entry(std::to_string(i))})}}.dump()}});
    auto text = st::fetch_homebrew_hub();
    ASSERT_TRUE(text);
    // With page_total 100, only 40 requests are made, even though 41 replies are queued.
    EXPECT_EQ(fake.count("/api/search"), 40u);
}

TEST_F(Store, AnAnswerNestedPastTheCapIsRefusedBeforeAnythingIsBuilt) {
    // 8 MiB of open arrays: a parser stacks every level, far past the child's margin.
    fake.queue("api/search", {{"status", 200}, {"body", std::string(size_t{8} << 20, '[')}});
    // Runs the fetch with memory capped at 64 MiB (64 << 20); the nesting check must refuse the
    // answer before that cap is reached.
    std::string got = kivrel_test::within_memory(uint64_t{64} << 20, [] {
        auto text = st::fetch_homebrew_hub();
        return text ? std::string("fetched") : text.error().full_text();
    });
    EXPECT_EQ(got, "Homebrew Hub's answer: arrays and objects nest more than 256 deep");
}

TEST_F(Store, CatalogErrorChains) {
    fake.queue("api/search", {{"status", 200}, {"body", "<html>"}});
    fake.put("data/full.json", "[]");
    auto m = run_fetch(cache, false);
    ASSERT_EQ(m.size(), 1u);
    const std::string& text = std::get<std::string>(m[0]);
    // The error names the source and then the cause, one inside the other.
    EXPECT_TRUE(text.starts_with("cannot fetch Homebrew Hub: Homebrew Hub's answer: ")) << text;
    // The source that succeeded still has its file.
    EXPECT_TRUE(fs::exists(st::store_dir(cache) / "universal-db.json"));

    fake.put("hh-entries.json", "[]");
    fake.put("data/full.json", "{\"not\": \"a list\"}");
    m = run_fetch(cache, false);
    ASSERT_EQ(m.size(), 1u);
    // A Universal-DB answer that is not a list is an error of its own.
    EXPECT_EQ(std::get<std::string>(m[0]), "cannot fetch Universal-DB: Universal-DB sent no list of games");
}

// A catalog is kept only when it can be read back: bytes that are no UTF-8, each made three bytes of
// U+FFFD, take a download under the cap past it.
TEST_F(Store, ACatalogTooBigToReadBackIsNotKept) {
    fake.put("hh-entries.json", "[]");
    Json entry = udb_entry("d");
    // An empty description gives a string value to insert bytes into.
    entry["description"] = "";
    std::string body = Json::array({entry}).dump();
    // The offset 15 is the length of "description":" with its quotes, so the bytes land inside the
    // value. 12 MiB of 0xFF, each turned into three bytes on reading back, makes 36 MiB, past the
    // 32 MiB cap.
    body.insert(body.find("\"description\":\"") + 15, std::string(size_t{12} << 20, '\xFF'));
    fake.put("data/full.json", body);
    auto m = run_fetch(cache, false);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(std::get<std::string>(m[0]), "cannot fetch Universal-DB: it would be larger than 32 MiB");
    // The rejected catalog leaves no file.
    EXPECT_FALSE(fs::exists(st::store_dir(cache) / "universal-db.json"));
}

TEST_F(Store, CachedSortsAndMergesByKey) {
    fs::create_directories(st::store_dir(cache));
    Json hh = {{"entries", Json::array({hh_entry("same", "2020-01-01"), hh_entry("new", "2024-01-01"),
                                        hh_entry("undated", ""), hh_entry("same", "2022-02-02"),
                                        hh_entry("Zed", "2020-01-01")})}};
    // The entry for "Zed" gets the title "alpha", yet it keeps its place in the order below.
    hh["entries"][4]["title"] = "alpha";
    kivrel_test::write_file(st::store_dir(cache) / "homebrew-hub.json", hh.dump());
    // An unreadable Universal-DB file contributes no offers, and reading goes on.
    kivrel_test::write_file(st::store_dir(cache) / "universal-db.json", "garbage");
    auto c = st::cached(cache);
    std::vector<std::string> got;
    for (const auto& o : c.offers) got.push_back(o.key() + "@" + o.added);
    // The duplicate "same" is kept once with its 2022 date. Offers run newest first, and the
    // undated one comes last.
    EXPECT_EQ(got, (std::vector<std::string>{"hh:new@2024-01-01", "hh:same@2022-02-02", "hh:Zed@2020-01-01",
                                              "hh:undated@"}));
    EXPECT_TRUE(c.fresh);  // freshness is the files' age, whatever they hold
}
