// Conversations hold what the player asked: their files and folders are the user's alone, also
// when the store was made open before; and a file nested past the JSON cap is no chat.

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "emu_guide/conversation.hpp"
#include "fake_server.hpp"

using namespace emu_guide;
using namespace emu_guide::conversation;
namespace fs = std::filesystem;
using guide_test::repeat;

namespace {

uint32_t mode_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}


}  // namespace

TEST(PrivateChats, FilesAndFoldersAreTheUsersAlone) {
    mode_t old_mask = ::umask(022);
    fs::path data = guide_test::temp_folder("private-chats");
    ::chmod(data.c_str(), 0755);
    fs::path root = data / "Guide";
    // A store an older version left open, with a chat of another game in it.
    fs::create_directories(root / "other");
    ::chmod(root.c_str(), 0755);
    ::chmod((root / "other").c_str(), 0755);
    std::ofstream(root / "other" / "1.json") << "{}";

    ChatStore store(root);
    Chat chat{"1700000000000", 1700000000, {Turn{"Where is the key?", {}, {}}}};
    ASSERT_TRUE(store.save("game", chat));
    auto shot = store.save_shot("game", chat.id, std::vector<uint8_t>{1, 2, 3});
    ASSERT_TRUE(shot);
    ASSERT_TRUE(store.save("game", chat));  // the file replaced keeps its mode
    ::umask(old_mask);

    const std::pair<fs::path, uint32_t> modes[] = {
        {root, 0700},
        {store.game_folder("game"), 0700},
        {store.chat_file("game", chat.id), 0600},
        {store.shot_folder("game", chat.id), 0700},
        {store.shot_path("game", chat.id, shot.value()), 0600},
        {data, 0755},  // the data folder above the store is left as it is
    };
    for (const auto& [path, mode] : modes) EXPECT_EQ(mode_of(path), mode) << path;
}

TEST(PrivateChats, FileNestedPastTheCapIsNoChat) {
    // Copying or writing such a value would recurse once per level.
    Chat chat{"1", 1, {Turn{"q", {}, {}}}};
    chat.turns[0].answer.reasoning_details.push_back(Json::array());
    std::string text = write_chat(chat);
    ASSERT_TRUE(parse_chat(text));
    const size_t deep = 1'000'000;
    std::string marker = "\"reasoning_details\": [\n";
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    text.insert(at + marker.size(), repeat("[", deep) + repeat("]", deep) + ",");
    EXPECT_FALSE(parse_chat(text));
}
