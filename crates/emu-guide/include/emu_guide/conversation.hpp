#pragma once
// Guide conversations: the records, their file format and the store of one folder per game.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu_core/result.hpp"
#include "emu_guide/chat.hpp"
#include "emu_guide/json.hpp"
#include "emu_os/error.hpp"
#include "emu_os/file.hpp"

namespace emu_guide::conversation {

struct Ending {
    enum class Kind : uint8_t { Streaming = 0, Done = 1, Stopped = 2, Failed = 3 };
    Kind kind = Kind::Streaming;
    std::string why;  // Failed

    static Ending failed(std::string w) { return {Kind::Failed, std::move(w)}; }
    bool operator==(const Ending&) const = default;
};

struct Answer {
    std::string text;
    std::vector<Json> reasoning_details;
    std::string thinking;
    std::vector<chat::Citation> citations;
    std::optional<float> thought_for;
    std::optional<chat::Usage> usage;
    std::optional<std::string> model;
    Ending ending;

    // Adds the citation unless one with the same URL is there.
    void cite(chat::Citation citation);
    bool operator==(const Answer&) const = default;
};

struct Turn {
    std::string question;
    std::vector<std::string> shots;
    Answer answer;
    bool operator==(const Turn&) const = default;
};

struct Chat {
    std::string id;
    uint64_t started = 0;
    std::vector<Turn> turns;

    // A new chat from the wall clock. Ids never repeat within the process: a reading that would
    // repeat or go behind the last id moves on by a millisecond, and `started` follows the id.
    static Chat new_chat();
    // The chat of one clock reading (zero before the epoch), without the uniqueness rule.
    static Chat at(std::chrono::system_clock::time_point now);
    bool operator==(const Chat&) const = default;
};

struct Summary {
    std::string id;
    std::string title;  // the first question, or "New chat"
    uint64_t started = 0;
    bool operator==(const Summary&) const = default;
};

// The file's text: indented JSON, every member present, no final newline.
std::string write_chat(const Chat& chat);
// The chat in a file's text, or none when anything in it is not a chat.
std::optional<Chat> parse_chat(std::string_view text);

// The file-system name of a game key, chat id or shot name: ASCII letters, digits, "-", "." and
// "_" kept, every other character one "_", leading full stops removed, "_" for nothing. Names
// over 200 characters keep a prefix and end in a hash of the whole text.
std::string safe_name(std::string_view text);

// The most of a chat's file read, and so the most written: hundreds of long answers (the shots are
// files of their own). A save that would pass it fails with EFBIG and leaves the file as it was.
inline constexpr emu_os::file::Cap CHAT_CAP{64ull << 20, "a conversation"};
std::optional<Chat> read_chat(const std::filesystem::path& path);

// Conversations hold what the player asked: their files and folders are the user's alone, like
// the key file.
inline constexpr uint32_t PRIVATE_FILE = 0600;
inline constexpr uint32_t PRIVATE_FOLDER = 0700;

class ChatStore {
public:
    explicit ChatStore(std::filesystem::path root) : root_(std::move(root)) {}
    // The app's store: "Guide" in the Guide's data folder.
    static ChatStore for_app();

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path game_folder(std::string_view game) const;
    std::filesystem::path chat_file(std::string_view game, std::string_view id) const;
    std::filesystem::path shot_folder(std::string_view game, std::string_view id) const;
    std::filesystem::path shot_path(std::string_view game, std::string_view id, std::string_view name) const;

    emu_core::Result<void, emu_os::IoError> save(std::string_view game, const Chat& chat) const;
    // The game's readable chats, newest file first.
    std::vector<Summary> list(std::string_view game) const;
    std::optional<Chat> latest(std::string_view game) const;
    // Removes the chat file and its shot folder.
    emu_core::Result<void, emu_os::IoError> delete_chat(std::string_view game, std::string_view id) const;
    // Stores a screenshot under the next free number; its file name.
    emu_core::Result<std::string, emu_os::IoError> save_shot(std::string_view game, std::string_view id,
                                                            std::span<const uint8_t> bytes) const;

private:
    // Makes the folder with its missing parents, and it and every folder of the store above it
    // private.
    emu_core::Result<void, emu_os::IoError> private_folder(const std::filesystem::path& folder) const;

    std::filesystem::path root_;
};

}  // namespace emu_guide::conversation
