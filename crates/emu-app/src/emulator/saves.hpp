#pragma once
// A running session's battery saves and state slots. Battery saves are noticed by the
// core's change counters and handed to the "battery saves" thread, which writes them;
// state slots are written here, on the emulation thread, atomically. Slot 0 is the resume
// point, written with a picture of the screen and a record of the battery saves it was made
// with, so that picking it up later can tell whether the game's own saves changed since.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "emu_core/core.hpp"
#include "emu_core/result.hpp"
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

    persist::StateFiles states_;
    std::vector<std::optional<uint64_t>> seen_;
    std::vector<std::optional<uint64_t>> sent_;
    std::vector<std::optional<std::vector<uint8_t>>> last_bytes_;
    std::vector<std::filesystem::path> paths_;
    std::vector<bool> copied_;
    std::vector<std::optional<uint64_t>> before_load_;
    std::vector<std::string> notices_;
    std::vector<std::string> warnings_;
    std::vector<std::optional<std::string>> last_errors_;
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
