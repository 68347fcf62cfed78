#pragma once
// The one owner of the library file's writes. The library window hands it what changed and asks for
// writes; it keeps its own copy of the games, writes one save at a time away from the window's
// thread, merges the games another running copy added, and at the quit finishes what is left.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library/file.hpp"
#include "library/library.hpp"

namespace kivrel::library {

class Saver {
public:
    // Told once what a change was waiting for is on the disk: the write's problems (none when it
    // went well). Run on the thread that collects the write.
    using Waiter = std::function<void(std::vector<std::string> problems)>;

    // Games another copy added, found in the file by a write. They are written after the copy's
    // own games until the library takes them in (take_in with their token) or decides not to.
    struct Taken {
        std::vector<Game> games;
        uint64_t token = 0;
    };

    // What one write did.
    struct Written {
        SaveReport report;
        std::optional<Taken> taken;   // games this write took over, for the library to take in
        std::vector<Waiter> waiters;  // those whose changes are now written (or failed to be)
    };

    // How long a write waits for another copy's write of the same file before it goes on without.
    static constexpr std::chrono::milliseconds LOCK_WAIT{3000};

    // Over a library read already: its games, as the file held them, and the file's version then.
    Saver(std::filesystem::path file, const Library& library, std::optional<FileStamp> stamp);
    // Over a file still being read: nothing is written before start_from.
    explicit Saver(std::filesystem::path file);
    Saver(const Saver&) = delete;
    Saver& operator=(const Saver&) = delete;

    // The games the file held when it was read whole, and its version then (any thread).
    void start_from(std::vector<Game> games, std::optional<FileStamp> stamp);
    // The library at this version holds what the file held when read: the copy follows it from here.
    void follows(uint64_t version);

    // Hands over what changed in the library since the last hand; answers whether anything did.
    // Never waits for a write under way.
    bool hand(const Library& library);
    // Hands over the library having taken in games of `token` and before (appended at its end;
    // `all`: every one of them, in the order given, so that the file stays as written).
    void take_in(const Library& library, uint64_t token, bool all);
    // Whether a write was begun and not collected yet (ended).
    bool running() const;
    // Adds a waiter for what was handed so far; false when everything is written already and no
    // write runs (nothing to wait for: the caller tells at once).
    bool wait(Waiter waiter);
    // Whether a write should be started now: something handed is unwritten and none runs. A true
    // answer counts as started; write() then runs it.
    bool begin();
    // The write begun is collected: answers begin() for the next one.
    bool ended();
    // Brings the copy up to date with what was handed and writes it (waiting for a write under
    // way); nothing is written when nothing changed.
    Written write();
    // At the quit: hands the library's last changes, waits for the write under way, writes what
    // is left, and checks that the file still holds every game this copy added in the run.
    Written finish(const Library& library);

    // The state the writes go on from (tests).
    SaveState state();

private:
    struct Handed {
        Delta delta;
        std::optional<uint64_t> took;  // the take-in of these tokens
        bool content = true;           // a change the file does not hold yet
    };
    Written write_locked(bool check_added);
    SaveReport save(Taken& fresh);
    void catch_up(std::vector<Handed> handed);
    // Whether the file, written since by another copy, lacks a game this copy added in the run.
    bool lost_added() const;

    // What was handed and not taken by a write, and what waits for it.
    mutable std::mutex pending_mutex_;
    std::vector<Handed> pending_;
    std::optional<uint64_t> handed_;  // the library's version last handed (none: send it whole)
    uint64_t handed_count_ = 0;       // changes handed, counted
    uint64_t written_count_ = 0;      // of those, taken by a write
    std::vector<std::pair<uint64_t, Waiter>> waiting_;
    bool running_ = false;

    // The copy and the file: held while a write runs.
    std::mutex mutex_;
    bool started_ = false;     // the copy holds the file's games
    std::vector<Game> games_;  // the library as handed
    // Another copy's games not taken in yet, written after games_, with the token of each.
    std::vector<Game> taken_games_;
    std::vector<uint64_t> taken_tokens_;
    uint64_t next_token_ = 0;
    bool dirty_ = false;       // the copy holds changes the file does not
    PathSet added_;            // games that came into the copy in this run, not from the file
    SaveState state_;
};

}  // namespace kivrel::library
