#pragma once
// A running session's battery saves and state slots. Battery saves are noticed by the
// core's change counters and handed to the "battery saves" thread, which writes them;
// state slots are written here, on the emulation thread, atomically. Slot 0 is the resume
// point, written with a picture of the screen and a record of the battery saves it was made
// with, so that picking it up later can tell whether the game's own saves changed since.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/result.hpp"
#include "emu_state/state.hpp"
#include "emulator/save_writer.hpp"
#include "emulator/services.hpp"
#include "persist/persist.hpp"

namespace kivrel::emulator {

// How the loaded game's state files are named: the first game's base; an explicit name
// (the second file's stem) when one console plays two games; "ls" for linked consoles.
persist::StateFiles state_files(const Loaded& loaded);

}  // namespace kivrel::emulator

namespace kivrel::emulator::saves {

// The core's change counter of battery saves 0 to n-1, 0 where it has none.
std::vector<std::optional<uint64_t>> generations(const emu_core::Core& core, size_t n);

class Saves final : public Storage {
public:
    using Now = std::function<Instant()>;

    // `paths`: battery save file of each index; `own`: save files the game keeps itself.
    // Reads the core's counters and battery saves as the starting record. The OS error when
    // the writer thread cannot start.
    static emu_core::Result<std::unique_ptr<Saves>, std::error_code> start(persist::StateFiles states,
                                                                           std::vector<std::filesystem::path> paths,
                                                                           OwnSaves own, const emu_core::Core& core,
                                                                           Now now = {});
    // For a loaded game: its state files, each base's ".sav" and its own saves.
    static emu_core::Result<std::unique_ptr<Saves>, std::error_code> start(const Loaded& loaded, Now now = {});

    emu_core::Result<void, Error> save_state(emu_core::Core& core, uint8_t slot) override;
    emu_core::Result<void, Error> load_state(emu_core::Core& core, uint8_t slot) override;
    emu_core::Result<void, Error> save_checkpoint(emu_core::Core& core, uint8_t slot) override;
    emu_core::Result<Resume, Error> load_checkpoint(emu_core::Core& core, uint8_t slot) override;
    void flush(emu_core::Core& core) override;
    bool writing() const override { return outstanding_ > 0; }
    void take_written() override;
    void write_all(emu_core::Core& core) override { (void)write_everything(core); }
    Messages take_messages() override;

    // Flushes and waits for the writer; whether every battery save is on disk as the core
    // now holds it.
    bool write_everything(emu_core::Core& core);
    // Every save file of the session: the battery saves by index, then the game's own.
    std::vector<std::filesystem::path> saves() const;
    // The battery saves' bytes of indices 0 to n-1 (empty where there is none).
    static std::vector<std::vector<uint8_t>> backups(size_t n, const emu_core::Core& core);
    const persist::StateFiles& states() const { return states_; }

private:
    Saves() = default;

    // Why a state file cannot be loaded into the running game.
    struct Unfit {
        enum class Kind : uint8_t { Unread, NotAState, Another, Refused };
        Kind kind;
        std::string why;  // the read error, the container's or the core's complaint
        // What follows the file's name when it is set aside: "could not be read (…)", "is not a state" ...
        std::string told() const;
        Error error(const std::filesystem::path& file) const;
    };
    // The state at the path read whole and checked against the core; a view into `bytes`.
    emu_core::Result<emu_state::View, Unfit> read_state(const emu_core::Core& core, const std::filesystem::path& p,
                                                        std::vector<uint8_t>& bytes) const;
    // What must happen to the file at a state's path before a state is written there: none when
    // nothing is there or it holds a state this session loads; what to tell when it is a file that
    // must be set aside first. Anything but a regular file is an error: it is neither set aside nor
    // written over.
    emu_core::Result<std::optional<std::string>, Error> in_the_way(const emu_core::Core& core,
                                                                   const std::filesystem::path& p);
    // A regular file as stat() sees it; two marks alike are the same file, unchanged.
    struct Mark {
        uint64_t device = 0, inode = 0, size = 0;
        int64_t modified_s = 0, modified_ns = 0, changed_s = 0, changed_ns = 0;
        bool operator==(const Mark&) const = default;
    };
    static std::optional<Mark> mark_of(const std::filesystem::path& p);
    // Keeps what is known of the file now at the path: it loads (no text), or why it is in the way.
    void remember(const std::filesystem::path& p, std::optional<std::string> in_the_way);

    persist::StateFiles states_;
    std::vector<std::optional<uint64_t>> seen_;
    std::vector<std::optional<uint64_t>> sent_;
    std::vector<std::optional<std::vector<uint8_t>>> last_bytes_;
    std::vector<std::filesystem::path> paths_;
    std::vector<bool> copied_;
    std::vector<std::optional<uint64_t>> before_load_;
    std::vector<std::string> warnings_;
    std::vector<std::optional<std::string>> last_errors_;
    // The state files this session wrote or tried to load, as they were then.
    std::map<std::filesystem::path, std::pair<Mark, std::optional<std::string>>> known_;
    OwnSaves own_;
    std::optional<Instant> last_load_;
    uint64_t epoch_ = 0;
    uint64_t outstanding_ = 0;
    Now now_;
    save_writer::SaveWriter writer_;  // last: stopped (after writing what is queued) first
};

// A picture as PNG bytes.
std::vector<uint8_t> encode_png(const emu_core::video::Frame& frame);

}  // namespace kivrel::emulator::saves
