#pragma once
// The session's "battery saves" thread: writes each battery save atomically, keeps a copy of
// a save as it was before a state load replaced it (at most one new copy per load epoch), and
// answers every write with a Written record.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <system_error>
#include <variant>
#include <vector>

#include "emu_core/channel.hpp"
#include "emu_core/result.hpp"
#include "emu_core/system.hpp"
#include "emu_os/error.hpp"
#include "worker/worker.hpp"

namespace kivrel::save_writer {

struct BeforeLoad {
    uint64_t epoch = 0;
    emu_core::System system = emu_core::System::Gb;
};

struct Save {
    std::filesystem::path path;
    std::vector<uint8_t> bytes;
    std::optional<BeforeLoad> before_load;
    uint32_t index = 0;
    uint64_t generation = 0;
};

// A barrier: answered once every job sent before it is written and answered.
struct Sync {
    emu_core::Sender<bool> reply;
};

using Job = std::variant<Save, Sync>;

struct Written {
    std::optional<uint64_t> copied_epoch;  // a before-load copy exists for this epoch
    std::filesystem::path path;
    std::optional<std::filesystem::path> copy;  // a new copy placed as the newest
    uint32_t index = 0;
    uint64_t generation = 0;
    std::optional<emu_os::IoError> error;
};

// Two battery saves hold the same game data: for the Game Boy a trailing clock block of 48
// or 44 bytes is left out of the comparison.
bool same_save(std::span<const uint8_t> a, std::span<const uint8_t> b, emu_core::System system);

class SaveWriter {
public:
    static emu_core::Result<SaveWriter, std::error_code> start();

    void send(Job job) { worker_.send(std::move(job)); }
    // Every answer waiting, without blocking.
    std::vector<Written> take();

private:
    // Declared first so that it outlives the worker, which is stopped (and drained) first.
    std::optional<emu_core::Receiver<Written>> results_;
    worker::Worker<Job> worker_;
};

}  // namespace kivrel::save_writer
