/*
 * Keeps guide chats as one JSON file per chat under a folder per game. Chat, Turn and Answer
 * records are written by a small pretty printer with two-space indents and read back by readers
 * that skip unknown members but reject any known member of the wrong type. ChatStore turns a game
 * and chat id into paths through safe_name, creates owner-only folders, saves chats atomically
 * within CHAT_CAP, lists them by newest modification time, deletes a chat together with its
 * screenshot folder and stores screenshots as numbered PNG files. Chat ids are millisecond
 * timestamps, kept unique within the process by a shared atomic counter.
 */
#include "emu_guide/conversation.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "emu_guide/folders.hpp"
#include "emu_os/file.hpp"

namespace emu_guide::conversation {

namespace fs = std::filesystem;

// ---- Records -------------------------------------------------------------------------------

void Answer::cite(chat::Citation citation) {
    // Citations are unique by URL alone: the first one seen for a URL is kept and a later title or
    // excerpt is dropped.
    for (const auto& c : citations)
        if (c.url == citation.url) return;
    citations.push_back(std::move(citation));
}

namespace {

uint64_t millis_of(std::chrono::system_clock::time_point now) {
    auto since = now.time_since_epoch();
    // Times before the epoch are clamped to 0.
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

Chat chat_of_millis(uint64_t ms) {
    Chat c;
    c.id = std::to_string(ms);
    // The id is the decimal milliseconds and started the whole seconds, e.g. 5123 ms gives id
    // "5123" and started 5.
    c.started = ms / 1000;
    return c;
}

// The last id given, plus one; 0 before the first.
std::atomic<uint64_t> last_id_plus_one{0};

}  // namespace

// Leaves the counter untouched, so two calls in the same millisecond give the same id.
Chat Chat::at(std::chrono::system_clock::time_point now) { return chat_of_millis(millis_of(now)); }

Chat Chat::new_chat() {
    uint64_t ms = millis_of(std::chrono::system_clock::now());
    uint64_t seen = last_id_plus_one.load();
    for (;;) {
        // When the clock has not passed the last id, the counter's value is used so ids keep
        // rising: two calls at 5000 ms give 5000 (storing 5001), then 5001 (storing 5002). A
        // failed compare_exchange_weak reloads seen, and the loop retries.
        uint64_t next = seen != 0 && ms < seen ? seen : ms;
        if (last_id_plus_one.compare_exchange_weak(seen, next + 1)) return chat_of_millis(next);
    }
}

// ---- Writing -------------------------------------------------------------------------------

namespace {

using Members = std::vector<std::pair<std::string_view, std::string>>;

std::string indent(int depth) { return std::string(static_cast<size_t>(depth) * 2, ' '); }

std::string json_string(std::string_view s) { return compact(Json(std::string(s))); }

// Members are rendered at depth + 1.
std::string object(int depth, const Members& members) {
    // Empty objects and arrays are printed inline, with no line break.
    if (members.empty()) return "{}";
    std::string out = "{\n";
    for (size_t i = 0; i < members.size(); ++i) {
        // Values arrive already rendered for depth + 1, so their own closing brackets line up
        // under the key.
        out += indent(depth + 1) + json_string(members[i].first) + ": " + members[i].second;
        out += i + 1 < members.size() ? ",\n" : "\n";
    }
    return out + indent(depth) + "}";
}

std::string array(int depth, const std::vector<std::string>& items) {
    if (items.empty()) return "[]";
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) {
        out += indent(depth + 1) + items[i];
        out += i + 1 < items.size() ? ",\n" : "\n";
    }
    return out + indent(depth) + "]";
}

// Re-renders arbitrary JSON in the same layout, each child one level deeper, with scalars left to
// compact.
std::string any(const Json& v, int depth) {
    if (v.is_object()) {
        Members m;
        for (const auto& [k, child] : v.items()) m.emplace_back(k, any(child, depth + 1));
        return object(depth, m);
    }
    if (v.is_array()) {
        std::vector<std::string> items;
        for (const auto& child : v) items.push_back(any(child, depth + 1));
        return array(depth, items);
    }
    return compact(v);
}

template <class F>
std::string shortest(F value) {
    // NaN and infinities have no JSON form and are written as null; to_chars without a format
    // gives the shortest text that reads back to the same value.
    if (!std::isfinite(value)) return "null";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, r.ptr);
}

std::string usage_text(const chat::Usage& u, int depth) {
    return object(depth, {{"prompt", std::to_string(u.prompt)},
                          {"completion", std::to_string(u.completion)},
                          {"reasoning", std::to_string(u.reasoning)},
                          {"cost", u.cost ? shortest(*u.cost) : "null"},
                          {"searches", std::to_string(u.searches)}});
}

std::string ending_text(const Ending& e, int depth) {
    static constexpr const char* kStates[] = {"streaming", "done", "stopped", "failed"};
    // The state name is picked by the enumerator's integer value, so this array has to follow the
    // declared order of Ending::Kind.
    Members m{{"state", json_string(kStates[static_cast<int>(e.kind)])}};
    // Only a failed ending writes why; read_ending refuses a non-null why on any other state.
    if (e.kind == Ending::Kind::Failed) m.emplace_back("why", json_string(e.why));
    return object(depth, m);
}

std::string answer_text(const Answer& a, int depth) {
    std::vector<std::string> details, citations;
    // Items sit at depth + 2 because their array is a member at depth + 1.
    for (const auto& d : a.reasoning_details) details.push_back(any(d, depth + 2));
    for (const auto& c : a.citations)
        citations.push_back(
            object(depth + 2, {{"url", json_string(c.url)}, {"title", json_string(c.title)}, {"excerpt", json_string(c.excerpt)}}));
    return object(depth, {{"text", json_string(a.text)},
                          {"reasoning_details", array(depth + 1, details)},
                          {"thinking", json_string(a.thinking)},
                          {"citations", array(depth + 1, citations)},
                          {"thought_for", a.thought_for ? shortest(*a.thought_for) : "null"},
                          {"usage", a.usage ? usage_text(*a.usage, depth + 1) : "null"},
                          {"model", a.model ? json_string(*a.model) : "null"},
                          {"ending", ending_text(a.ending, depth + 1)}});
}

}  // namespace

std::string write_chat(const Chat& chat) {
    std::vector<std::string> turns;
    for (const auto& t : chat.turns) {
        std::vector<std::string> shots;
        for (const auto& s : t.shots) shots.push_back(json_string(s));
        // Depths are fixed: root at 0, the turns array at 1, each turn at 2, and its shots and
        // answer at 3.
        turns.push_back(object(2, {{"question", json_string(t.question)},
                                   {"shots", array(3, shots)},
                                   {"answer", answer_text(t.answer, 3)}}));
    }
    return object(0, {{"id", json_string(chat.id)}, {"started", std::to_string(chat.started)}, {"turns", array(1, turns)}});
}

// ---- Reading -------------------------------------------------------------------------------

namespace {

// Each reader fails by returning false; members it does not know are skipped.
bool read_string(const Json& v, std::string& out) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

bool read_unsigned(const Json& v, uint64_t& out) {
    if (!v.is_number_unsigned()) return false;
    out = v.get<uint64_t>();
    return true;
}

bool read_citation(const Json& v, chat::Citation& c) {
    if (!v.is_object()) return false;
    bool url = false, title = false, excerpt = false;
    for (const auto& [k, m] : v.items()) {
        if (k == "url") url = read_string(m, c.url);
        else if (k == "title") title = read_string(m, c.title);
        else if (k == "excerpt") excerpt = read_string(m, c.excerpt);
        else continue;
        // A known member whose value failed to read stops the citation at once.
        if ((k == "url" && !url) || (k == "title" && !title) || (k == "excerpt" && !excerpt)) return false;
    }
    // All three members are required; a citation missing any of them is refused.
    return url && title && excerpt;
}

// Missing counters keep the values already in u; cost takes any number and accepts null, which
// leaves cost unchanged.
bool read_usage(const Json& v, chat::Usage& u) {
    if (!v.is_object()) return false;
    for (const auto& [k, m] : v.items()) {
        bool ok = true;
        if (k == "prompt") ok = read_unsigned(m, u.prompt);
        else if (k == "completion") ok = read_unsigned(m, u.completion);
        else if (k == "reasoning") ok = read_unsigned(m, u.reasoning);
        else if (k == "searches") ok = read_unsigned(m, u.searches);
        else if (k == "cost") {
            if (m.is_number()) u.cost = m.get<double>();
            else if (!m.is_null()) ok = false;
        }
        if (!ok) return false;
    }
    return true;
}

bool read_ending(const Json& v, Ending& e) {
    if (!v.is_object()) return false;
    std::optional<std::string> state;
    const Json* why = nullptr;
    for (const auto& [k, m] : v.items()) {
        if (k == "state") {
            if (!m.is_string()) return false;
            state = m.get<std::string>();
        } else if (k == "why") {
            why = &m;
        }
    }
    if (!state) return false;
    // A failed ending must carry a string why, and every other state accepts only a missing or
    // null why; an unknown state name is refused.
    if (*state == "failed") {
        if (!why || !why->is_string()) return false;
        e = Ending::failed(why->get<std::string>());
        return true;
    }
    if (why && !why->is_null()) return false;
    if (*state == "streaming") e.kind = Ending::Kind::Streaming;
    else if (*state == "done") e.kind = Ending::Kind::Done;
    else if (*state == "stopped") e.kind = Ending::Kind::Stopped;
    else return false;
    return true;
}

// No member is required, and a missing member keeps the value already in a; thought_for is stored
// as a float, narrowing the parsed double.
bool read_answer(const Json& v, Answer& a) {
    if (!v.is_object()) return false;
    for (const auto& [k, m] : v.items()) {
        bool ok = true;
        if (k == "text") ok = read_string(m, a.text);
        else if (k == "thinking") ok = read_string(m, a.thinking);
        else if (k == "reasoning_details") {
            ok = m.is_array();
            // Reasoning details are copied unchanged, in whatever shape they were saved.
            if (ok) a.reasoning_details.assign(m.begin(), m.end());
        } else if (k == "citations") {
            ok = m.is_array();
            for (size_t i = 0; ok && i < m.size(); ++i) {
                chat::Citation c;
                ok = read_citation(m[i], c);
                a.citations.push_back(std::move(c));
            }
        } else if (k == "thought_for") {
            if (m.is_number()) a.thought_for = static_cast<float>(m.get<double>());
            else ok = m.is_null();
        } else if (k == "usage") {
            if (!m.is_null()) {
                chat::Usage u;
                ok = read_usage(m, u);
                a.usage = u;
            }
        } else if (k == "model") {
            if (m.is_string()) a.model = m.get<std::string>();
            else ok = m.is_null();
        } else if (k == "ending") {
            ok = read_ending(m, a.ending);
        }
        if (!ok) return false;
    }
    return true;
}

bool read_turn(const Json& v, Turn& t) {
    if (!v.is_object()) return false;
    for (const auto& [k, m] : v.items()) {
        bool ok = true;
        if (k == "question") ok = read_string(m, t.question);
        else if (k == "shots") {
            ok = m.is_array();
            for (size_t i = 0; ok && i < m.size(); ++i) {
                std::string s;
                ok = read_string(m[i], s);
                t.shots.push_back(std::move(s));
            }
        } else if (k == "answer") {
            ok = read_answer(m, t.answer);
        }
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// A text that does not parse, or whose top level is not an object, gives nullopt, as does any bad
// member further down.
std::optional<Chat> parse_chat(std::string_view text) {
    auto doc = parse_strict(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    // A missing id or started falls back to the current time through Chat::at, which does not
    // advance the new_chat counter.
    Chat fresh = Chat::at(std::chrono::system_clock::now());
    Chat chat;
    std::optional<std::string> id;
    std::optional<uint64_t> started;
    for (const auto& [k, m] : doc->items()) {
        bool ok = true;
        if (k == "id") {
            std::string s;
            ok = read_string(m, s);
            id = std::move(s);
        } else if (k == "started") {
            uint64_t s = 0;
            ok = read_unsigned(m, s);
            started = s;
        } else if (k == "turns") {
            ok = m.is_array();
            for (size_t i = 0; ok && i < m.size(); ++i) {
                Turn t;
                ok = read_turn(m[i], t);
                chat.turns.push_back(std::move(t));
            }
        }
        if (!ok) return std::nullopt;
    }
    chat.id = id ? *id : fresh.id;
    chat.started = started ? *started : fresh.started;
    return chat;
}

// ---- Store ---------------------------------------------------------------------------------

std::string safe_name(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        auto b = static_cast<unsigned char>(text[i]);
        // The length comes from the lead byte, and only that byte is tested, so a whole multibyte
        // UTF-8 character becomes a single '_' (e.g. the two bytes of "é"). A stray continuation
        // byte counts as one, and the min stops a sequence cut off at the end.
        size_t len = b < 0x80 ? 1 : b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
                    b == '.' || b == '_';
        out.push_back(keep ? static_cast<char>(b) : '_');
        i += std::min(len, text.size() - i);
    }
    // Leading dots are stripped so the name is never hidden, "." or ".."; a name of only dots, or
    // an empty one, becomes "_".
    size_t dots = out.find_first_not_of('.');
    out.erase(0, dots == std::string::npos ? out.size() : dots);
    if (out.empty()) return "_";
    // Long names would exceed the file system's 255 bytes once ".json" is added.
    constexpr size_t kMax = 200;
    // Names over 200 characters keep their first 183, then a '-' and 16 hex digits of a 64-bit
    // hash of the whole original text, exactly 200 in all. The hash XORs in each byte, then
    // multiplies.
    if (out.size() > kMax) {
        uint64_t hash = 0xcbf29ce484222325ull;
        for (char c : text) {
            hash ^= static_cast<unsigned char>(c);
            hash *= 0x100000001b3ull;
        }
        out = fmt::format("{}-{:016x}", out.substr(0, kMax - 17), hash);
    }
    return out;
}

std::optional<Chat> read_chat(const fs::path& path) {
    auto bytes = emu_os::file::read_regular(path, CHAT_CAP);
    if (!bytes) return std::nullopt;
    return parse_chat(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

ChatStore ChatStore::for_app() { return ChatStore(data_folder("Guide")); }

// Every path part passes through safe_name, so a game, id or shot name cannot add a path
// separator.
fs::path ChatStore::game_folder(std::string_view game) const { return root_ / safe_name(game); }

fs::path ChatStore::chat_file(std::string_view game, std::string_view id) const {
    return game_folder(game) / fmt::format("{}.json", safe_name(id));
}

fs::path ChatStore::shot_folder(std::string_view game, std::string_view id) const {
    return game_folder(game) / safe_name(id);
}

fs::path ChatStore::shot_path(std::string_view game, std::string_view id, std::string_view name) const {
    return shot_folder(game, id) / safe_name(name);
}

// Creates the folder, then sets PRIVATE_FOLDER on the root and on each part down to the folder,
// retrying chmod when interrupted.
emu_core::Result<void, emu_os::IoError> ChatStore::private_folder(const fs::path& folder) const {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return emu_core::err(emu_os::IoError::from_errno(ec.value()));
    // The root and each folder down to this one; folders made before, by an older version or
    // under a wider umask, are closed too.
    fs::path p = root_;
    auto close = [](const fs::path& f) -> emu_core::Result<void, emu_os::IoError> {
        while (::chmod(f.c_str(), PRIVATE_FOLDER) != 0)
            if (errno != EINTR) return emu_core::err(emu_os::IoError::last());
        return emu_core::ok;
    };
    if (auto r = close(p); !r) return r;
    // The walk follows the parts below root_; a "." or ".." part, as for a folder outside the
    // root, ends it.
    for (const auto& part : folder.lexically_relative(root_)) {
        if (part == "." || part == "..") break;
        p /= part;
        if (auto r = close(p); !r) return r;
    }
    return emu_core::ok;
}

emu_core::Result<void, emu_os::IoError> ChatStore::save(std::string_view game, const Chat& chat) const {
    // The game folder has to exist before the atomic write can place the file in it.
    if (auto made = private_folder(game_folder(game)); !made) return made;
    std::string bytes = write_chat(chat);
    // One the reader would refuse is not written: the chat as last saved stays.
    if (auto fits = emu_os::file::fits(CHAT_CAP, bytes.size()); !fits) return fits;
    return emu_os::file::write_atomic_with(chat_file(game, chat.id),
                                           {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()},
                                           PRIVATE_FILE);
}

// Files without a .json extension, ones lstat fails on and ones that do not parse are skipped. The
// title is the first question, or "New chat" when there are no turns. An error while iterating
// ends the listing with what was gathered so far.
std::vector<Summary> ChatStore::list(std::string_view game) const {
    struct Entry {
        Summary summary;
        timespec modified;
    };
    std::vector<Entry> entries;
    std::error_code ec;
    fs::directory_iterator it(game_folder(game), ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.filename().extension() != ".json") continue;
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) continue;
        auto chat = read_chat(p);
        if (!chat) continue;
        Summary s{chat->id, chat->turns.empty() ? "New chat" : chat->turns.front().question, chat->started};
        entries.push_back({std::move(s), st.st_mtim});
    }
    // Newest modification time comes first, compared by seconds and then nanoseconds; an exact tie
    // puts the larger id first.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec > b.modified.tv_sec;
        if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec > b.modified.tv_nsec;
        return a.summary.id > b.summary.id;
    });
    std::vector<Summary> out;
    for (auto& e : entries) out.push_back(std::move(e.summary));
    return out;
}

std::optional<Chat> ChatStore::latest(std::string_view game) const {
    auto all = list(game);
    if (all.empty()) return std::nullopt;
    // The file is read again here, so a chat changed or removed since the listing can still give
    // nullopt.
    return read_chat(chat_file(game, all.front().id));
}

emu_core::Result<void, emu_os::IoError> ChatStore::delete_chat(std::string_view game, std::string_view id) const {
    // A missing chat file or shot folder is not an error; the chat file is removed before its
    // shots.
    if (::unlink(chat_file(game, id).c_str()) != 0 && errno != ENOENT) return emu_core::err(emu_os::IoError::last());
    std::error_code ec;
    fs::remove_all(shot_folder(game, id), ec);
    if (ec && ec.value() != ENOENT) return emu_core::err(emu_os::IoError::from_errno(ec.value()));
    return emu_core::ok;
}

emu_core::Result<std::string, emu_os::IoError> ChatStore::save_shot(std::string_view game, std::string_view id,
                                                                   std::span<const uint8_t> bytes) const {
    fs::path folder = shot_folder(game, id);
    if (auto made = private_folder(folder); !made) return emu_core::err(made.error());
    std::error_code ec;
    // The entry count only gives a first name to try, and O_EXCL makes a taken name fail so the
    // loop moves on. A folder with 1.png and 3.png counts 2, tries 3.png, finds it taken, and
    // writes 4.png.
    uint64_t count = 0;
    fs::directory_iterator it(folder, ec);
    if (ec) return emu_core::err(emu_os::IoError::from_errno(ec.value()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        ++count;
    }
    for (uint64_t n = count + 1;; ++n) {
        std::string name = fmt::format("{}.png", n);
        int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, PRIVATE_FILE);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            return emu_core::err(emu_os::IoError::last());
        }
        // File takes over the descriptor; the returned name is relative to the chat's shot folder.
        emu_os::file::File file(fd);
        if (auto w = file.write_all(bytes); !w) return emu_core::err(w.error());
        if (auto c = file.close(); !c) return emu_core::err(c.error());
        return name;
    }
}

}  // namespace emu_guide::conversation
