#pragma once
// The application's one view of the OpenRouter connection: whether a key is there, the sign-in
// in progress, and what the last key check said. Settings and the Guide panel observe it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu_guide/api.hpp"
#include "emu_guide/key.hpp"
#include "emu_guide/login.hpp"
#include "uifw/app.hpp"

namespace kivrel::openrouter {

// What the sign-in thread tells the entity.
using Event = emu_guide::login::Event;

struct KeyCheck {
    enum class Kind : uint8_t { NoSummary = 0, Summary = 1, Rejected = 2 };
    Kind kind = Kind::NoSummary;
    std::string summary;  // Summary

    bool operator==(const KeyCheck&) const = default;
};

struct Status {
    enum class Kind : uint8_t { NotConnected = 0, Connecting = 1, Connected = 2, Failed = 3 };
    Kind kind = Kind::NotConnected;
    bool returned = false;  // Connecting: the browser came back, the key is being fetched
    std::string tail;       // Connected
    KeyCheck check;         // Connected
    bool from_env = false;  // Connected
    std::string message;    // Failed

    static Status not_connected() { return {}; }
    static Status connecting(bool returned) { return {Kind::Connecting, returned, {}, {}, false, {}}; }
    static Status connected(std::string tail, KeyCheck check, bool from_env) {
        return {Kind::Connected, false, std::move(tail), std::move(check), from_env, {}};
    }
    static Status failed(std::string message) { return {Kind::Failed, false, {}, {}, false, std::move(message)}; }
    bool operator==(const Status&) const = default;
};

enum class Button : uint8_t { ConnectOpenRouter, TryAgain, Cancel, ManageKeys, Disconnect };
// "Connect OpenRouter", "Try Again", "Cancel", "Manage Keys", "Disconnect".
const char* label(Button button);

// The service address from KIVREL_OPENROUTER_BASE when that is an https address (anything else
// is ignored with a line on standard error); else OpenRouter's own. Requests, sign-in and the key
// check all use it.
std::string service_base();

// Where the status is shown: the Settings window's OpenRouter row, or the Guide panel's connect area.
enum class Place : uint8_t { Settings, Guide };

struct Shown {
    std::string text;  // empty where the place shows none
    std::vector<Button> buttons;
    bool operator==(const Shown&) const = default;
};

// The text and the buttons of a status in one place.
Shown describe(const Status& status, Place place);

class OpenRouter {
public:
    using Cx = uifw::Context<OpenRouter>;

    // The application's entity, made (and loaded from the key there is) on first use.
    static uifw::Entity<OpenRouter> global(uifw::App& app);
    // Registers an entity with its own key store and service address as the global (tests, tools).
    static uifw::Entity<OpenRouter> install(uifw::App& app, emu_guide::key::KeyStore store,
                                            emu_guide::api::Endpoints endpoints);

    const Status& status() const { return status_; }
    const emu_guide::key::KeyStore& store() const { return store_; }
    const emu_guide::api::Endpoints& endpoints() const { return endpoints_; }
    // Whether a sign-in is being followed (not cancelled, not ended).
    bool signing_in() const { return cancel_ != nullptr; }

    // Sets the status from the key there is now; does not notify.
    void reload();
    // Asks the service about the key when connected.
    void check(Cx& cx);
    // Starts a sign-in unless one runs.
    void connect(Cx& cx);
    // Stops following the running sign-in.
    void cancel(Cx& cx);
    // Forgets the key file.
    void disconnect(Cx& cx);
    // Opens the account's key page.
    void manage_keys(uifw::App& app) const;
    // What a button of describe() does.
    void press(Button button, Cx& cx);

    OpenRouter(emu_guide::key::KeyStore store, emu_guide::api::Endpoints endpoints)
        : store_(std::move(store)), endpoints_(std::move(endpoints)) {}

private:
    // The sign-in threads started; going away cancels them and waits for them, so none runs on
    // while the process exits.
    class Threads {
    public:
        struct Running {
            std::shared_ptr<std::atomic<bool>> cancel;
            std::shared_ptr<std::atomic<bool>> finished;
            std::thread thread;
        };
        Threads() = default;
        Threads(Threads&&) = default;
        Threads& operator=(Threads&&) = delete;
        ~Threads();
        // Joins the threads that have ended, then keeps this one.
        void add(Running running);

    private:
        std::vector<Running> running_;
    };

    void apply(const Event& event, Cx& cx);

    emu_guide::key::KeyStore store_;
    emu_guide::api::Endpoints endpoints_;
    Status status_;
    std::optional<uifw::Task> connecting_;
    std::optional<uifw::Task> checking_;
    std::shared_ptr<std::atomic<bool>> cancel_;
    Threads threads_;
};

}  // namespace kivrel::openrouter
