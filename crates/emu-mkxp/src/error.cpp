/*
 * Turns the crate's errors into text: io::timed_out and io::closed sort an I/O error code into a
 * stalled or a closed peer, message gives a readable sentence for each kind, and debug gives a
 * field-by-field form.
 */
#include "emu_mkxp/error.hpp"

#include <fmt/format.h>

#include "text.hpp"

namespace emu_mkxp {

namespace io {
// EAGAIN and EWOULDBLOCK count as well, since an expired socket receive timeout reports itself
// with them.
bool timed_out(const emu_os::IoError& e) { return e.code == EAGAIN || e.code == EWOULDBLOCK || e.code == ETIMEDOUT; }
bool closed(const emu_os::IoError& e) {
    return e.code == ECONNRESET || e.code == ECONNABORTED || e.code == EPIPE || e.code == UNEXPECTED_END;
}
}  // namespace io

std::string Error::message() const {
    switch (kind) {
    case Kind::NotAGame:
        return fmt::format("{} is not an RPG Maker game set up for mkxp-z: it needs a Game.ini and a player app",
                           text::lossy(path.native()));
    case Kind::Io: return fmt::format("{}: {}", what, source.message());
    case Kind::Settings: return fmt::format("the game's mkxp.json: {}", text);
    case Kind::DidNotStart: return fmt::format("the game did not start: {}", text);
    }
    // Reached only for a kind value outside the enumerators.
    return {};
}

std::string Error::debug() const {
    switch (kind) {
    case Kind::NotAGame: return fmt::format("NotAGame({:?})", text::lossy(path.native()));
    case Kind::Io: return fmt::format("Io {{ what: {:?}, source: {:?} }}", what, source.message());
    case Kind::Settings: return fmt::format("Settings({:?})", text);
    case Kind::DidNotStart: return fmt::format("DidNotStart({:?})", text);
    }
    return {};
}

}  // namespace emu_mkxp
