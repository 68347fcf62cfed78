/*
 * Tests ChatStore, which keeps chats as JSON files and screenshots as numbered PNGs under a root
 * folder. A chat lives at root/safe_name(game)/id.json, with its screenshots in the sibling folder
 * root/safe_name(game)/id. The tests cover name cleaning, saving and reading back, list order, the
 * latest chat, deletion, and screenshot numbering under concurrent saves. Each test uses its own
 * temp folder, and set_mtime fixes file times because list order depends on them.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <fstream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "emu_guide/conversation.hpp"
#include "fake_server.hpp"

using namespace emu_guide;
using namespace emu_guide::conversation;
namespace fs = std::filesystem;

namespace {
// Sets both access and modification times to the same value, to the nanosecond. The result of
// utimensat is ignored.
void set_mtime(const fs::path& p, time_t seconds, long nanos = 0) {
    timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}
// Builds one turn per question, with the turns' other fields empty.
Chat chat_with(std::string id, std::vector<std::string> questions) {
    Chat c{std::move(id), 1, {}};
    for (auto& q : questions) c.turns.push_back(Turn{q, {}, {}});
    return c;
}
std::vector<std::string> ids(const std::vector<Summary>& list) {
    std::vector<std::string> out;
    for (const auto& s : list) out.push_back(s.id);
    return out;
}
}  // namespace

// Each byte outside the kept set becomes "_", so the two-byte é gives "__" and "/" gives "_".
// Leading dots are stripped, a trailing dot stays, and an empty or all-dot key becomes "_". A
// 200-byte key passes through unchanged.
TEST(ChatStore, SafeNames) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "_"}, {"...", "_"}, {"..notes", "notes"}, {"a.b.", "a.b."}, {"Star Quest: Part 2", "Star_Quest__Part_2"},
        {"Caf\u00e9 Racer", "Caf__Racer"}, {"a/../b", "a_.._b"}, {std::string(200, 'x'), std::string(200, 'x')},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(safe_name(in), out) << in;
    // Long keys are capped (with ".json" still under the 255-byte limit), and stay distinct.
    std::string long_a(300, 'a'), long_b = long_a;
    long_b.back() = 'b';
    EXPECT_EQ(safe_name(long_a).size(), 200u);
    EXPECT_NE(safe_name(long_a), safe_name(long_b));
    EXPECT_EQ(safe_name(long_a).substr(0, 183), long_a.substr(0, 183));
    EXPECT_EQ(safe_name(long_a), safe_name(long_a));
}

TEST(ChatStore, PathsSaveAndLongKeys) {
    ChatStore store(guide_test::temp_folder("store-paths"));
    EXPECT_EQ(store.chat_file("Star Quest: Part 2", "42"), store.root() / "Star_Quest__Part_2" / "42.json");
    EXPECT_EQ(store.shot_folder("Star Quest: Part 2", "42"), store.root() / "Star_Quest__Part_2" / "42");
    Chat c = chat_with("42", {"first"});
    ASSERT_TRUE(store.save("Star Quest: Part 2", c));
    c.turns.push_back(Turn{"second", {}, {}});
    ASSERT_TRUE(store.save("Star Quest: Part 2", c));
    // The second save overwrites the first, and the file reads back equal to the chat with both
    // turns.
    EXPECT_EQ(read_chat(store.chat_file("Star Quest: Part 2", "42")), c);
    // A game key of 300 bytes and a long id still save and list.
    std::string game(300, 'g');
    Chat long_id = chat_with(std::string(280, '7'), {"q"});
    ASSERT_TRUE(store.save(game, long_id));
    EXPECT_EQ(ids(store.list(game)), std::vector<std::string>{long_id.id});
    ASSERT_TRUE(store.save_shot(game, long_id.id, std::vector<uint8_t>{1}));
}

// What a save writes, the store reads back: a chat past the reader's cap is not written, and the chat
// as last saved stays in the list.
TEST(ChatStore, AChatTooLongToReadBackIsNotWritten) {
    ChatStore store(guide_test::temp_folder("store-cap"));
    Chat c = chat_with("42", {"first"});
    ASSERT_TRUE(store.save("game", c));
    // One question of CHAT_CAP.bytes makes the written chat larger than the reader accepts.
    c.turns.push_back(Turn{std::string(CHAT_CAP.bytes, 'q'), {}, {}});
    auto saved = store.save("game", c);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().message(), "it would be larger than 64 MiB");
    // A refused save leaves the earlier file untouched.
    EXPECT_EQ(read_chat(store.chat_file("game", "42")), chat_with("42", {"first"}));
    EXPECT_EQ(ids(store.list("game")), std::vector<std::string>{"42"});
}

TEST(ChatStore, ListOrderLatestAndSkips) {
    ChatStore store(guide_test::temp_folder("store-list"));
    // A game with no folder gives an empty list and no latest chat.
    EXPECT_TRUE(store.list("never").empty());
    EXPECT_FALSE(store.latest("never"));
    ASSERT_TRUE(store.save("g", chat_with("9", {})));
    ASSERT_TRUE(store.save("g", chat_with("10", {"Where is the key?"})));
    ASSERT_TRUE(store.save("g", chat_with("100", {"old"})));
    fs::path folder = store.root() / "g";
    set_mtime(folder / "9.json", 2000);
    set_mtime(folder / "10.json", 2000);
    set_mtime(folder / "100.json", 1000, 5);
    std::ofstream(folder / "notes.txt") << "{}";
    std::ofstream(folder / "CAPS.JSON") << "{}";
    std::ofstream(folder / ".json") << "{}";
    std::ofstream(folder / "broken.json") << "{";
    fs::create_directory(folder / "dir.json");
    auto list = store.list("g");
    // A newer modification time lists first, and equal times keep "9" before "10". Files that
    // aren't lower-case ".json", a bare ".json", unparseable JSON and directories are skipped. A
    // chat's title is its first question, or "New chat" when it has none.
    EXPECT_EQ(ids(list), (std::vector<std::string>{"9", "10", "100"}));
    EXPECT_EQ(list[0].title, "New chat");
    EXPECT_EQ(list[1].title, "Where is the key?");
    EXPECT_EQ(store.latest("g")->id, "9");
    // The newest file naming another id leads to that id's file, or to nothing.
    std::ofstream(folder / "zz.json") << write_chat(chat_with("100", {"renamed"}));
    set_mtime(folder / "zz.json", 3000);
    // The newest file, zz.json, names id "100", so latest reads 100.json rather than the renamed
    // copy.
    EXPECT_EQ(store.latest("g")->turns.at(0).question, "old");
    std::ofstream(folder / "zz.json") << write_chat(chat_with("555", {}));
    set_mtime(folder / "zz.json", 3000);
    EXPECT_FALSE(store.latest("g"));
}

TEST(ChatStore, DeleteAndShots) {
    ChatStore store(guide_test::temp_folder("store-shots"));
    // Deleting a chat that was never saved still succeeds.
    EXPECT_TRUE(store.delete_chat("g", "1"));
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
    EXPECT_EQ(*store.save_shot("g", "1", png), "1.png");
    EXPECT_EQ(*store.save_shot("g", "1", png), "2.png");
    fs::path shots = store.shot_folder("g", "1");
    fs::remove(shots / "1.png");
    EXPECT_EQ(*store.save_shot("g", "1", png), "3.png");  // counts 1, tries 2.png, takes 3
    ChatStore other(guide_test::temp_folder("store-shots-2"));
    ASSERT_TRUE(other.save_shot("g", "1", png));
    std::ofstream(other.shot_folder("g", "1") / "unrelated") << "x";
    // Here the count includes the unrelated file, making two entries, so the next name tried is
    // "3.png".
    EXPECT_EQ(*other.save_shot("g", "1", png), "3.png");
    // A screenshot name is cleaned like a game key: the leading dots go and the "/" becomes "_".
    EXPECT_EQ(store.shot_path("g", "1", "../x.png"), shots / "_x.png");

    ASSERT_TRUE(store.save("g", chat_with("1", {})));
    ASSERT_TRUE(store.delete_chat("g", "1"));
    EXPECT_FALSE(fs::exists(store.chat_file("g", "1")));
    // Deleting a chat also removes its screenshot folder.
    EXPECT_FALSE(fs::exists(shots));
}

// Sixteen threads save screenshots at once. Every thread must get its own name and every file must
// keep all 1000 of its bytes, so no save may overwrite another.
TEST(ChatStore, RacingSaveShotsTakeDistinctNames) {
    ChatStore store(guide_test::temp_folder("store-race"));
    std::vector<std::string> names(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < names.size(); ++i)
        threads.emplace_back([&, i] { names[i] = *store.save_shot("g", "1", std::vector<uint8_t>(1000, uint8_t(i))); });
    for (auto& t : threads) t.join();
    std::set<std::string> distinct(names.begin(), names.end());
    EXPECT_EQ(distinct.size(), names.size());
    size_t files = 0;
    for (auto& e : fs::directory_iterator(store.shot_folder("g", "1"))) files += e.file_size() == 1000;
    EXPECT_EQ(files, names.size());
}
