#pragma once
// The preferences window: rows of exclusive choices built from a copy of the main window's
// settings, the OpenRouter connection entry and the look rows. Every pick is applied to the
// main window at once and saved there.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "openrouter/openrouter.hpp"
#include "settings/settings.hpp"
#include "uifw/app.hpp"
#include "uifw/element.hpp"
#include "uifw/input.hpp"

namespace kivrel::view {
class EmulatorView;
}

namespace kivrel::settings_window {

using kivrel::settings::Settings;
using ConnectionButton = kivrel::openrouter::Button;

// One row of mutually exclusive choices.
struct Row {
    bool has_current = false;
    size_t current = 0;
    std::vector<std::string> labels;
    const char* name = "";
    // Writes the value of choice `index` into the record; an index past the end does nothing.
    std::function<void(Settings&, size_t)> setter;
    const char* heading = nullptr;

    // current: the first choice whose value equals `present`.
    template <class T, class Store>
    static Row make(const char* name, std::vector<std::pair<std::string, T>> choices, const T& present, Store store) {
        Row row;
        row.name = name;
        std::vector<T> values;
        for (size_t i = 0; i < choices.size(); ++i) {
            if (!row.has_current && choices[i].second == present) {
                row.has_current = true;
                row.current = i;
            }
            row.labels.push_back(std::move(choices[i].first));
            values.push_back(std::move(choices[i].second));
        }
        row.setter = [values = std::move(values), store](Settings& s, size_t index) {
            if (index < values.size()) store(s, values[index]);
        };
        return row;
    }
};

struct EntryButton {
    const char* label = "";
    bool primary = false;
    ConnectionButton kind = ConnectionButton::ConnectOpenRouter;
};

struct ButtonsEntry {
    std::vector<EntryButton> buttons;
    std::string status;
    const char* name = "";
    const char* heading = nullptr;
    bool warning = false;
};

using Entry = std::variant<Row, ButtonsEntry>;

const char* entry_name(const Entry& entry);
const char* entry_heading(const Entry& entry);
// The labels of the entry's choices or buttons.
std::vector<std::string> entry_labels(const Entry& entry);

// The ten setting rows, in display order.
std::vector<Row> rows(const Settings& settings);
// Accent and App Icon.
std::vector<Row> look_rows(kivrel::theme::Accent accent, kivrel::settings::AppIcon icon);
// The OpenRouter entry for a connection status.
ButtonsEntry openrouter_entry(const kivrel::openrouter::Status& status);
// rows, the OpenRouter entry, then the look rows.
std::vector<Entry> entries(const Settings& settings, const kivrel::openrouter::Status& status);
// The settings as the window shows them: the arrangement is side by side while the override is set.
Settings as_shown(Settings settings, bool side_by_side_override);

// What a key press in the window does.
struct KeyOutcome {
    enum class Kind : uint8_t { Nothing, Close, Press, Move, Pick };
    Kind kind = Kind::Nothing;
    size_t index = 0;   // Move: the new focus; Pick: the entry
    size_t choice = 0;  // Pick
    ConnectionButton button = ConnectionButton::ConnectOpenRouter;  // Press
};
KeyOutcome key_outcome(const std::vector<Entry>& entries, size_t focused, const uifw::Keystroke& key);

// Column widths: names L, tracks T, side padding P.
struct Columns {
    float name = 0, track = 0, padding = 24;
};
Columns measure(const std::vector<Entry>& entries, const std::function<float(std::string_view)>& text_width,
                float content_width);

inline constexpr float WINDOW_WIDTH = 720;
// The opening height against the primary display's height, when known.
float window_height(std::optional<float> display_height);

class SettingsWindow {
public:
    using Cx = uifw::Context<SettingsWindow>;

    // Opens the window for the main window and stores its handle there; reports a failure
    // as the main window's notice.
    static void open(uifw::WeakEntity<kivrel::view::EmulatorView> main, uifw::App& app);

    std::vector<Entry> entries(uifw::App& app) const;
    void pick(size_t entry, size_t choice, uifw::Window& window, Cx& cx);
    void press(ConnectionButton button, uifw::Window& window, Cx& cx);
    void key_down(const uifw::KeyDownEvent& event, uifw::Window& window, Cx& cx);
    uifw::AnyElement render(uifw::Window& window, Cx& cx);

    Settings settings;
    uifw::FocusHandle focus;
    uifw::WeakEntity<kivrel::view::EmulatorView> main;
    std::optional<uifw::Entity<kivrel::openrouter::OpenRouter>> openrouter;
    std::vector<uifw::Subscription> subscriptions;
    uifw::ScrollHandle scroll;
    size_t focused = 0;
    uint64_t window_id = 0;
};

// The width of one line of text at 14 px in the window's text style.
float text_width(std::string_view text, uifw::Window& window);
// A section heading standing over the track column.
uifw::AnyElement section(const char* text, float label_width);

}  // namespace kivrel::settings_window
