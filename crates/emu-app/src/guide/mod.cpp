// The Guide panel's model: game switching, the conversation and its rows, saving, the Copied
// mark, asking a question on the "guide-answer" thread and streaming its answer into the
// transcript.

#include "guide/mod.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include <sys/wait.h>

#include <fmt/format.h>

#include "capture/capture.hpp"
#include "emu_core/utf8.hpp"
#include "emu_guide/prompt.hpp"
#include "emu_guide/sources.hpp"
#include "emu_os/fetch.hpp"
#include "emu_os/process.hpp"
#include "uifw/async.hpp"

namespace kivrel::guide {

namespace chat = emu_guide::chat;
namespace conv = emu_guide::conversation;
namespace md = emu_guide::markdown;
using namespace std::chrono_literals;

namespace {

// Threads each told to stop (`Running::halt`) and joined when the list goes; finished ones are
// joined as new ones come.
template <class Running>
struct JoinedThreads {
    // One record per thread still held, finished or not; a finished one stays here until the next
    // add or the destructor joins it.
    std::vector<Running> running;

    // Every thread is told to stop before any is joined, so they wind down together rather than
    // one after another while the rest keep running.
    ~JoinedThreads() {
        for (auto& r : running) r.halt();
        for (auto& r : running)
            if (r.thread.joinable()) r.thread.join();
    }
    // Finished threads are joined and dropped before the new one is added, so the list grows only
    // with threads that are still running.
    void add(Running r) {
        for (auto it = running.begin(); it != running.end();) {
            // The flag is shared with the thread, which sets it as its last step, so joining here
            // does not block.
            if (*it->finished) {
                if (it->thread.joinable()) it->thread.join();
                it = running.erase(it);
            } else {
                ++it;
            }
        }
        running.push_back(std::move(r));
    }
};

// The stop handle is the same one the panel's Live record holds, so the thread can be stopped from
// either side; `finished` is set by the thread when it returns.
struct AnswerThread {
    chat::Stop stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
    void halt() { stop.stop(); }
};

// The serial is matched against the panel's due parses; `stop` is passed to the parse, which
// checks it, and setting it only asks the parse to end, with the join left to add or the
// destructor.
struct ParseThread {
    uint64_t serial = 0;
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> finished;
    std::thread thread;
    void halt() { *stop = true; }
};

}  // namespace

// The "guide-answer" threads: stopped and joined when the panel goes, so no request outlives it.
struct GuidePanel::Threads : JoinedThreads<AnswerThread> {
    using Running = AnswerThread;
};

// The threads of parses done away: each stops when its parse is no longer wanted or the panel goes.
struct GuidePanel::Parses : JoinedThreads<ParseThread> {
    using Running = ParseThread;
    // Stops the parses that are no longer the newest of their turn.
    void keep_only(const std::map<size_t, uint64_t>& due) {
        // A parse is kept when its serial is any turn's due serial, so a newer parse for the same
        // turn makes the older one unwanted; nothing is joined here.
        for (auto& r : running) {
            bool wanted = std::any_of(due.begin(), due.end(), [&](const auto& d) { return d.second == r.serial; });
            if (!wanted) *r.stop = true;
        }
    }
};

namespace {

// Reads a 0xRRGGBB value into channels from 0 to 1, for example 0xFF8000 gives (1.0, about 0.502,
// 0.0).
palette::Color color_of(uint32_t rgb) {
    return {float((rgb >> 16) & 255) / 255.0f, float((rgb >> 8) & 255) / 255.0f, float(rgb & 255) / 255.0f};
}

// The palette's parts when no game is set: the constructor uses NEUTRAL as the second part, and
// set_game uses the game's accent instead.
constexpr palette::Color BASE{18.0f / 255.0f, 18.0f / 255.0f, 18.0f / 255.0f};
constexpr palette::Color NEUTRAL{87.0f / 255.0f, 87.0f / 255.0f, 96.0f / 255.0f};

// An empty string counts as blank, so a turn with no answer text yet is treated the same as one
// holding only whitespace.
bool blank(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Stops and finishes a question's answer, then hands the panel's deleted-and-written record to
// one background save; a save that fails is told through the panel while it lives.
void write_in_background(uifw::App& app, uifw::WeakEntity<GuidePanel> panel, conv::ChatStore store,
                         std::shared_ptr<GuidePanel::Deleted> deleted, std::string key, conv::Chat chat, uint64_t number) {
    // Each save is numbered, and a lower number than the last one written for the same chat is
    // dropped, so saves finishing out of order never roll the file back.
    app.spawn_background<std::optional<std::string>>(
           [store = std::move(store), deleted = std::move(deleted), key = std::move(key), chat = std::move(chat),
            number]() -> std::optional<std::string> {
               // Held across the check and the write, so a chat marked deleted under this lock
               // cannot be written again by a save already queued.
               std::lock_guard lock(deleted->lock);
               auto id = std::make_pair(key, chat.id);
               if (deleted->chats.contains(id)) return std::nullopt;
               // A save taken earlier than one already written would put older text over newer.
               auto& last = deleted->written[id];
               if (number < last) return std::nullopt;
               last = number;
               auto saved = store.save(key, chat);
               if (saved) return std::nullopt;
               return fmt::format("Cannot save this conversation: {}", saved.error().message());
           },
           [panel](std::optional<std::string> failed, uifw::App& app) {
               // Only a failed save reaches the panel, where it is emitted as a notice event; a
               // skipped or successful save gives nothing back.
               if (failed) panel.update(app, [&](GuidePanel&, GuidePanel::Cx& cx) { cx.emit(GuideEvent::notice(*failed)); });
           })
        .detach();
}

}  // namespace

// Colours are compared field by field with exact float equality, so any tiny change to a colour,
// size or height counts as a different look.
bool GuidePanel::ComposerLook::operator==(const ComposerLook& o) const {
    auto same = [](const uifw::Hsla& a, const uifw::Hsla& b) { return a.h == b.h && a.s == b.s && a.l == b.l && a.a == b.a; };
    return same(text, o.text) && same(placeholder, o.placeholder) && same(selection, o.selection) &&
           same(caret, o.caret) && size == o.size && line_height == o.line_height && max_height == o.max_height;
}

// Strips leading and trailing ASCII whitespace; an all-whitespace or empty input gives an empty
// string.
std::string trimmed(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return std::string(s.substr(a, b - a));
}

// A length stop with no visible text means the whole budget went into reasoning, so only that case
// is shown as a failure; a length stop after some text counts as done.
conv::Ending ending_for(const chat::Finish& finish, bool blank_text) {
    using K = chat::Finish::Kind;
    switch (finish.kind) {
        case K::Complete:
        case K::Other: return {conv::Ending::Kind::Done, {}};
        case K::Length:
            if (blank_text) return conv::Ending::failed("The model ran out of room while thinking \u2014 try less Thinking");
            return {conv::Ending::Kind::Done, {}};
        case K::ContentFilter: return conv::Ending::failed("The model's provider stopped this answer");
    }
    // Reached only for a kind value outside the listed ones.
    return {conv::Ending::Kind::Done, {}};
}

// Without a game there is no title to name, so a generic hint is used.
std::string placeholder_for(const std::optional<GuideGame>& game) {
    if (!game) return "Ask about this game";
    return fmt::format("Ask about {}", game->context.short_title());
}

// Three suggested questions; only the third depends on whether the game's context is a Pokémon
// game.
std::vector<std::string> starters(const GuideGame& game) {
    return {"Where am I?", "What should I do next?",
            game.context.is_pokemon() ? "What's good against this gym?" : "How do I beat this?"};
}

// Returns true only when gsettings runs, exits with status 0 and prints "false" for
// enable-animations; a missing program, a failed run or any other output gives false.
bool probe_reduce_motion() {
    namespace fetch = emu_os::fetch;
    namespace process = emu_os::process;
    // No shell is used; the program path and its arguments are passed as a list.
    auto spawned = fetch::spawn({"/usr/bin/gsettings", {"get", "org.gnome.desktop.interface", "enable-animations"}},
                                fetch::Pipes{});
    if (!spawned) return false;
    fetch::Child child = std::move(spawned).value();
    process::Keep keep;
    // At most 4096 bytes of output are kept, which is ample for a one-word answer.
    keep.bytes = 4096;
    // Reaps the child whatever the reading gives.
    auto got = process::collect_child(child.pid, std::exchange(child.out, -1), std::exchange(child.err, -1), keep);
    // Marked as reaped because collect_child has already reaped it, as the comment above says.
    child.reaped = true;
    fetch::stop(child);
    if (!got || !WIFEXITED(got->status) || WEXITSTATUS(got->status) != 0) return false;
    return trimmed(std::string(got->out.begin(), got->out.end())) == "false";
}

// Threads and parses are held by shared pointer, so their destructors, which stop and join, run
// when the last holder lets go.
GuidePanel::GuidePanel(uifw::Entity<composer::Composer> composer_in, Cx& cx)
    : composer(std::move(composer_in)),
      openrouter(openrouter::OpenRouter::global(cx.app())),
      store(conv::ChatStore::for_app()),
      chat(conv::Chat::new_chat()),
      pictures_dir(emu_guide::pictures::PictureStore::for_app()),
      threads(std::make_shared<Threads>()),
      parses(std::make_shared<Parses>()) {
    // Composer events come back through on_composer; the subscription lives as long as the panel
    // keeps it.
    subscriptions.push_back(cx.subscribe(composer, [](GuidePanel& p, uifw::Entity<composer::Composer>,
                                                      const composer::ComposerEvent& e, Cx& cx) { p.on_composer(e, cx); }));
    // Any change to the connection state only needs a redraw, since the status is read fresh from
    // OpenRouter when drawn.
    subscriptions.push_back(
        cx.observe(openrouter, [](GuidePanel&, uifw::Entity<openrouter::OpenRouter>, Cx& cx) { cx.notify(); }));
    // Setting the current palette and both ends of the transition to the same value means no
    // colour transition is in progress.
    palette = palette_from = palette_to = palette::Palette::from_parts(BASE, NEUTRAL);
    auto weak = cx.weak_entity();
    // Following the end is on only while the list's last item is in view: with 10 items, a visible
    // range ending at 10 follows, and one ending at 8 does not.
    list.set_scroll_handler([weak](const uifw::ListScrollEvent& e, uifw::Window&, uifw::App& app) {
        weak.update(app, [&](GuidePanel& p, Cx& cx) {
            bool end_visible = e.visible_range.second >= e.count;
            // A redraw is asked for only when the state flips, not on every scroll event.
            if (p.follow_end != end_visible) {
                p.follow_end = end_visible;
                cx.notify();
            }
        });
    });
    // An Options global can replace both the request function and the reduce-motion probe; a field
    // left empty keeps the built-in one.
    std::function<bool()> probe = probe_reduce_motion;
    if (cx.app().has_global<Options>()) {
        const Options& o = cx.app().global<Options>();
        if (o.ask) ask = o.ask;
        if (o.reduce_motion) probe = o.reduce_motion;
    }
    if (!ask)
        ask = [](std::string_view base, std::string_view key, const chat::Request& r, const chat::Stop& s,
                 const std::function<void(chat::Event)>& sink) { chat::ask(base, key, r, s, sink); };
    // The gsettings probe runs off the UI thread, and reduce_motion stays at its default until the
    // result arrives.
    probe_task = cx.spawn_background<bool>(std::move(probe), [](GuidePanel& p, bool on, Cx& cx) {
        p.reduce_motion = on;
        cx.notify();
    });
    show_placeholder(cx);
}

GuidePanel::~GuidePanel() = default;

// ---- Game switching and the conversation

void GuidePanel::set_game(std::optional<GuideGame> next, Cx& cx) {
    // Nothing happens when both the old and the new game are absent or share the same key, so the
    // open conversation and a running answer are kept.
    if (!next && !game) return;
    if (next && game && next->key == game->key) return;
    // The running answer is stopped first so its turn is finished and saved under the old game
    // before the chat is replaced.
    stop_answer(cx);
    // Images of pending screenshots are queued for release rather than freed here.
    for (auto& s : shots) to_release.push_back(s.image);
    shots.clear();
    std::optional<conv::Chat> chosen;
    // The game's latest stored chat is reopened; a new chat is started when there is none or no
    // game.
    if (next) chosen = store.latest(next->key);
    if (!chosen) chosen = conv::Chat::new_chat();
    wiki = next ? emu_guide::sources::picture_wiki(next->context) : std::nullopt;
    // The game is set before load_chat runs, so the placeholder and rows built from here on see
    // the new game.
    game = std::move(next);
    load_chat(std::move(*chosen), cx);
    // With no game the palette is left as it was; with one it is set straight to the game's
    // accent, with no fade.
    if (game) {
        palette = palette_from = palette_to = palette::Palette::from_parts(BASE, color_of(game->accent));
        palette_since.reset();
        window_refresh_at.reset();
    }
    show_placeholder(cx);
    cx.notify();
}

void GuidePanel::show_placeholder(Cx& cx) {
    // One shared string is handed to the composer, which keeps the pointer.
    auto text = std::make_shared<const std::string>(placeholder_for(game));
    composer.update(cx.app(), [&](composer::Composer& c, uifw::Context<composer::Composer>& ccx) {
        c.placeholder = text;
        ccx.notify();
    });
}

void GuidePanel::load_chat(conv::Chat next, Cx& cx) {
    // Screenshot and picture images from the outgoing chat are queued for release, and any running
    // parse is stopped, before new documents are built.
    for (auto& [turn, images] : sent_shots)
        for (auto& i : images) to_release.push_back(i);
    sent_shots.clear();
    // The generation count goes up once for each chat that is loaded.
    ++generation;
    for (auto& [target, shown] : pictures)
        if (auto* r = std::get_if<pictures::Ready>(&shown)) to_release.push_back(r->decoded.image);
    pictures.clear();
    enlarged.reset();
    drop_parses();
    std::vector<md::Document> docs;
    docs.reserve(next.turns.size());
    std::vector<size_t> away;
    for (const auto& t : next.turns) {
        md::Document d;
        d.source = t.answer.text;
        // Answers up to PARSE_HERE_BYTES are parsed right here; longer ones get one plain block
        // holding all their text and are parsed on a background thread.
        if (d.source.size() <= PARSE_HERE_BYTES) {
            d.reparse(0, false);
        } else {
            // the plain text stands until the parse arrives (which holds the source meanwhile)
            md::Block plain;
            md::Span all;
            all.text = t.answer.text;
            all.end = all.text.size();
            plain.spans.push_back(std::move(all));
            d.blocks.push_back(std::move(plain));
            // The index this document will have once it is pushed below.
            away.push_back(docs.size());
        }
        docs.push_back(std::move(d));
    }
    documents = std::move(docs);
    chat = std::move(next);
    cuts.clear();
    // Cuts were cleared, so each recut grows the list back and cuts every block of its document.
    for (size_t i = 0; i < documents.size(); ++i) recut(i);
    // Background parses start only after every document is in place, since a parse's result is
    // applied to documents by turn index.
    for (size_t i : away) parse_away(i, documents[i].closing(0), cx);
    open_thoughts.clear();
    sources.reset();
    history.reset();
    reveal.reset();
    // A loaded chat opens scrolled to its end, with following on.
    follow_end = true;
    rows = compute_rows();
    list.reset(rows.size());
    list.scroll_to({rows.size(), 0});
    cx.notify();
}

// Each turn gives its question row, an activity row when there is something to show, one row per
// piece of each block, and an ending row once the answer stops streaming; a turn with two blocks,
// the first cut twice, gives question, three pieces, one piece, ending.
std::vector<Row> GuidePanel::compute_rows() const {
    std::vector<Row> out;
    for (size_t i = 0; i < chat.turns.size(); ++i) {
        const conv::Answer& a = chat.turns[i].answer;
        out.push_back(Row::question(i));
        // The activity row shows for the live turn only until its first text arrives, unless
        // thinking time of at least one second, citations or reasoning keep it.
        bool working = live && live->turn == i && a.text.empty();
        if (working || (a.thought_for && *a.thought_for >= 1.0f) || !a.citations.empty() || !a.thinking.empty())
            out.push_back(Row::activity(i));
        if (i < documents.size())
            for (size_t b = 0; b < documents[i].blocks.size(); ++b) {
                // A block with n cuts gives n + 1 rows; a block with no cut list yet gives one.
                size_t parts = i < cuts.size() && b < cuts[i].size() ? cuts[i][b].size() + 1 : 1;
                for (size_t k = 0; k < parts; ++k) out.push_back(Row::block_of(i, b, k));
            }
        if (a.ending.kind != conv::Ending::Kind::Streaming) out.push_back(Row::ending(i));
    }
    return out;
}

// Rows up to the first difference are kept in the list; everything from there to the old end is
// replaced by the new rows, so scroll state above the change is not lost.
void GuidePanel::after_change(std::optional<Row> hint, Cx& cx) {
    std::vector<Row> next = compute_rows();
    size_t first = 0;
    while (first < rows.size() && first < next.size() && rows[first] == next[first]) ++first;
    // The hint marks a row whose identity is unchanged but whose content is new, so the splice
    // starts at it even when the row compares equal.
    if (hint) {
        auto it = std::find(rows.begin(), rows.end(), *hint);
        if (it != rows.end()) first = std::min(first, size_t(it - rows.begin()));
    }
    // With the same count and no difference, and no hint pulling the start back, the list is left
    // alone.
    if (next.size() != rows.size() || first < rows.size())
        list.splice(first, rows.size(), next.size() > first ? next.size() - first : 0);
    rows = std::move(next);
    // The target is capped at the list's item count.
    if (follow_end) list.scroll_to({std::min(rows.size(), list.item_count()), 0});
    cx.notify();
}

void GuidePanel::save(Cx& cx) {
    // An empty chat, or one with no game to file it under, is not written.
    if (chat.turns.empty() || !game) return;
    // The pre-incremented count gives every save a higher number than the one before it, which the
    // background writer uses to drop stale saves.
    write_in_background(cx.app(), cx.weak_entity(), store, deleted, game->key, chat, ++saves);
}

void GuidePanel::copy(std::string text, CopyTarget target, Cx& cx) {
    cx.app().write_to_clipboard(text);
    copied = std::make_pair(target, cx.app().now());
    // An Answer copy marks the turn's ending row; any other copy marks the copied block's row.
    Row hint = target.kind == CopyTarget::Kind::Answer ? Row::ending(target.turn) : Row::block_of(target.turn, target.block);
    after_change(hint, cx);
    // Not replaced by a later copy: the first timer clears whatever mark is there by then.
    cx.spawn_after(std::chrono::duration_cast<uifw::Duration>(1500ms), [hint](GuidePanel& p, Cx& cx) {
          p.copied.reset();
          p.after_change(hint, cx);
      }).detach();
}

void GuidePanel::connect(Cx& cx) {
    openrouter.update(cx.app(), [](openrouter::OpenRouter& o, openrouter::OpenRouter::Cx& ocx) { o.connect(ocx); });
}

openrouter::Status GuidePanel::connection(uifw::App& app) const { return openrouter.read(app).status(); }

void GuidePanel::focus_composer(uifw::Window& window, Cx& cx) {
    composer.read(cx.app()).focus_handle.focus(window);
}

bool GuidePanel::composer_focused(const uifw::Window& window, uifw::App& app) const {
    return composer.read(app).focus_handle.is_focused(window);
}

// Submit sends the composer's text; Cancel asks the host to leave the panel; RecallLast puts the
// last question back in the composer; Changed only redraws.
void GuidePanel::on_composer(composer::ComposerEvent event, Cx& cx) {
    using E = composer::ComposerEvent;
    switch (event) {
        case E::Submit: send(std::nullopt, nullptr, cx); break;
        case E::Cancel: cx.emit(GuideEvent::leave()); break;
        case E::RecallLast:
            if (last_question) {
                std::string text = *last_question;
                composer.update(cx.app(), [&](composer::Composer& c, uifw::Context<composer::Composer>& ccx) {
                    c.set_text(text, ccx);
                });
            }
            break;
        case E::Changed: cx.notify(); break;
    }
}

// ---- Asking

void GuidePanel::send(std::optional<std::string> question, uifw::Window* window, Cx& cx) {
    // Only one answer runs at a time, and asking needs a game.
    if (live || !game) return;
    const GuideGame g = *game;
    std::string q;
    bool use_default = false;
    // A non-empty question passed in wins over the composer; an empty composer with pending
    // screenshots asks the default question, and with none nothing is sent.
    if (question && !question->empty()) {
        q = *question;
    } else {
        q = trimmed(composer.read(cx.app()).buffer.text);
        if (q.empty()) {
            if (shots.empty()) return;
            use_default = true;
        }
    }
    auto key = openrouter.read(cx.app()).store().load_with(emu_guide::key::env_override());
    // Returning before anything is taken leaves the composer text and the screenshots in place
    // when no key is stored.
    if (!key) {
        cx.notify();
        return;
    }
    if (use_default) q = DEFAULT_QUESTION;

    std::vector<chat::Message> history;
    // A turn with a blank answer is left out whole, question included, so a failed or stopped turn
    // is not replayed to the model.
    for (const auto& t : chat.turns) {
        if (blank(t.answer.text)) continue;
        history.push_back(chat::Message{chat::Role::User, t.question, {}, {}});
        history.push_back(chat::Message{chat::Role::Assistant, t.answer.text, {}, t.answer.reasoning_details});
    }

    // The index the new turn will have once it is pushed below.
    const size_t turn = chat.turns.size();
    std::vector<emu_core::video::Frame> frames;
    std::vector<uifw::Image> images;
    // Frames go to the answer thread to be encoded; their images stay with the turn for display
    // until they are released.
    for (auto& s : shots) {
        frames.push_back(std::move(s.frame));
        images.push_back(s.image);
    }
    shots.clear();
    sent_shots[turn] = std::move(images);

    // The turn, its empty document and its cut list are added together so every per-turn list
    // keeps the same length.
    conv::Turn t;
    t.question = q;
    chat.turns.push_back(std::move(t));
    documents.emplace_back();
    cuts.resize(documents.size());
    last_question = q;
    composer.update(cx.app(), [](composer::Composer& c, uifw::Context<composer::Composer>& ccx) { c.set_text("", ccx); });

    auto found = emu_guide::sources::sources_for(g.context);
    chat::Request request;
    request.model = chat::GUIDE_MODEL;
    request.system = emu_guide::prompt::system_prompt(g.context, found, lookups, wiki);
    request.messages = std::move(history);
    request.session_id = fmt::format("kivrel-{}", chat.id);
    if (lookups) request.allowed_domains = emu_guide::sources::domains(found);
    // Thinking levels above 3 are clamped to 3.
    request.effort = static_cast<chat::Effort>(std::min<uint8_t>(thinking, 3));

    // The stop handle is shared by the thread, the thread list and the Live record, so stop_answer
    // and the panel's teardown reach the same request.
    chat::Stop stop;
    auto [tx, rx] = uifw::ui_channel<Pumped>(cx.app());
    // The serial ties the pump to this answer, so messages from an older pump are ignored after
    // ask_again or a chat switch.
    const uint64_t serial = ++pumps;
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::string base = openrouter.read(cx.app()).endpoints().base;
    std::string key_text = key->text;
    // Everything the thread needs is copied into locals first, so the thread never touches the
    // panel.
    conv::ChatStore shot_store = store;
    std::string chat_id = chat.id;
    AskFn run = ask;
    std::thread thread;
    try {
        // On the thread, screenshots are encoded and saved before the request; the saved names are
        // sent first, then every chat event in order.
        thread = std::thread([frames = std::move(frames), shot_store, game_key = g.key, chat_id, q, request, stop, base,
                              key_text, tx = std::move(tx), run, finished]() mutable {
            pthread_setname_np(pthread_self(), "guide-answer");
            std::vector<std::string> names;
            std::vector<chat::Shot> pngs;
            for (const auto& f : frames) {
                auto png = std::make_shared<const std::vector<uint8_t>>(capture::encode_png(f));
                if (auto name = shot_store.save_shot(game_key, chat_id, *png)) names.push_back(*name);
                pngs.push_back(std::move(png));
            }
            tx.send(Pumped{Pumped::Kind::Shots, {}, std::move(names)});
            // The question goes last, with the screenshots attached, after the earlier turns.
            request.messages.push_back(chat::Message{chat::Role::User, q, std::move(pngs), {}});
            run(base, key_text, request, stop, [&tx](chat::Event e) { tx.send(Pumped{Pumped::Kind::Event, std::move(e), {}}); });
            { auto drop = std::move(tx); }
            *finished = true;
        });
    } catch (const std::system_error& e) {
        chat.turns.back().answer.ending = conv::Ending::failed(e.what());
        after_change(Row::question(turn), cx);
        return;
    }
    threads->add(Threads::Running{stop, finished, std::move(thread)});

    auto weak = cx.weak_entity();
    auto receiver = std::make_shared<uifw::UiReceiver<Pumped>>(std::move(rx));
    // The pump hands each item to the panel on the UI side and quits once the panel is gone; when
    // the channel closes, pump_ended runs.
    uifw::Task pump = uifw::spawn(cx.app(), [weak, receiver, serial](uifw::AsyncApp& acx) -> uifw::Async<void> {
        while (auto item = co_await receiver->recv(acx)) {
            bool alive = acx.update(weak, [&](GuidePanel& p, Cx& cx) { p.pumped(std::move(*item), serial, cx); });
            if (!alive) co_return;
        }
        acx.update(weak, [&](GuidePanel& p, Cx& cx) { p.pump_ended(serial, cx); });
    });
    const auto now = cx.app().now();
    // Started and last-commit times both begin at now, and committed starts at 0 bytes.
    live = Live{now, now, std::nullopt, std::move(pump), std::nullopt, stop, turn, 0, false, serial};
    reveal = Reveal{turn, {}, std::chrono::duration<double>(0.0), 0.0f};
    follow_end = true;
    after_change(Row::question(turn), cx);
    // Saving at once means the question is kept even if the answer never arrives.
    save(cx);
    if (window) focus_composer(*window, cx);
}

void GuidePanel::pumped(Pumped item, uint64_t serial, Cx& cx) {
    // Items from any pump but the live one are dropped, including those that come after the answer
    // has finished.
    if (!live || live->serial != serial) return;
    conv::Answer& a = chat.turns[live->turn].answer;
    if (item.kind == Pumped::Kind::Shots) {
        // The saved screenshot names are recorded on the turn without a redraw.
        chat.turns[live->turn].shots = std::move(item.shots);
        return;
    }
    using K = chat::Event::Kind;
    chat::Event& e = item.event;
    switch (e.kind) {
        case K::Started: a.model = e.model; break;
        case K::KeepAlive: break;
        case K::Reasoning:
            a.thinking += e.text;
            commit_soon(cx);
            break;
        case K::ReasoningDetails:
            for (auto& d : e.details) a.reasoning_details.push_back(std::move(d));
            break;
        case K::Text: {
            a.text += e.text;
            // Thinking time is the seconds from the question to the first text, taken once per
            // answer.
            if (!live->first_text) {
                const auto now = cx.app().now();
                live->first_text = now;
                a.thought_for = std::chrono::duration<float>(now - live->started).count();
            }
            // A paragraph break commits at once, so a finished paragraph shows without the 120 ms
            // wait.
            if (e.text.find("\n\n") != std::string::npos)
                commit(cx);
            else
                commit_soon(cx);
            break;
        }
        case K::Citation:
            a.cite(std::move(e.citation));
            commit_soon(cx);
            break;
        case K::Usage: a.usage = e.usage; break;
        case K::Finished:
            a.ending = ending_for(e.finish, blank(a.text));
            finish(cx);
            break;
        case K::Failed:
            // A rejected key makes OpenRouter check the key again, so the connection status can
            // change.
            if (e.error && e.error->kind() == chat::ChatError::Kind::KeyRejected)
                openrouter.update(cx.app(), [](openrouter::OpenRouter& o, openrouter::OpenRouter::Cx& ocx) { o.check(ocx); });
            a.ending = conv::Ending::failed(e.error ? e.error->message() : std::string("The answer failed"));
            finish(cx);
            break;
        case K::Stopped:
            a.ending = {conv::Ending::Kind::Stopped, {}};
            finish(cx);
            break;
    }
}

void GuidePanel::pump_ended(uint64_t serial, Cx& cx) {
    // A thread that ends without a last event would leave the answer streaming and every later
    // question refused.
    if (!live || live->serial != serial) return;
    // Any ending already set is kept; only a still-streaming answer is marked as ended early.
    conv::Answer& a = chat.turns[live->turn].answer;
    if (a.ending.kind == conv::Ending::Kind::Streaming) a.ending = conv::Ending::failed("The answer ended early");
    finish(cx);
}

void GuidePanel::commit_soon(Cx& cx) {
    // At most one commit timer is pending at a time; later calls ride on it.
    if (!live || live->commit_timer) return;
    const auto now = cx.app().now();
    uifw::Duration delay = std::chrono::duration_cast<uifw::Duration>(120ms);
    // The delay makes commits at least 120 ms apart: 50 ms after the last commit waits 70 ms, and
    // 200 ms after it waits 0; a clock reading before the last commit waits the full 120 ms.
    if (now >= live->last_commit) {
        auto since = now - live->last_commit;
        delay = since >= 120ms ? uifw::Duration(0) : std::chrono::duration_cast<uifw::Duration>(120ms - since);
    }
    live->commit_timer = cx.spawn_after(delay, [](GuidePanel& p, Cx& cx) { p.commit(cx); });
}

void GuidePanel::commit(Cx& cx) {
    if (!live) return;
    const size_t turn = live->turn;
    Row hint = turn < documents.size() && !documents[turn].blocks.empty()
                   ? Row::block_of(turn, documents[turn].blocks.size() - 1)
                   : Row::activity(turn);
    // The timer is detached rather than dropped, since commit may be running inside it.
    if (live->commit_timer) {
        live->commit_timer->detach();  // it may be the task running now
        live->commit_timer.reset();
    }
    const auto now = cx.app().now();
    live->last_commit = now;
    const std::string& text = chat.turns[turn].answer.text;
    if (text.size() > live->committed) {
        const size_t before = live->committed;
        size_t until = text.size();
        // At most COMMIT_BYTES are pushed per call, with the cut moved back to a character start,
        // and another commit is queued at once for the rest.
        if (until - before > COMMIT_BYTES) {
            until = before + COMMIT_BYTES;
            until = emu_core::utf8::char_start(text, until, before + 1);  // whole characters
            live->commit_timer = cx.spawn_after(uifw::Duration(0), [](GuidePanel& p, Cx& cx) { p.commit(cx); });
        }
        documents[turn].push(std::string_view(text).substr(before, until - before));
        if (auto changed = recut(turn)) hint = *changed;
        live->committed = until;
        // Reveal timing is skipped when reduce motion is on, so new text then appears with no
        // fade.
        if (reveal && reveal->turn == turn && !reduce_motion) {
            if (!reveal->marks.empty()) {
                float t = now >= reveal->marks.back().second
                              ? std::chrono::duration<float, std::milli>(now - reveal->marks.back().second).count()
                              : 0.0f;
                // The gap between commits is smoothed, 0.7 old and 0.3 new, and the fade is three
                // times that, clamped between 120 and 400 ms; gaps of 50 ms give 150 ms, and the
                // first commit gets 120 ms.
                reveal->interval = reveal->interval == 0.0f ? t : 0.7f * reveal->interval + 0.3f * t;
            }
            float ms = reveal->interval == 0.0f ? 120.0f : std::clamp(3.0f * reveal->interval, 120.0f, 400.0f);
            reveal->fade = std::chrono::duration<double>(ms / 1000.0);
            // Marks more than a second old are dropped; each new mark records the byte where this
            // commit's text begins.
            std::erase_if(reveal->marks, [&](const auto& m) { return m.second < now && now - m.second >= 1s; });
            reveal->marks.emplace_back(before, now);
        }
    }
    after_change(hint, cx);
}

void GuidePanel::finish(Cx& cx) {
    if (!live) return;
    // Text not yet committed goes to the closing parse alone, not through the streaming parse.
    if (const std::string& text = chat.turns[live->turn].answer.text; text.size() > live->committed + COMMIT_BYTES) {
        documents[live->turn].source.append(text, live->committed);
        live->committed = text.size();
    }
    commit(cx);
    // Live is cleared before the document is closed and saved, so a new question can be asked and
    // later events for this answer are ignored.
    Live taken = std::move(*live);
    live.reset();
    const size_t turn = taken.turn;
    md::Document& doc = documents[turn];
    Row hint = !doc.blocks.empty() ? Row::block_of(turn, doc.blocks.size() - 1) : Row::activity(turn);
    size_t from = 0;
    // The closing parse starts at the line of the last block start, unless the text has reference
    // definitions, in which case it starts from 0.
    if (!doc.starts.empty() && !doc.has_definitions) from = md::line_start(doc.source, doc.starts.back());
    close_document(turn, from, cx);
    if (auto changed = recut(turn)) hint = *changed;
    after_change(hint, cx);
    save(cx);
    // The pump may be the task running now: it ends at its next wait.
    taken.pump.detach();
    if (taken.commit_timer) taken.commit_timer->detach();
}

void GuidePanel::stop_answer(Cx& cx) {
    // The request is only asked to stop; if the answer is still streaming it is finished now, and
    // anything the thread sends later is ignored.
    if (!live) return;
    live->stop.stop();
    conv::Answer& a = chat.turns[live->turn].answer;
    if (a.ending.kind == conv::Ending::Kind::Streaming) {
        a.ending = {conv::Ending::Kind::Stopped, {}};
        finish(cx);
    }
}

void GuidePanel::ask_again(size_t turn, uifw::Window* window, Cx& cx) {
    // Only the last turn can be asked again, and not while an answer runs.
    if (live || chat.turns.empty() || turn + 1 != chat.turns.size()) return;
    std::string question = chat.turns.back().question;
    chat.turns.pop_back();
    documents.pop_back();
    cuts.resize(documents.size());
    // Its due parse is dropped so a late result cannot land on the replacement turn.
    parses_due.erase(turn);
    parses->keep_only(parses_due);
    // That turn's screenshots are released, not sent again; the new question goes with whatever
    // screenshots are pending now.
    if (auto it = sent_shots.find(turn); it != sent_shots.end()) {
        for (auto& i : it->second) to_release.push_back(i);
        sent_shots.erase(it);
    }
    rows = compute_rows();
    list.reset(rows.size());
    // The question is non-empty, so send uses it rather than the composer; without a key the turn
    // stays removed.
    send(std::move(question), window, cx);
}

// ---- Parsing long answers

void GuidePanel::close_document(size_t turn, size_t from, Cx& cx) {
    md::Document& doc = documents[turn];
    // Any earlier parse for this turn is stopped, since this close supersedes it.
    parses_due.erase(turn);
    parses->keep_only(parses_due);
    // The parse starts at the settled point when that lies before `from`; a reference definition
    // after it sends it back to the text's start.
    const size_t start = std::min(std::min(from, doc.source.size()), doc.settled);
    const bool definition = start > 0 && doc.source.find("]:", start) != std::string::npos;
    const size_t cost = definition ? doc.source.size() : doc.source.size() - start;
    // A parse cheap enough is done here; otherwise it moves to a thread.
    if (cost <= PARSE_HERE_BYTES) {
        doc.reparse(from, false);
        return;
    }
    parse_away(turn, doc.closing(from), cx);
}

void GuidePanel::parse_away(size_t turn, md::Closing closing, Cx& cx) {
    // A new serial becomes the turn's due parse, which stops any older parse of that turn.
    const uint64_t serial = ++parse_serials;
    parses_due[turn] = serial;
    parses->keep_only(parses_due);
    auto job = std::make_shared<md::Closing>(std::move(closing));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = uifw::ui_channel<std::shared_ptr<md::Closing>>(cx.app());
    std::thread thread;
    try {
        thread = std::thread([job, stop, finished, tx = std::move(tx)]() mutable {
            pthread_setname_np(pthread_self(), "guide-parse");
            // A result is sent only when the run was not stopped; otherwise the channel just
            // closes, and the waiting task finds nothing.
            if (job->run(stop.get())) tx.send(std::move(job));
            { auto drop = std::move(tx); }
            *finished = true;
        });
    } catch (const std::system_error&) {
        // If no thread can start, the parse runs here with no stop and its result is applied at
        // once.
        job->run();
        parsed(turn, serial, std::move(*job), cx);
        return;
    }
    parses->add(Parses::Running{serial, stop, finished, std::move(thread)});
    auto weak = cx.weak_entity();
    auto receiver = std::make_shared<uifw::UiReceiver<std::shared_ptr<md::Closing>>>(std::move(rx));
    uifw::spawn(cx.app(), [weak, receiver, turn, serial](uifw::AsyncApp& acx) -> uifw::Async<void> {
        auto item = co_await receiver->recv(acx);
        // An empty receive means the parse was given up; its due entry is removed only if no newer
        // parse has replaced it.
        acx.update(weak, [&](GuidePanel& p, Cx& cx) {
            if (item && *item) {
                p.parsed(turn, serial, std::move(**item), cx);
            } else if (auto it = p.parses_due.find(turn); it != p.parses_due.end() && it->second == serial) {
                p.parses_due.erase(it);  // given up
            }
        });
    }).detach();
}

void GuidePanel::parsed(size_t turn, uint64_t serial, md::Closing closing, Cx& cx) {
    auto it = parses_due.find(turn);
    // A result is applied only if it is still the turn's due parse and the turn still exists.
    if (it == parses_due.end() || it->second != serial || turn >= documents.size()) return;
    parses_due.erase(it);
    documents[turn].close(std::move(closing));
    after_change(recut(turn), cx);
}

void GuidePanel::drop_parses() {
    // With nothing due, every running parse is told to stop.
    parses_due.clear();
    parses->keep_only(parses_due);
}

std::optional<Row> GuidePanel::recut(size_t turn) {
    // Kept the same length as documents, so a turn with a document always has a cut list.
    if (cuts.size() != documents.size()) cuts.resize(documents.size());
    if (turn >= documents.size()) return std::nullopt;
    md::Document& doc = documents[turn];
    auto& c = cuts[turn];
    const size_t old = c.size();
    // Cutting starts at the first changed block, but never past the blocks already cut or the
    // blocks there are, so new blocks are cut even when nothing was marked changed.
    const size_t first = std::min({doc.changed, old, doc.blocks.size()});
    // Only a block that already had cuts can keep its pieces before the changed span; for a new
    // block every piece is cut.
    const bool spans_only = first == doc.changed && first < old;
    const size_t span = spans_only ? doc.changed_span : 0;
    c.resize(doc.blocks.size());
    for (size_t b = first; b < doc.blocks.size(); ++b) answer::cut_block(doc.blocks[b], c[b], b == first ? span : 0);
    // The change marks are cleared so the next recut sees only later changes.
    doc.changed = md::Document::npos;
    doc.changed_span = 0;
    if (first >= doc.blocks.size()) return std::nullopt;
    size_t part = 0;
    while (part < c[first].size() && c[first][part].span < span) ++part;
    return Row::block_of(turn, first, part);
}

}  // namespace kivrel::guide
