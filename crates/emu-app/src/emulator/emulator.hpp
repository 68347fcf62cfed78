#pragma once
// One running game: the UI's handle on the "emulation" thread that owns the core.
//
//   auto [tx, rx] = emu_core::channel<Event>();
//   Services services;                 // audio output, waker, and optional overrides
//   services.waker = [] { /* wake the UI loop */ };
//   auto session = Emulator::start(std::move(loaded), std::move(tx), std::move(services));
//   session->send(Command::Input{0, input});
//   while (auto e = rx.try_recv()) ...  // on Event::Frame: session->latest()->take_frame(screens)
//
// Dropping the handle closes the command channel, lets the thread write the battery saves
// and stop its workers, and joins it.

#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "emu_core/channel.hpp"
#include "emu_core/result.hpp"
#include "emulator/command.hpp"
#include "emulator/event.hpp"
#include "emulator/latest.hpp"
#include "emulator/services.hpp"

namespace kivrel::emulator {

class Emulator {
public:
    // Starts the session's thread on the loaded game; the OS error when it cannot start
    // (everything given is then dropped).
    static emu_core::Result<Emulator, std::error_code> start(Loaded loaded, emu_core::Sender<Event> events,
                                                             Services services = {});

    Emulator(Emulator&&) noexcept = default;
    Emulator& operator=(Emulator&& o) noexcept;
    Emulator(const Emulator&) = delete;
    Emulator& operator=(const Emulator&) = delete;
    ~Emulator();

    // Hands the command to the emulation thread; never blocks, dropped once the session is over.
    void send(Command command) const;
    const std::shared_ptr<Latest>& latest() const { return latest_; }

private:
    Emulator() = default;
    void shut_down();

    std::optional<emu_core::Sender<Command>> commands_;
    std::shared_ptr<Latest> latest_;
    std::thread thread_;
};

}  // namespace kivrel::emulator
