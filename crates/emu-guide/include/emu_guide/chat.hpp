#pragma once
// One Guide question to OpenRouter: the request body, the streamed answer as events, the errors.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "emu_guide/json.hpp"
#include "emu_os/fetch.hpp"

namespace emu_guide::chat {

// The Guide's own model, which also gets a fallback model list and a provider order.
inline constexpr const char* GUIDE_MODEL = "openai/gpt-6-luna";

enum class Effort : uint8_t { Off = 0, Low = 1, Medium = 2, High = 3 };
// "off", "low", "medium", "high".
std::string_view setting_word(Effort effort);
std::optional<Effort> effort_from_setting(std::string_view word);
// "none", "low", "medium", "high".
std::string_view body_word(Effort effort);

enum class Role : uint8_t { User, Assistant };

using Shot = std::shared_ptr<const std::vector<uint8_t>>;

struct Message {
    Role role = Role::User;
    std::string text;
    std::vector<Shot> shots;              // PNG files; user turns only
    std::vector<Json> reasoning_details;  // sent back unchanged; assistant turns only
};

struct Request {
    std::string model;
    std::string system;
    std::vector<Message> messages;
    std::string session_id;
    std::optional<std::vector<std::string>> allowed_domains;  // absent: no web tools
    Effort effort = Effort::Off;

    // The chat-completions body, members in their fixed order.
    Json body() const;
};

struct Citation {
    std::string url;
    std::string title;
    std::string excerpt;
    bool operator==(const Citation&) const = default;
};

struct Usage {
    uint64_t prompt = 0;
    uint64_t completion = 0;
    uint64_t reasoning = 0;
    std::optional<double> cost;
    uint64_t searches = 0;
    bool operator==(const Usage&) const = default;
};

struct Finish {
    enum class Kind : uint8_t { Complete, Length, ContentFilter, Other };
    Kind kind = Kind::Complete;
    std::string text;  // Other

    static Finish other(std::string t) { return {Kind::Other, std::move(t)}; }
    bool operator==(const Finish&) const = default;
};

class ChatError {
public:
    enum class Kind : uint8_t {
        KeyRejected = 0,
        OutOfCredits = 1,
        SpendingLimit = 2,
        Declined = 3,
        TooManyRequests = 4,
        Unreachable = 5,
        StoppedAnswering = 6,
        Other = 7,
    };

    ChatError() : kind_(Kind::Other) {}
    static ChatError of(Kind k) { return ChatError(k); }
    static ChatError too_many_requests(std::optional<uint64_t> retry_after) {
        ChatError e(Kind::TooManyRequests);
        e.retry_after_ = retry_after;
        return e;
    }
    static ChatError unreachable(std::string detail) {
        ChatError e(Kind::Unreachable);
        e.text_ = std::move(detail);
        return e;
    }
    static ChatError other(std::string message, uint16_t status) {
        ChatError e(Kind::Other);
        e.text_ = std::move(message);
        e.status_ = status;
        return e;
    }

    Kind kind() const { return kind_; }
    std::optional<uint64_t> retry_after() const { return retry_after_; }
    const std::string& text() const { return text_; }  // Unreachable's detail, Other's message
    uint16_t status() const { return status_; }         // Other
    // The text shown to the player.
    std::string message() const;
    bool operator==(const ChatError&) const = default;

private:
    explicit ChatError(Kind k) : kind_(k) {}
    Kind kind_;
    std::optional<uint64_t> retry_after_;
    std::string text_;
    uint16_t status_ = 0;
};

// The error for an HTTP status and OpenRouter's "error" value (null when none); `body` is the
// whole reply text when there was one.
ChatError error_from(uint16_t status, const Json& error, std::optional<std::string_view> body);

struct Event {
    enum class Kind : uint8_t {
        Started = 0,
        KeepAlive = 1,
        Reasoning = 2,
        ReasoningDetails = 3,
        Text = 4,
        Citation = 5,
        Usage = 6,
        Finished = 7,
        Failed = 8,
        Stopped = 9,
    };
    Kind kind = Kind::KeepAlive;
    std::string model;     // Started
    std::string provider;  // Started
    std::string text;      // Reasoning, Text
    std::vector<Json> details;        // ReasoningDetails
    chat::Citation citation;          // Citation
    chat::Usage usage;                // Usage
    chat::Finish finish;              // Finished
    std::optional<ChatError> error;   // Failed

    static Event started(std::string m, std::string p);
    static Event keep_alive() { return Event{}; }
    static Event reasoning(std::string t);
    static Event reasoning_details(std::vector<Json> d);
    static Event text_piece(std::string t);
    static Event cited(chat::Citation c);
    static Event used(chat::Usage u);
    static Event finished(chat::Finish f);
    static Event failed(ChatError e);
    static Event stopped();
};

// Stops a question from any thread; copies share one state.
class Stop {
public:
    Stop();
    void stop() const;
    bool stopped() const;

    // The attempt's side: the running curl, which stop() kills while it is unreaped.
    void attach(pid_t pid) const;
    // Takes the child out of the slot and waits for it; the wait status, or none when waiting failed.
    std::optional<int> reap() const;
    // Takes the child out of the slot untouched: a check of its state failed, so its pid may name
    // another process by now and is neither signalled nor waited for.
    void forget() const;

private:
    struct State {
        std::atomic<bool> stopped{false};
        std::mutex slot;
        pid_t pid = -1;
    };
    std::shared_ptr<State> s_;
};

// An answer stream's line and the whole stream are refused past these sizes, far above any real
// answer (a few hundred KiB at most).
inline constexpr size_t MAX_LINE = size_t{8} << 20;
inline constexpr uint64_t MAX_ANSWER = uint64_t{64} << 20;
// curl's limit for one whole answer, in seconds, far above a long one; a stalled answer is ended
// sooner by the speed limit.
inline constexpr int MAX_SECONDS = 1200;
// The failure of an answer past those sizes.
inline constexpr const char* TOO_BIG = "OpenRouter's answer was too big to read";

// Cuts curl's output into lines as it arrives: each block is scanned once, a line is handed on as
// soon as its line feed has arrived, and only the unfinished line is kept.
class LineBuffer {
public:
    explicit LineBuffer(size_t max_line = MAX_LINE, uint64_t max_total = MAX_ANSWER)
        : max_line_(max_line), max_total_(max_total) {}
    // Takes one block, handing each finished line (without its line feed) to `line`; false once
    // a line or the whole output has passed its cap, and then nothing more is taken.
    bool add(std::string_view block, const std::function<void(std::string_view)>& line);
    // The output has ended: an unfinished last line is handed on.
    void finish(const std::function<void(std::string_view)>& line);
    // Memory held for the unfinished line.
    size_t held() const { return pending_.capacity(); }

private:
    void keep(std::string_view bytes);
    bool refuse();

    size_t max_line_;
    uint64_t max_total_;
    uint64_t total_ = 0;
    bool refused_ = false;
    std::vector<char> pending_;  // reserves exactly what it is asked to
};

// The state of one attempt's stream.
struct Reader {
    std::vector<std::string> lines;  // other non-blank lines (error bodies, the status)
    std::optional<Finish> finish;
    std::optional<ChatError> error;
    bool started = false;
    bool done = false;

    // Handles one line of output (without its newline), handing events to `emit`.
    void line(std::string_view raw, const std::function<void(Event)>& emit);
    void chunk(const Json& chunk, const std::function<void(Event)>& emit);
};

// The configuration text for curl's standard input: the Authorization header line; none when the
// key cannot be written safely.
std::optional<std::string> config_text(std::string_view key);
// The body as it goes out: compact JSON, with U+007F to U+009F as \u escapes; none when the text
// holds a raw control character.
std::optional<std::string> wire_body(const Request& request);

// Asks the question and reports everything as events, on this thread, in order; the last one is
// Finished, Failed or Stopped. `program` stands in for curl in tests.
void ask(std::string_view base, std::string_view key, const Request& request, const Stop& stop,
         const std::function<void(Event)>& on_event, std::string_view program = emu_os::fetch::CURL);

}  // namespace emu_guide::chat
