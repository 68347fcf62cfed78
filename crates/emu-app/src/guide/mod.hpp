#pragma once
// The Guide panel beside the game: the running game's description, the open conversation with its
// parsed answers and list rows, the answer being streamed, the pictures waiting to be sent, the
// sheets over the transcript, the colours and the Guide settings.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "emu_core/video.hpp"
#include "emu_guide/chat.hpp"
#include "emu_guide/conversation.hpp"
#include "emu_guide/game.hpp"
#include "emu_guide/markdown.hpp"
#include "emu_guide/wiki.hpp"
#include "guide/answer/answer.hpp"
#include "guide/answer/blocks.hpp"
#include "guide/composer/composer.hpp"
#include "guide/palette/palette.hpp"
#include "guide/pictures/pictures.hpp"
#include "openrouter/openrouter.hpp"
#include "uifw/app.hpp"
#include "uifw/list.hpp"

namespace kivrel::guide {

using Clock = std::chrono::steady_clock;

// What the main window tells the panel about the running game.
struct GuideGame {
    std::string key;  // the conversations' folder key: two games are one when their keys are equal
    emu_guide::game::GameContext context;
    uint32_t accent = 0;  // 0xRRGGBB
};

// What the panel asks of the main window.
struct GuideEvent {
    enum class Kind : uint8_t { Close = 0, Leave = 1, Screenshot = 2, AskWithScreenshot = 3, Notice = 4 };
    Kind kind = Kind::Close;
    std::string text;  // AskWithScreenshot: the question; Notice: the message

    static GuideEvent close() { return {Kind::Close, {}}; }
    static GuideEvent leave() { return {Kind::Leave, {}}; }
    static GuideEvent screenshot() { return {Kind::Screenshot, {}}; }
    static GuideEvent ask_with_screenshot(std::string q) { return {Kind::AskWithScreenshot, std::move(q)}; }
    static GuideEvent notice(std::string m) { return {Kind::Notice, std::move(m)}; }
    bool operator==(const GuideEvent&) const = default;
};

// One row of the conversation list.
struct Row {
    enum class Kind : uint8_t { Question = 0, Activity = 1, Block = 2, Ending = 3 };
    Kind kind = Kind::Question;
    size_t turn = 0;
    size_t block = 0;  // Block only
    size_t part = 0;   // Block only: the row of a long paragraph or heading drawn as several

    static Row question(size_t t) { return {Kind::Question, t, 0, 0}; }
    static Row activity(size_t t) { return {Kind::Activity, t, 0, 0}; }
    static Row block_of(size_t t, size_t b, size_t part = 0) { return {Kind::Block, t, b, part}; }
    static Row ending(size_t t) { return {Kind::Ending, t, 0, 0}; }
    bool operator==(const Row&) const = default;
};

// Answers whose parse costs more than this many bytes of text are parsed on a thread of their own
// when they end or are opened again; what they showed (or their plain text) stands until then.
inline constexpr size_t PARSE_HERE_BYTES = 64 * 1024;
// The most answer text one commit hands the document: a fast server may deliver megabytes between
// two commits, and the rest waits for the next commit, which comes at once.
inline constexpr size_t COMMIT_BYTES = 64 * 1024;

// What a Copied mark points at.
struct CopyTarget {
    enum class Kind : uint8_t { Answer = 0, Code = 1 };
    Kind kind = Kind::Answer;
    size_t turn = 0;
    size_t block = 0;  // Code
    bool operator==(const CopyTarget&) const = default;
};

// The answer being streamed.
struct Live {
    Clock::time_point started;
    Clock::time_point last_commit;
    std::optional<Clock::time_point> first_text;
    uifw::Task pump;
    std::optional<uifw::Task> commit_timer;
    emu_guide::chat::Stop stop;
    size_t turn = 0;
    size_t committed = 0;
    bool searching = false;
    uint64_t serial = 0;  // which pump feeds it
};

// The fade-in pacing of newly committed answer text.
struct Reveal {
    size_t turn = 0;
    std::vector<std::pair<size_t, Clock::time_point>> marks;
    std::chrono::duration<double> fade{0.0};
    float interval = 0.0f;  // ms
};

// One item from the "guide-answer" thread to the pump.
struct Pumped {
    enum class Kind : uint8_t { Event = 0, Shots = 1 };
    Kind kind = Kind::Event;
    emu_guide::chat::Event event;
    std::vector<std::string> shots;
};

// A picture of the pending question.
struct Shot {
    emu_core::video::Frame frame;  // as sent: scaled for the model
    uifw::Image image;             // as composed: the thumbnail and the enlarged view
    Clock::time_point taken;
};

// Runs one question against the service: emu_guide::chat::ask, or a script in tests.
using AskFn = std::function<void(std::string_view base, std::string_view key, const emu_guide::chat::Request&,
                                 const emu_guide::chat::Stop&, const std::function<void(emu_guide::chat::Event)>&)>;

// App global read when a panel is built (tests): the question runner and the reduce-motion probe.
struct Options {
    AskFn ask;
    std::function<bool()> reduce_motion;
};

// The pending shots a question holds at most.
inline constexpr size_t SHOT_LIMIT = 4;

class GuidePanel {
public:
    using Cx = uifw::Context<GuidePanel>;

    // Built inside the main window's construction with the composer it has just made.
    GuidePanel(uifw::Entity<composer::Composer> composer, Cx& cx);
    GuidePanel(GuidePanel&&) = default;
    ~GuidePanel();

    uifw::AnyElement render(uifw::Window& window, Cx& cx);

    // The main window's calls.
    void set_game(std::optional<GuideGame> game, Cx& cx);
    void focus_composer(uifw::Window& window, Cx& cx);
    bool composer_focused(const uifw::Window& window, uifw::App& app) const;
    size_t add_shot(const std::vector<emu_core::video::Frame>& screens, uint32_t columns, Cx& cx);

    // The conversation.
    void load_chat(emu_guide::conversation::Chat chat, Cx& cx);
    std::vector<Row> compute_rows() const;
    void after_change(std::optional<Row> hint, Cx& cx);
    void save(Cx& cx);
    void copy(std::string text, CopyTarget target, Cx& cx);
    void connect(Cx& cx);
    openrouter::Status connection(uifw::App& app) const;
    void on_composer(composer::ComposerEvent event, Cx& cx);

    // Asking and streaming.
    void send(std::optional<std::string> question, uifw::Window* window, Cx& cx);
    void ask_again(size_t turn, uifw::Window* window, Cx& cx);
    void commit(Cx& cx);
    void commit_soon(Cx& cx);
    void finish(Cx& cx);
    void stop_answer(Cx& cx);
    // The closing parse of a turn's document from `from`: here when it is short, else away.
    void close_document(size_t turn, size_t from, Cx& cx);
    // A parse done away arrived: its blocks go in when it is still the turn's newest.
    void parsed(size_t turn, uint64_t serial, emu_guide::markdown::Closing closing, Cx& cx);
    // Whether a parse done away is still to arrive.
    bool parsing() const { return !parses_due.empty(); }
    void pumped(Pumped item, uint64_t serial, Cx& cx);
    // The channel of the answer's thread closed.
    void pump_ended(uint64_t serial, Cx& cx);

    // Pictures.
    void add_picture(Cx& cx);
    void remove_shot(size_t index, Cx& cx);
    void enlarge(Enlarged picture, Cx& cx);
    void fetch_picture(const std::string& target, Cx& cx);
    void picture_arrived(const std::string& target, uint64_t generation, std::optional<pictures::Decoded> decoded,
                         Cx& cx);

    // Clicks that change the panel (the listeners of render.cpp call these).
    void new_chat(uifw::Window* window, Cx& cx);
    void open_chat(const std::string& id, Cx& cx);
    void delete_chat(const std::string& id, Cx& cx);
    void toggle_history(Cx& cx);
    void toggle_thought(size_t turn, bool can_fold, Cx& cx);
    void jump_to_end(Cx& cx);
    void connect_button(bool connecting, Cx& cx);

    // Drawing (render.cpp).
    uifw::AnyElement render_row(size_t index, uifw::Window& window, Cx& cx);
    uifw::AnyElement activity(size_t turn, const answer::Ink& ink, Cx& cx);
    uifw::AnyElement ending_row(size_t turn, const answer::Ink& ink, Cx& cx);
    std::vector<std::string> searched_sites(const std::vector<emu_guide::chat::Citation>& citations) const;
    answer::Host host(Cx& cx);

    // Fields.
    uifw::FocusHandle focus_handle;
    uifw::Entity<composer::Composer> composer;
    uifw::Entity<openrouter::OpenRouter> openrouter;
    std::vector<uifw::Subscription> subscriptions;
    emu_guide::conversation::ChatStore store;
    // (game key, chat id) of chats deleted in this run; background saves never write them. Also
    // holds the number of the last save written per chat, so a late older save is dropped.
    struct Deleted {
        std::mutex lock;
        std::set<std::pair<std::string, std::string>> chats;
        std::map<std::pair<std::string, std::string>, uint64_t> written;
    };
    std::shared_ptr<Deleted> deleted = std::make_shared<Deleted>();
    std::optional<GuideGame> game;
    std::optional<emu_guide::pictures::Wiki> wiki;
    emu_guide::conversation::Chat chat;
    std::vector<emu_guide::markdown::Document> documents;
    // Per turn and top-level block: where the rows of a long paragraph or heading after its first
    // start (see answer::cut_block); kept up with the documents' changes by recut.
    std::vector<std::vector<std::vector<answer::Cut>>> cuts;
    std::vector<Row> rows;
    uifw::ListState list{0, uifw::ListAlignment::Top, 600};
    bool follow_end = true;
    float list_width = 0.0f;
    std::optional<Live> live;
    std::optional<Reveal> reveal;
    std::optional<std::string> last_question;
    std::vector<Shot> shots;
    std::map<size_t, std::vector<uifw::Image>> sent_shots;
    std::vector<uifw::Image> to_release;
    std::map<std::string, pictures::Shown> pictures;
    emu_guide::pictures::PictureStore pictures_dir;
    uint64_t generation = 0;
    std::optional<Enlarged> enlarged;
    std::optional<size_t> sources;
    std::optional<std::vector<emu_guide::conversation::Summary>> history;
    std::set<size_t> open_thoughts;
    std::optional<std::pair<CopyTarget, Clock::time_point>> copied;
    palette::Palette palette;
    palette::Palette palette_from;
    palette::Palette palette_to;
    std::optional<Clock::time_point> palette_since;
    std::optional<Clock::time_point> window_refresh_at;
    struct ComposerLook {
        uifw::Hsla text, placeholder, selection, caret;
        float size = 0, line_height = 0, max_height = 0;
        bool operator==(const ComposerLook& o) const;
    };
    std::optional<ComposerLook> composer_look;
    bool lookups = true;
    uint8_t thinking = 1;
    bool reduce_motion = false;

    // Not in the model: the question runner, the serial of the newest pump, a save counter per
    // chat, and the threads this panel started (stopped and joined when it goes).
    AskFn ask;
    uint64_t pumps = 0;
    uint64_t saves = 0;
    uifw::Task probe_task;
    std::vector<uifw::Task> tasks;  // copied-mark timer, shot re-render, picture prompt
    struct Threads;
    std::shared_ptr<Threads> threads;
    // Parses done away: the newest one's number per turn, and their threads (stopped and joined
    // when the panel goes).
    uint64_t parse_serials = 0;
    std::map<size_t, uint64_t> parses_due;
    struct Parses;
    std::shared_ptr<Parses> parses;
    std::shared_ptr<pictures::Runner> picture_runner = std::make_shared<pictures::Runner>();
    uint64_t renders = 0;      // how often the panel was drawn afresh
    uint64_t rows_built = 0;   // how many conversation rows were built

    // Brings the cuts of a turn up to its document's changes; the first row they changed.
    std::optional<Row> recut(size_t turn);

private:
    void measure_rows(Cx& cx);
    void parse_away(size_t turn, emu_guide::markdown::Closing closing, Cx& cx);
    void drop_parses();
    // Hands the field the placeholder of the current game.
    void show_placeholder(Cx& cx);
};

// "What's happening on screen?": the question of a send with only pictures.
inline constexpr const char* DEFAULT_QUESTION = "What's happening on screen?";

// The ending for a finish reason, given whether the answer text is blank.
emu_guide::conversation::Ending ending_for(const emu_guide::chat::Finish& finish, bool blank_text);

// The placeholder of the question field for a game.
std::string placeholder_for(const std::optional<GuideGame>& game);

// The reduce-motion probe: `gsettings get org.gnome.desktop.interface enable-animations` says
// "false". Any failure means off.
bool probe_reduce_motion();

// The text without white space at either end.
std::string trimmed(std::string_view text);

// The starter questions: two fixed ones and one by the game.
std::vector<std::string> starters(const GuideGame& game);

}  // namespace kivrel::guide
