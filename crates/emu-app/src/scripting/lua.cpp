/*
 * Adapts an emu_script::Script to the session's Script interface. start, run_frame, after_frame
 * and finished pass straight through to the wrapped script, and take_output converts what the
 * script collected into the session's Output types. lua_scripts returns the factory that creates
 * the emu_script script from a name and source and wraps it, passing the host's error text through
 * unchanged.
 */
#include "scripting/lua.hpp"

#include "emu_script/script.hpp"

namespace kivrel::scripting {

namespace {

class LuaScript final : public Script {
public:
    explicit LuaScript(std::unique_ptr<emu_script::Script> script) : script_(std::move(script)) {}

    std::optional<std::string> start(emu_core::Core& core) override { return script_->start(core); }

    Run run_frame(emu_core::Core& core, std::span<const emu_core::PlayerInput> inputs, emu_core::core::Samples& sound,
                  const emu_core::debug::Stops& stops) override {
        auto run = script_->run_frame(core, inputs, sound, stops);
        // Only the run result and the failure text are carried over; failure becomes the session's
        // error field.
        return {run.result, std::move(run.failure)};
    }

    std::optional<std::string> after_frame(emu_core::Core& core,
                                           std::span<const emu_core::PlayerInput> inputs) override {
        return script_->after_frame(core, inputs);
    }

    Output take_output() override {
        auto taken = script_->take_output();
        Output out;
        out.log = std::move(taken.lines);
        out.drawings.reserve(taken.draws.size());
        // Each draw is moved into a std::any, so the session must any_cast it back to the host's
        // draw type.
        for (auto& d : taken.draws) out.drawings.emplace_back(std::move(d));
        out.joypads.reserve(taken.joypads.size());
        for (const auto& j : taken.joypads) out.joypads.push_back({j.down, j.up});
        out.states.reserve(taken.requests.size());
        // Kinds are mapped by name: Save stays Save and any other kind becomes Load; the slot is
        // copied as is.
        for (const auto& r : taken.requests)
            out.states.push_back({r.kind == emu_script::StateRequest::Kind::Save ? StateRequest::Kind::Save
                                                                                 : StateRequest::Kind::Load,
                                  r.slot});
        out.pause = taken.pause;
        return out;
    }

    bool finished() const override { return script_->finished(); }

private:
    std::unique_ptr<emu_script::Script> script_;
};

}  // namespace

Factory lua_scripts() {
    return [](const std::string& name,
              const std::string& source) -> emu_core::Result<std::unique_ptr<Script>, std::string> {
        auto made = emu_script::Script::create(name, source);
        if (!made) return emu_core::err(std::move(made.error()));
        return std::unique_ptr<Script>(std::make_unique<LuaScript>(std::move(made.value())));
    };
}

}  // namespace kivrel::scripting
