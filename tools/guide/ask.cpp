// guide ask: one question to OpenRouter, one printed line per event.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "commands.hpp"
#include "emu_guide/api.hpp"
#include "emu_guide/chat.hpp"
#include "emu_guide/conversation.hpp"
#include "emu_guide/key.hpp"
#include "emu_os/file.hpp"
#include "signals.hpp"

namespace chat = emu_guide::chat;
namespace conv = emu_guide::conversation;

namespace {

// Gives the text as a compact JSON string, so each field of an event line is one quoted token and
// can't be confused with the `name=` parts around it.
std::string quoted(const std::string& text) { return emu_guide::compact(emu_guide::Json(text)); }

// Builds one output line per event: a keyword for the kind, then its fields. Text fields go
// through `quoted`, reasoning details are printed as compact JSON, and a missing cost prints as
// `none`.
std::string describe(const chat::Event& e) {
    using K = chat::Event::Kind;
    switch (e.kind) {
        case K::Started: return fmt::format("started model={} provider={}", quoted(e.model), quoted(e.provider));
        case K::KeepAlive: return "keep-alive";
        case K::Reasoning: return "reasoning " + quoted(e.text);
        case K::ReasoningDetails: return "reasoning-details " + emu_guide::compact(emu_guide::Json(e.details));
        case K::Text: return "text " + quoted(e.text);
        case K::Citation:
            return fmt::format("citation {} title={} excerpt={}", quoted(e.citation.url), quoted(e.citation.title),
                               quoted(e.citation.excerpt));
        case K::Usage:
            return fmt::format("usage prompt={} completion={} reasoning={} cost={} searches={}", e.usage.prompt,
                               e.usage.completion, e.usage.reasoning,
                               e.usage.cost ? fmt::format("{}", *e.usage.cost) : "none", e.usage.searches);
        case K::Finished:
            switch (e.finish.kind) {
                case chat::Finish::Kind::Complete: return "finished complete";
                case chat::Finish::Kind::Length: return "finished length";
                case chat::Finish::Kind::ContentFilter: return "finished content-filter";
                case chat::Finish::Kind::Other: return "finished other " + quoted(e.finish.text);
            }
            // A finish kind with no case of its own leaves the inner switch here and ends as `?`.
            break;
        case K::Failed: return "failed " + quoted(e.error->message());
        case K::Stopped: return "stopped";
    }
    return "?";
}

// A picture file whole, as the Guide takes one: a regular file of at most 1 GiB.
std::optional<std::vector<uint8_t>> read_file(const std::string& path) {
    // The limit is `1ull << 30` bytes. The reader's own error is dropped, and the caller reports
    // the failure by path.
    auto bytes = emu_os::file::read_regular(path, {1ull << 30, "a picture"});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

// The conversation so far as messages; the last turn is the new question.
std::vector<chat::Message> messages_of(const conv::Chat& c, std::vector<chat::Shot> shots) {
    // Each turn becomes a user message holding its question. Every turn except the last also gets
    // an assistant message with its answer text and reasoning details, because the last answer is
    // the one being asked for. For example, three turns give User, Assistant, User, Assistant,
    // User: five messages.
    std::vector<chat::Message> out;
    for (size_t i = 0; i < c.turns.size(); ++i) {
        const auto& t = c.turns[i];
        bool last = i + 1 == c.turns.size();
        // Only the new question carries the screenshots given on this run. Earlier turns are sent
        // as text alone.
        out.push_back({chat::Role::User, t.question, last ? shots : std::vector<chat::Shot>{}, {}});
        if (!last) out.push_back({chat::Role::Assistant, t.answer.text, {}, t.answer.reasoning_details});
    }
    return out;
}

// Fills the answer of the chat's last turn from one event.
void record(conv::Answer& a, const chat::Event& e, std::chrono::steady_clock::time_point sent) {
    using K = chat::Event::Kind;
    switch (e.kind) {
        case K::Started: a.model = e.model; break;
        case K::Reasoning: a.thinking += e.text; break;
        // Details arrive over several events, so they are appended rather than replaced.
        case K::ReasoningDetails: a.reasoning_details.insert(a.reasoning_details.end(), e.details.begin(), e.details.end()); break;
        case K::Text:
            // This is set once, on the first text piece: the seconds from sending to the first
            // visible answer text. If that piece arrives 2.5 s after `sent`, `thought_for` is 2.5,
            // and later pieces don't change it.
            if (!a.thought_for)
                a.thought_for = std::chrono::duration<float>(std::chrono::steady_clock::now() - sent).count();
            a.text += e.text;
            break;
        case K::Citation: a.cite(e.citation); break;
        case K::Usage: a.usage = e.usage; break;
        case K::Finished: a.ending = {conv::Ending::Kind::Done, {}}; break;
        case K::Failed: a.ending = conv::Ending::failed(e.error->message()); break;
        case K::Stopped: a.ending = {conv::Ending::Kind::Stopped, {}}; break;
        case K::KeepAlive: break;
    }
}

// Every error path returns exit code 1 after one prefixed line on stderr.
int fail(const std::string& message) {
    std::fprintf(stderr, "guide ask: %s\n", message.c_str());
    return 1;
}

}  // namespace

// `argv` starts after the subcommand's name. The exit code is 0 when a Finished event arrives and
// 130 when a Stopped event arrives. It stays 1 when the request fails or ends without either
// event, and also for argument, key or picture errors.
int guide_ask(int argc, char** argv) {
    std::string base = emu_guide::api::OPENROUTER;
    std::string curl = emu_os::fetch::CURL;
    std::optional<std::string> game;
    std::vector<std::string> shot_paths;
    std::vector<std::string> words;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        // This advances `i` past the value, so the value isn't read again as a question word. It
        // gives nothing when the option is the last argument.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string(argv[++i]);
        };
        if (a == "--base" || a == "--curl" || a == "--game" || a == "--shot") {
            auto v = value();
            if (!v) return fail(a + " needs a value");
            if (a == "--base") base = *v;
            else if (a == "--curl") curl = *v;
            else if (a == "--game") game = *v;
            else shot_paths.push_back(*v);
        } else if (a == "--") {
            // After `--`, every remaining argument is a question word, even one that begins with
            // `--`.
            words.insert(words.end(), argv + i + 1, argv + argc);
            break;
        } else if (a.rfind("--", 0) == 0) {
            return fail("unknown option " + a);
        } else {
            words.push_back(a);
        }
    }
    std::string question;
    // Words are joined with single spaces: `how`, `do`, `I` become "how do I".
    for (const auto& w : words) question += (question.empty() ? "" : " ") + w;
    if (question.empty()) return fail("no question given");

    auto key = emu_guide::key::KeyStore::for_app().load_with(emu_guide::key::env_override());
    if (!key) return fail("no OpenRouter key: set OPENROUTER_API_KEY or run guide connect");

    std::vector<chat::Shot> shots;
    for (const auto& p : shot_paths) {
        auto bytes = read_file(p);
        if (!bytes) return fail(fmt::format("{}: {}", p, std::strerror(errno)));
        // Each picture's bytes are held behind a shared pointer to const. The same bytes are then
        // both stored with the chat and placed in the request.
        shots.push_back(std::make_shared<const std::vector<uint8_t>>(std::move(*bytes)));
    }

    conv::ChatStore store = conv::ChatStore::for_app();
    conv::Chat c;
    // With `--game`, the newest chat for that game is continued. Without it, a fresh chat is used
    // and nothing is saved to disk.
    if (game) {
        c = store.latest(*game).value_or(conv::Chat::new_chat());
    } else {
        c = conv::Chat::new_chat();
    }
    // The new turn starts with an empty answer. Saving it before asking keeps the question even if
    // the request fails.
    c.turns.push_back(conv::Turn{question, {}, {}});
    if (game) {
        for (const auto& s : shots) {
            // As the panel does: a screenshot that couldn't be stored is still sent.
            auto name = store.save_shot(*game, c.id, *s);
            if (name) c.turns.back().shots.push_back(*name);
            else std::fprintf(stderr, "guide ask: a screenshot wasn't stored: %s\n", name.error().message().c_str());
        }
        // A failed save only warns; the question is still sent.
        if (auto saved = store.save(*game, c); !saved)
            std::fprintf(stderr, "guide ask: the chat wasn't saved: %s\n", saved.error().message().c_str());
    }

    chat::Request request;
    request.model = chat::GUIDE_MODEL;
    // The session id comes from the chat's id, so every question in one chat shares it.
    request.session_id = fmt::format("kivrel-{}", c.id);
    request.messages = messages_of(c, shots);

    chat::Stop stop;
    // An interrupt signals `stop`. If the request then reports Stopped, the exit code becomes 130.
    guide_tool::on_interrupt([stop] { stop.stop(); });
    // Taken just before asking, so `thought_for` measures from the request rather than from
    // startup.
    auto sent = std::chrono::steady_clock::now();
    int code = 1;
    // Each event is printed and flushed at once, so a reader of the pipe sees it as it arrives. It
    // is then recorded into the new turn's answer.
    chat::ask(base, key->text, request, stop, [&](chat::Event e) {
        std::printf("%s\n", describe(e).c_str());
        std::fflush(stdout);
        record(c.turns.back().answer, e, sent);
        if (e.kind == chat::Event::Kind::Finished) code = 0;
        if (e.kind == chat::Event::Kind::Stopped) code = 130;
    }, curl);
    // The chat is saved a second time so the file also holds the answer, or how it ended.
    if (game) {
        if (auto saved = store.save(*game, c); saved)
            std::printf("saved %s\n", store.chat_file(*game, c.id).c_str());
        else
            std::fprintf(stderr, "guide ask: the chat wasn't saved: %s\n", saved.error().message().c_str());
    }
    return code;
}
