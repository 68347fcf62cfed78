/*
 * Keeps the OpenRouter entity's Status in step with the stored key, a background key check and a
 * sign-in thread, and turns a Status into the text and buttons a place shows. global() installs
 * one entity per app, and reload() derives the status from the key store. connect() runs sign_in
 * on its own thread, whose Events travel over a UI channel to apply() on the UI side. check() asks
 * the service about the key off the UI thread. The shared cancel_ flag marks a followed sign-in,
 * and Threads keeps every started thread so its destructor can stop and join them.
 */
#include "openrouter/openrouter.hpp"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "emu_os/process.hpp"
#include "links/links.hpp"
#include "uifw/async.hpp"

namespace kivrel::openrouter {

namespace key = emu_guide::key;
namespace api = emu_guide::api;

const char* label(Button button) {
    switch (button) {
        case Button::ConnectOpenRouter: return "Connect OpenRouter";
        case Button::TryAgain: return "Try Again";
        case Button::Cancel: return "Cancel";
        case Button::ManageKeys: return "Manage Keys";
        case Button::Disconnect: return "Disconnect";
    }
    // Reached only for a value outside the enum.
    return "";
}

// Failed and Connecting read the same in both places. In the Guide, NotConnected and Connected
// both give an empty text with only a Connect button. In Settings, a key from the environment is
// offered Manage Keys but never Disconnect, e.g. "Connected · key …abcd" becomes "Using
// OPENROUTER_API_KEY …abcd".
Shown describe(const Status& s, Place place) {
    switch (s.kind) {
        case Status::Kind::Failed: return {s.message, {Button::TryAgain}};
        case Status::Kind::Connecting:
            return {s.returned ? "Finishing connecting\u2026" : "Finish connecting in your browser.", {Button::Cancel}};
        case Status::Kind::NotConnected:
        case Status::Kind::Connected: break;
    }
    if (place == Place::Guide) return {"", {Button::ConnectOpenRouter}};
    if (s.kind == Status::Kind::NotConnected)
        return {"Guide asks OpenRouter's models about the game you're playing.", {Button::ConnectOpenRouter}};
    if (s.check.kind == KeyCheck::Kind::Rejected) {
        std::vector<Button> buttons = s.from_env ? std::vector<Button>{Button::ManageKeys}
                                                 : std::vector<Button>{Button::ConnectOpenRouter, Button::Disconnect};
        return {"This key no longer works \u2014 connect again.", buttons};
    }
    std::string text = s.from_env ? fmt::format("Using OPENROUTER_API_KEY \u2026{}", s.tail)
                                  : fmt::format("Connected \u00b7 key \u2026{}", s.tail);
    if (s.check.kind == KeyCheck::Kind::Summary) text += " \u00b7 " + s.check.summary;
    if (s.from_env) return {text, {Button::ManageKeys}};
    return {text, {Button::ManageKeys, Button::Disconnect}};
}

namespace {
struct Global {
    uifw::Entity<OpenRouter> entity;
};
}  // namespace

std::string service_base() {
    const char* value = std::getenv("KIVREL_OPENROUTER_BASE");
    if (!value || !*value) return api::OPENROUTER;
    std::string base = value;
    if (base.rfind("https://", 0) != 0 || base.size() <= 8) {
        std::fprintf(stderr, "kivrel: KIVREL_OPENROUTER_BASE is not an https address; using %s\n", api::OPENROUTER);
        return api::OPENROUTER;
    }
    while (base.size() > 8 && base.back() == '/') base.pop_back();
    return base;
}

// Later calls return the stored entity; install() overwrites the Global, so a test's entity wins
// from then on.
uifw::Entity<OpenRouter> OpenRouter::global(uifw::App& app) {
    if (app.has_global<Global>()) return app.global<Global>().entity;
    api::Endpoints endpoints;
    endpoints.base = service_base();
    return install(app, key::KeyStore::for_app(), std::move(endpoints));
}

// The status is loaded before the entity is registered, so the first observer already sees the key
// state.
uifw::Entity<OpenRouter> OpenRouter::install(uifw::App& app, key::KeyStore store, api::Endpoints endpoints) {
    auto entity = app.new_entity<OpenRouter>([&](Cx&) {
        OpenRouter o(std::move(store), std::move(endpoints));
        o.reload();
        return o;
    });
    app.set_global(Global{entity});
    return entity;
}

// A Connected status starts with a blank KeyCheck, so any earlier summary or Rejected verdict is
// dropped until check() runs again. Connecting and Failed are replaced too; cancel_ is left as it
// is.
void OpenRouter::reload() {
    auto found = store_.load_with(key::env_override());
    if (found)
        status_ = Status::connected(std::string(found->tail()), KeyCheck{}, found->from_env);
    else
        status_ = Status::not_connected();
}

// The work copies the store and endpoints and loads the key itself, so the background thread never
// touches the entity. The verdict is applied only if the status is still Connected with the same
// tail, so a key swapped meanwhile never gets a stale result. A 401 or 403 gives Rejected; any
// other failure, such as a network error or a 500, leaves NoSummary.
void OpenRouter::check(Cx& cx) {
    if (status_.kind != Status::Kind::Connected) return;
    struct Result {
        std::string tail;
        emu_core::Result<api::KeyInfo, api::ApiError> info;
    };
    using Checked = std::optional<Result>;
    auto work = [store = store_, endpoints = endpoints_]() -> Checked {
        auto found = store.load_with(key::env_override());
        if (!found) return std::nullopt;
        return Result{std::string(found->tail()), endpoints.key_info(found->text)};
    };
    checking_ = cx.spawn_background<Checked>(work, [](OpenRouter& self, Checked checked, Cx& cx) {
        if (!checked || self.status_.kind != Status::Kind::Connected || self.status_.tail != checked->tail) return;
        KeyCheck result;
        if (checked->info) {
            if (auto summary = checked->info->summary()) result = {KeyCheck::Kind::Summary, *summary};
        } else {
            const auto& e = checked->info.error();
            if (e.kind() == api::ApiError::Kind::Http && (e.status() == 401 || e.status() == 403))
                result.kind = KeyCheck::Kind::Rejected;
        }
        self.status_.check = result;
        cx.notify();
    });
}

// Pressing while Connecting does nothing. flag is the thread's cancel signal, shared with cancel_.
// finished lets Threads::add reap the thread once sign_in returns.
void OpenRouter::connect(Cx& cx) {
    if (status_.kind == Status::Kind::Connecting) return;
    auto flag = std::make_shared<std::atomic<bool>>(false);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto [tx, rx] = uifw::ui_channel<Event>(cx.app());
    try {
        std::thread thread([store = store_, endpoints = endpoints_, flag, finished, tx = std::move(tx)]() {
            // Naming can fail without harm.
            emu_os::process::set_thread_name("openrouter-connect");
            emu_guide::login::sign_in(store, endpoints, flag, [&](Event e) { tx.send(std::move(e)); });
            // Set only after sign_in returns, so add() joins only threads whose work is done and
            // the join does not wait.
            finished->store(true);
        });
        threads_.add({flag, finished, std::move(thread)});
    } catch (const std::system_error& e) {
        status_ = Status::failed(fmt::format("Couldn't start connecting: {}", e.code().message()));
        cx.notify();
        return;
    }
    // cancel_ is set only once the thread is registered; returned stays false until a Progress
    // event without an address.
    cancel_ = flag;
    status_ = Status::connecting(false);
    auto receiver = std::make_shared<uifw::UiReceiver<Event>>(std::move(rx));
    auto weak = cx.weak_entity();
    // The pump holds only a weak handle. It ends when recv yields nothing or when update reports
    // the entity gone.
    connecting_ = uifw::spawn(cx.app(), [weak, receiver](uifw::AsyncApp& acx) -> uifw::Async<void> {
        while (auto event = co_await receiver->recv(acx)) {
            bool alive = acx.update(weak, [&](OpenRouter& self, Cx& cx) { self.apply(*event, cx); });
            if (!alive) co_return;
        }
    });
    cx.notify();
}

// Every flag is raised before any join, so all threads are told to stop before waiting on the
// first.
OpenRouter::Threads::~Threads() {
    for (auto& r : running_) r.cancel->store(true);
    for (auto& r : running_)
        if (r.thread.joinable()) r.thread.join();
}

// Without this the vector would grow by one per sign-in; threads still running, including
// cancelled ones, stay.
void OpenRouter::Threads::add(Running running) {
    std::erase_if(running_, [](Running& r) {
        if (!r.finished->load()) return false;
        if (r.thread.joinable()) r.thread.join();
        return true;
    });
    running_.push_back(std::move(running));
}

void OpenRouter::apply(const Event& event, Cx& cx) {
    // A null cancel_ means the sign-in was cancelled or has ended: its progress and errors are
    // then ignored, but a success still reloads.
    bool followed = cancel_ != nullptr;
    if (event.kind == Event::Kind::Progress) {
        if (!followed) return;
        if (event.address)
            links::open_web_url(cx.app(), *event.address);
        else
            status_ = Status::connecting(true);
        cx.notify();
        return;
    }
    if (!event.error) {
        // A key stored after a cancel is still shown.
        cancel_.reset();
        // reload() sets Connected with a blank check, and check() then queues the verification.
        reload();
        check(cx);
        cx.notify();
        return;
    }
    if (!followed) return;
    cancel_.reset();
    status_ = Status::failed(event.error->message());
    cx.notify();
}

// With no followed sign-in nothing changes. Otherwise the thread is only signalled; it keeps
// running under threads_ until it sees the flag, while reload() replaces Connecting right away.
void OpenRouter::cancel(Cx& cx) {
    auto flag = std::move(cancel_);
    cancel_.reset();
    if (!flag) return;
    flag->store(true);
    reload();
    cx.notify();
}

// On failure the status shows the error instead of the key.
void OpenRouter::disconnect(Cx& cx) {
    if (auto forgot = store_.forget(); forgot)
        reload();
    else
        status_ = Status::failed(fmt::format("The key couldn't be removed: {}", forgot.error().message()));
    cx.notify();
}

void OpenRouter::manage_keys(uifw::App& app) const { links::open_web_url(app, endpoints_.keys_page()); }

void OpenRouter::press(Button button, Cx& cx) {
    switch (button) {
        case Button::ConnectOpenRouter:
        // Both go through connect(), which ignores a press while a sign-in is Connecting.
        case Button::TryAgain: connect(cx); break;
        case Button::Cancel: cancel(cx); break;
        case Button::ManageKeys: manage_keys(cx.app()); break;
        case Button::Disconnect: disconnect(cx); break;
    }
}

}  // namespace kivrel::openrouter
