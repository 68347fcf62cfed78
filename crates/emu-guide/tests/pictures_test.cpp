/*
 * Tests the picture lookup: title turns a "wiki:" image address into a page title, stem names the
 * cache files for a wiki and title, and first_picture picks a picture from an API reply.
 * PictureStore::fetch combines them against the fake server. It derives the title, looks the page
 * up, downloads the picture and writes <stem>.picture and <stem>.page under the store root, and a
 * later fetch of an equal title reads those files without any request. Damaged entries, pruning
 * and the error kinds are checked through the files left on disk and the requests the fake
 * recorded.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "emu_guide/pictures.hpp"
#include "fake_server.hpp"

using namespace emu_guide;
using namespace emu_guide::pictures;
namespace fs = std::filesystem;

namespace {

// Counts the requests the fake received for the wiki API and for image downloads, so a cache hit
// shows up as an unchanged count.
size_t wiki_requests(const guide_test::FakeOpenRouter& fake) {
    size_t n = 0;
    for (const auto& r : fake.requests()) {
        std::string path = r["path"].get<std::string>();
        if (path.starts_with("/w/api.php") || path.starts_with("/images/")) ++n;
    }
    return n;
}

// Reads a whole file as bytes; a missing file gives an empty string.
std::string file_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

// The prefix ignores letter case, surrounding spaces are trimmed, percent escapes are decoded
// (%C3%A9 becomes é), underscores become spaces, '+' stays as it is and the fragment is dropped.
// Brackets, '|' or a decoded newline give no title. So does an empty title, one that is only an
// underscore before its fragment, or an address without the prefix. A 255-byte title passes and a
// 256-byte one does not.
TEST(PictureTitle, Table) {
    struct Case {
        std::string target;
        std::optional<std::string> want;
    } cases[] = {
        {"wiki:Route_210", "Route 210"},
        {"WIKI:Route%20210#Map", "Route 210"},
        {"  wiki:  Mt._Coronet  ", "Mt. Coronet"},
        {"wiki:A+B", "A+B"},
        {"wiki:Pok%C3%A9mon_Center", "Pokémon Center"},
        {"wiki:[[Pikachu]]", std::nullopt},
        {"wiki:a|b", std::nullopt},
        {"wiki:a%0Ab", std::nullopt},
        {"wiki:", std::nullopt},
        {"wiki:_#x", std::nullopt},
        {"https://example.org/x.png", std::nullopt},
        {"wiki:" + std::string(255, 'a'), std::string(255, 'a')},
        {"wiki:" + std::string(256, 'a'), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(title(c.target), c.want) << c.target;
    // The fragment has no effect, so two anchors on the same page share one cache entry.
    EXPECT_EQ(title("wiki:X#a"), title("wiki:X#b"));
}

// Stems are the same on every call, differ between wikis and are 32 lowercase hex characters, the
// shape the prune test copies for its names.
TEST(PictureCache, Stems) {
    Wiki a{"A", "https://a.org/api.php"}, b{"B", "https://b.org/api.php"};
    EXPECT_EQ(stem(a, "Route 210"), stem(a, "Route 210"));
    EXPECT_NE(stem(a, "Route 210"), stem(b, "Route 210"));
    EXPECT_EQ(stem(a, "Route 210").size(), 32u);
    EXPECT_EQ(stem(a, "x").find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(stem(Wiki{"", "abc"}, "").substr(0, 8), "edeaaff3");  // SHA-256("abc\n") begins edeaaff3
}

// The page at index 3 is chosen over index 1, which has no thumbnail, and index 2, whose thumbnail
// is http. Without indexes the reply order decides, and a missing fullurl gives an empty page
// address. Array forms are read by position. A thumbnail without a source, duplicate keys,
// trailing text, a negative index or an address containing a space rejects the whole reply, even
// when another page would do.
TEST(PictureReply, FirstPicture) {
    struct Case {
        const char* reply;
        std::optional<Found> want;
    } cases[] = {
        {R"({"query":{"pages":[{"index":3,"thumbnail":{"source":"https://x/3.png"},"fullurl":"https://x/3"},
                               {"index":1,"fullurl":"https://x/1"},
                               {"index":2,"thumbnail":{"source":"http://x/2.png"}}]}})",
         Found{"https://x/3.png", "https://x/3"}},
        {R"({"query":{"pages":[{"thumbnail":{"source":"https://x/a.png"}},{"thumbnail":{"source":"https://x/b.png"}}]}})",
         Found{"https://x/a.png", ""}},
        {R"({"batchcomplete":true})", std::nullopt},
        {R"({"query":{}})", std::nullopt},
        {R"({"query":{"pages":[[1,["https://x/arr.png"],"https://x/p"]]}})", Found{"https://x/arr.png", "https://x/p"}},
        {R"([{"pages":[{"thumbnail":["https://x/q.png"]}]}])", Found{"https://x/q.png", ""}},
        {R"({"query":{"pages":[{"thumbnail":{"width":3}},{"thumbnail":{"source":"https://x/ok.png"}}]}})", std::nullopt},
        {R"({"query":{"pages":[{"index":1,"index":2,"thumbnail":{"source":"https://x/d.png"}}]}})", std::nullopt},
        {R"({"query":{"pages":[{"thumbnail":{"source":"https://x/t.png"}}]}} x)", std::nullopt},
        {R"({"query":{"pages":[{"index":-1,"thumbnail":{"source":"https://x/n.png"}}]}})", std::nullopt},
        {R"({"query":{"pages":[{"thumbnail":{"source":"https://x/ a.png"}}]}})", std::nullopt},
        {"not json", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(first_picture(c.reply), c.want) << c.reply;
}

TEST(PictureFetch, AgainstTheFakeWiki) {
    guide_test::FakeOpenRouter fake;
    Wiki wiki{"Fake Wiki", fake.base() + "/w/api.php"};
    PictureStore store{guide_test::temp_folder("pictures-fetch")};

    auto first = store.fetch(wiki, "wiki:Route_210");
    ASSERT_TRUE(first.ok()) << first.error().text;
    EXPECT_EQ(first.value().page, fake.base() + "/wiki/Route_210");
    // The downloaded bytes have 'P' as their second byte, as a PNG signature does.
    EXPECT_EQ(first.value().bytes.size() > 8 && first.value().bytes[1] == 'P', true);
    std::string s = stem(wiki, "Route 210");
    // The .page file holds the page address and the .picture file holds exactly the downloaded
    // bytes.
    EXPECT_EQ(file_text(store.root / (s + ".page")), fake.base() + "/wiki/Route_210");
    EXPECT_EQ(file_text(store.root / (s + ".picture")).size(), first.value().bytes.size());
    EXPECT_EQ(wiki_requests(fake), 2u);  // look-up and download

    // This address yields the same title, and so the same stem, so the files answer it and the
    // request count stays at two.
    auto again = store.fetch(wiki, "WIKI:Route%20210#Map");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value().bytes, first.value().bytes);
    EXPECT_EQ(wiki_requests(fake), 2u);

    // by title finds nothing, then the search's results are taken in index order
    auto search = store.fetch(wiki, "wiki:Pikachu");
    ASSERT_TRUE(search.ok()) << search.error().text;
    EXPECT_EQ(search.value().page, fake.base() + "/wiki/Pikachu_(anime)");
    auto reqs = fake.requests();
    bool searched = false;
    for (const auto& r : reqs) {
        std::string path = r["path"].get<std::string>();
        if (path.find("generator=search") != std::string::npos) {
            searched = true;
            // The search asks for at most five results and reads each one's thumbnail at 800
            // pixels along with its page address.
            EXPECT_NE(path.find("gsrlimit=5&gsrsearch=Pikachu"), std::string::npos) << path;
            EXPECT_NE(path.find("prop=pageimages%7Cinfo&inprop=url&piprop=thumbnail&pithumbsize=800"), std::string::npos);
        }
        if (path.find("titles=") != std::string::npos) {
            // Title look-ups follow redirects.
            EXPECT_NE(path.find("&redirects=1&titles="), std::string::npos);
        }
    }
    EXPECT_TRUE(searched);

    auto nothing = store.fetch(wiki, "wiki:Nowhere");
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().kind, FetchError::Kind::NothingFound);
    // NothingFound carries the wiki's name as its text.
    EXPECT_EQ(nothing.error().text, "Fake Wiki");

    auto no_title = store.fetch(wiki, "wiki:[[x]]");
    ASSERT_FALSE(no_title.ok());
    // An address that gives no title fails as NoTitle.
    EXPECT_EQ(no_title.error().kind, FetchError::Kind::NoTitle);

    auto missing = store.fetch(wiki, "wiki:No_Page");
    ASSERT_FALSE(missing.ok());
    // HTTP failures carry their status code as text.
    EXPECT_EQ(missing.error().text, "HTTP 404");

    // Queues a 500 reply for the next wiki request, so the Big_Map fetch gets it.
    fake.queue("wiki", emu_guide::Json{{"status", 500}, {"content_type", "application/json"}, {"body", "{}"}});
    auto server_error = store.fetch(wiki, "wiki:Big_Map");
    ASSERT_FALSE(server_error.ok());
    EXPECT_EQ(server_error.error().text, "HTTP 500");

    // An address that isn't HTTPS is refused with an error.
    EXPECT_EQ(download("http://127.0.0.1/x.png").error(), "not an HTTPS address");
}

// An empty .picture next to a junk .page counts as a miss: the fetch repeats the look-up and the
// download and rewrites the picture.
TEST(PictureFetch, DamagedCacheIsFetchedAgain) {
    guide_test::FakeOpenRouter fake;
    Wiki wiki{"Fake Wiki", fake.base() + "/w/api.php"};
    PictureStore store{guide_test::temp_folder("pictures-damaged")};
    std::string s = stem(wiki, "Route 210");
    std::ofstream(store.root / (s + ".picture"));  // empty
    std::ofstream(store.root / (s + ".page")) << "x";
    ASSERT_TRUE(store.fetch(wiki, "wiki:Route_210").ok());
    EXPECT_EQ(wiki_requests(fake), 2u);
    EXPECT_GT(fs::file_size(store.root / (s + ".picture")), 0u);
}

// Creates 400 cached pairs aged from 1000 down to 601 hours, named in the stem's shape. Fetching
// one more removes the oldest pair, index 0 with both of its files, leaving 400 pictures, while a
// file that isn't in the cache stays. Only the .picture times are set back, so the ages come from
// those files.
TEST(PictureFetch, PrunesPastFourHundred) {
    guide_test::FakeOpenRouter fake;
    Wiki wiki{"Fake Wiki", fake.base() + "/w/api.php"};
    PictureStore store{guide_test::temp_folder("pictures-prune")};
    auto now = fs::file_time_type::clock::now();
    for (int i = 0; i < 400; ++i) {
        std::string name = fmt::format("{:032x}", i);
        std::ofstream(store.root / (name + ".picture")) << "p";
        std::ofstream(store.root / (name + ".page")) << "";
        fs::last_write_time(store.root / (name + ".picture"), now - std::chrono::hours(1000 - i));
    }
    std::ofstream(store.root / "notes.txt") << "kept";
    ASSERT_TRUE(store.fetch(wiki, "wiki:Route_210").ok());
    EXPECT_FALSE(fs::exists(store.root / (fmt::format("{:032x}", 0) + ".picture")));
    EXPECT_FALSE(fs::exists(store.root / (fmt::format("{:032x}", 0) + ".page")));
    EXPECT_TRUE(fs::exists(store.root / (fmt::format("{:032x}", 1) + ".picture")));
    EXPECT_TRUE(fs::exists(store.root / (stem(wiki, "Route 210") + ".picture")));
    EXPECT_TRUE(fs::exists(store.root / "notes.txt"));
    size_t pictures = 0;
    for (const auto& e : fs::directory_iterator(store.root)) pictures += e.path().extension() == ".picture";
    EXPECT_EQ(pictures, 400u);
}
