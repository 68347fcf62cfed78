/*
 * Registers every action with the uifw ActionRegistry while static objects are initialised, and
 * lists the action names. Unit actions, enumerated by the KIVREL_UNIT_ACTIONS macro, get a builder
 * that default-constructs them and ignores the JSON. The five payload actions get docs and a
 * builder that always fails. register_all runs once through the `registered` constant.
 * action_names builds its sorted list on first call and returns the same vector after that.
 */
#include "actions/actions.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace kivrel::actions {
namespace {

using Built = uifw::Result<std::unique_ptr<uifw::Action>>;

template <class A>
bool register_unit() {
    return uifw::ActionRegistry::register_action(uifw::ActionInfo{
        A::action_name, typeid(A),
        [](const nlohmann::json&) -> Built { return std::unique_ptr<uifw::Action>(std::make_unique<A>()); },
        {}, std::nullopt, ""});
}

template <class A>
bool register_payload(std::string docs) {
    return uifw::ActionRegistry::register_action(uifw::ActionInfo{
        A::action_name, typeid(A),
        [](const nlohmann::json&) -> Built {
            // The JSON is ignored, so asking for a payload action by JSON always fails, with a
            // message that names the action.
            return uifw::fail(std::string(A::action_name) + " cannot be built from JSON");
        },
        {}, std::nullopt, std::move(docs)});
}

bool register_all() {
#define KIVREL_REGISTER_UNIT_ACTION(Name) register_unit<Name>();
    KIVREL_UNIT_ACTIONS(KIVREL_REGISTER_UNIT_ACTION)
#undef KIVREL_REGISTER_UNIT_ACTION
    register_payload<Arrange>("Lays the screens out in this arrangement.");
    register_payload<SetPicture>("Shows the screens as this picture.");
    register_payload<SetFastForward>("Runs fast-forward at this speed from now on.");
    register_payload<SetResolution3d>("Draws DS and 3DS 3D at this resolution.");
    register_payload<SetDmgColors>(
        "Shows games made for the original Game Boy in these colours, from the\nnext one opened.");
    return true;
}

// Initialising this namespace-scope constant is what runs every registration; actions_registered
// only reports its value.
const bool registered = register_all();

}  // namespace

bool actions_registered() { return registered; }

const std::vector<std::string>& action_names() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> v;
#define KIVREL_NAME_UNIT_ACTION(Name) v.push_back(Name::action_name);
        KIVREL_UNIT_ACTIONS(KIVREL_NAME_UNIT_ACTION)
#undef KIVREL_NAME_UNIT_ACTION
        for (const char* n : {Arrange::action_name, SetPicture::action_name, SetFastForward::action_name,
                              SetResolution3d::action_name, SetDmgColors::action_name})
            v.push_back(n);
        // Unit and payload names are sorted together, so callers see one alphabetical list, not
        // the registration order.
        std::sort(v.begin(), v.end());
        return v;
    }();
    return names;
}

}  // namespace kivrel::actions
