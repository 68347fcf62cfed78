#pragma once
// Typed actions, their registry, key bindings and the key map.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "uifw/error.hpp"
#include "uifw/input.hpp"

namespace uifw {

class Action {
public:
    virtual ~Action() = default;
    virtual std::string_view name() const = 0;
    virtual std::unique_ptr<Action> boxed_clone() const = 0;
    virtual bool partial_eq(const Action& other) const = 0;
    virtual std::type_index type_id() const = 0;
};

// CRTP base: Derived needs `static constexpr const char* action_name` and operator==.
template <class Derived>
class ActionBase : public Action {
public:
    std::string_view name() const override { return Derived::action_name; }
    std::unique_ptr<Action> boxed_clone() const override {
        return std::make_unique<Derived>(static_cast<const Derived&>(*this));
    }
    bool partial_eq(const Action& o) const override {
        auto* d = dynamic_cast<const Derived*>(&o);
        return d && *d == static_cast<const Derived&>(*this);
    }
    std::type_index type_id() const override { return typeid(Derived); }
};

struct ActionInfo {
    std::string name;
    std::type_index type;
    std::function<Result<std::unique_ptr<Action>>(const nlohmann::json&)> build;
    std::vector<std::string> aliases;
    std::optional<std::string> deprecation;
    std::string docs;
};

class ActionRegistry {
public:
    static bool register_action(ActionInfo info);
    // Fails with "no action named {}" or the type's own error.
    static Result<std::unique_ptr<Action>> build(const std::string& name, const nlohmann::json& payload);
    static Result<std::unique_ptr<Action>> build(const std::string& name);
    static std::vector<std::string> names();
    static const ActionInfo* find(const std::string& name);
};

// A binding of one keystroke to an action, optionally only inside a key context.
struct KeyBinding {
    Keystroke keystroke;
    std::shared_ptr<const Action> action;
    std::optional<std::string> context;

    static Result<KeyBinding> create(const std::string& stroke, const Action& action,
                                     std::optional<std::string> context = std::nullopt, OsKind os = OsKind::Linux);
};

class Keymap {
public:
    void add(KeyBinding b) { bindings_.push_back(std::move(b)); }
    void clear() { bindings_.clear(); }
    const std::vector<KeyBinding>& bindings() const { return bindings_; }
    // Bindings matching the stroke along a dispatch path of context sets (root first), best first:
    // deeper context first (context-free last), secondary over literal ctrl, later registration first.
    std::vector<const KeyBinding*> candidates(const Keystroke& stroke,
                                              const std::vector<std::vector<std::string>>& path) const;
    // The best binding for an action (payload compared), preferring ones valid on `path`.
    const KeyBinding* binding_for(const Action& action, const std::vector<std::vector<std::string>>* path = nullptr) const;

private:
    std::vector<KeyBinding> bindings_;
};

}  // namespace uifw

// A unit action type `ns::Name` buildable from any JSON payload. Use at global scope.
#define UIFW_UNIT_ACTION(ns, Name, ...)                                                                 \
    namespace ns {                                                                                      \
    struct Name : ::uifw::ActionBase<Name> {                                                            \
        static constexpr const char* action_name = #ns "::" #Name;                                      \
        bool operator==(const Name&) const { return true; }                                             \
    };                                                                                                  \
    inline const bool Name##_action_registered = ::uifw::ActionRegistry::register_action(::uifw::ActionInfo{ \
        #ns "::" #Name, typeid(Name),                                                                   \
        [](const ::nlohmann::json&) -> ::uifw::Result<std::unique_ptr<::uifw::Action>> {                \
            return std::unique_ptr<::uifw::Action>(std::make_unique<Name>());                           \
        },                                                                                              \
        {}, std::nullopt, "" __VA_ARGS__});                                                             \
    }
