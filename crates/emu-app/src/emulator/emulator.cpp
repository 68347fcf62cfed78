/*
 * Starts a session and owns its thread: start fills each missing service with its default, builds
 * the Runner with the command receiver, the event sink and a shared Latest, and moves it into the
 * "emulation" thread. The handle keeps only the command sender, the Latest and the thread.
 * Shutting down drops the sender before joining, so the runner sees its channel close and can
 * finish.
 */
#include "emulator/emulator.hpp"

#include "emulator/runner.hpp"
#include "worker/thread.hpp"

namespace kivrel::emulator {

emu_core::Result<Emulator, std::error_code> Emulator::start(Loaded loaded, emu_core::Sender<Event> events,
                                                            Services services) {
    // A Loaded without a core is refused with invalid_argument before any default service is made.
    if (!loaded.core) return emu_core::err(std::make_error_code(std::errc::invalid_argument));
    if (!services.clock) services.clock = steady_clock();
    if (!services.storage) {
        auto made = default_storage(loaded);
        if (!made) return emu_core::err(made.error());
        services.storage = std::move(made.value());
    }
    if (!services.rewind) {
        auto made = default_rewind(loaded);
        if (!made) return emu_core::err(made.error());
        services.rewind = std::move(made.value());
    }
    if (!services.media) services.media = default_media();
    if (!services.scripts) services.scripts = default_scripts();

    // The Runner gets the receiving end and the handle keeps the sender; the Latest is shared by
    // both sides.
    auto [tx, rx] = emu_core::channel<Command>();
    auto latest = std::make_shared<Latest>();
    auto audible = std::make_shared<std::atomic<bool>>(true);
    EventSink sink(std::move(events), services.waker);
    auto runner = std::make_unique<Runner>(std::move(loaded), std::move(services), std::move(sink), latest,
                                           std::move(audible));

    auto thread = worker::spawn_thread("emulation", [runner = std::move(runner), rx = std::move(rx)]() mutable {
        worker::raise_priority();
        // Catching everything keeps an exception from escaping the thread function, which would
        // call std::terminate and take the whole process down.
        try {
            runner->run(rx);
        } catch (...) {
            // A fatal error ends the session's thread; the handle still shuts down cleanly.
        }
        // The runner is destroyed on the emulation thread itself, so its cleanup runs there before
        // join returns.
        runner.reset();
    });
    if (!thread) return emu_core::err(thread.error());

    Emulator e;
    e.commands_.emplace(std::move(tx));
    e.latest_ = std::move(latest);
    e.thread_ = std::move(thread.value());
    return e;
}

// The session this handle already holds is shut down before the other's is taken over; assigning a
// handle to itself does nothing.
Emulator& Emulator::operator=(Emulator&& o) noexcept {
    if (this != &o) {
        shut_down();
        commands_ = std::move(o.commands_);
        latest_ = std::move(o.latest_);
        thread_ = std::move(o.thread_);
    }
    return *this;
}

Emulator::~Emulator() { shut_down(); }

// The order matters: closing the command channel first is what lets the thread's run loop return,
// and joining before it would wait on a thread still listening for commands.
void Emulator::shut_down() {
    commands_.reset();
    if (thread_.joinable()) thread_.join();
    latest_.reset();
}

// A moved-from or shut-down handle has no sender, so the command is dropped silently; a failed
// send is ignored as well.
void Emulator::send(Command command) const {
    if (commands_) (void)commands_->send(std::move(command));
}

}  // namespace kivrel::emulator
