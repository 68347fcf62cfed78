#pragma once
// The game slot: no game, a game loading, a session running (possibly with the next game
// loading), or a session whose game has ended (its last picture still shown).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace kivrel::game {

// One load under way; dropping it drops the task, which discards the load's result.
template <class L>
struct Load {
    std::vector<std::filesystem::path> paths;  // absolute
    std::optional<std::vector<std::filesystem::path>> previous;  // the game stopped for this load
    L task;
};

template <class S, class L>
class Slot {
public:
    enum class State : uint8_t { None, Loading, Running, Ended };

    State state() const { return state_; }
    // The session of Running and Ended; null otherwise.
    S* session() { return session_.get(); }
    const S* session() const { return session_.get(); }
    bool has_session() const { return session_ != nullptr; }
    bool ended() const { return state_ == State::Ended; }
    // The load of Loading, or the next load of Running and Ended.
    Load<L>* load() { return load_ ? &*load_ : nullptr; }
    const Load<L>* load() const { return load_ ? &*load_ : nullptr; }

    // Puts a load in the slot; an older load is dropped (cancelled).
    void set_load(Load<L> load) {
        load_.emplace(std::move(load));
        if (!session_) state_ = State::Loading;
    }
    // Takes the load out: Loading becomes None; Running and Ended lose their next load.
    std::optional<Load<L>> take_load() {
        std::optional<Load<L>> out = std::move(load_);
        load_.reset();
        if (!session_) state_ = State::None;
        return out;
    }
    // Puts a session in the slot, keeping a waiting load; the slot must hold none.
    void run(std::unique_ptr<S> session) {
        session_ = std::move(session);
        state_ = session_ ? State::Running : (load_ ? State::Loading : State::None);
    }
    // Running becomes Ended; other states stay.
    void mark_ended() {
        if (state_ == State::Running) state_ = State::Ended;
    }
    // Takes the session out: Loading with the next load when there was one, else None.
    std::unique_ptr<S> end() {
        if (!session_) return nullptr;
        std::unique_ptr<S> out = std::move(session_);
        state_ = load_ ? State::Loading : State::None;
        return out;
    }

private:
    State state_ = State::None;
    std::unique_ptr<S> session_;
    std::optional<Load<L>> load_;
};

}  // namespace kivrel::game
