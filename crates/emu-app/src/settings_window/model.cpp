/*
 * Builds the settings window's model from a Settings record: each row pairs choice labels with a
 * setter that writes the chosen value back into a Settings, and entries joins the ten setting
 * rows, the OpenRouter button entry and the two look rows into one list. key_outcome turns a
 * keystroke and the focused index into an action without touching any state, leaving the window to
 * carry it out. measure sizes the name and track columns from that same list. The window rebuilds
 * the list on each render and key press, so the index order made here is what focus, picks and
 * outcomes refer to.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "settings_window/settings_window.hpp"

namespace kivrel::settings_window {

namespace layout = kivrel::layout;
namespace picture = kivrel::picture;
using kivrel::settings::AppIcon;
using kivrel::settings::PictureStyle;
using kivrel::settings::Thinking;
using kivrel::theme::Accent;

namespace {

// A row whose present value is always one of its choices, by index.
template <class E>
Row indexed(const char* name, std::vector<std::string> labels, E present, void (*store)(Settings&, E)) {
    // current is the enum's underlying value, so the labels must be listed in the enum's order,
    // starting at zero.
    Row row;
    row.name = name;
    row.labels = std::move(labels);
    row.has_current = true;
    row.current = static_cast<size_t>(present);
    const size_t count = row.labels.size();
    // The setter keeps only the count, so an index at or past the last label writes nothing into
    // the record.
    row.setter = [store, count](Settings& s, size_t index) {
        if (index < count) store(s, static_cast<E>(index));
    };
    return row;
}

Row with_heading(Row row, const char* heading) {
    row.heading = heading;
    return row;
}

}  // namespace

// Both alternatives have name and heading fields, so one generic lambda serves either.
const char* entry_name(const Entry& entry) {
    return std::visit([](const auto& e) { return e.name; }, entry);
}

// nullptr for an entry that does not open a section.
const char* entry_heading(const Entry& entry) {
    return std::visit([](const auto& e) { return e.heading; }, entry);
}

// A button entry yields its button labels in order, so measure sizes both kinds of track by the
// same rule.
std::vector<std::string> entry_labels(const Entry& entry) {
    if (const Row* row = std::get_if<Row>(&entry)) return row->labels;
    std::vector<std::string> labels;
    for (const EntryButton& b : std::get<ButtonsEntry>(entry).buttons) labels.emplace_back(b.label);
    return labels;
}

// Each heading is attached to the first row of its section: Screens, Video, Window and Guide.
std::vector<Row> rows(const Settings& s) {
    std::vector<Row> out;
    out.push_back(with_heading(
        indexed<layout::Arrangement>("Arrangement", {"Stacked", "Side by Side", "One Screen", "Hybrid"},
                                     s.layout.arrangement,
                                     [](Settings& t, layout::Arrangement v) { t.layout.arrangement = v; }),
        "Screens"));
    // Row::make matches by value, so a false swapped marks Top First as current.
    out.push_back(Row::make<bool>("Order", {{"Top First", false}, {"Swapped", true}}, s.layout.swapped,
                                  [](Settings& t, bool v) { t.layout.swapped = v; }));
    std::vector<std::string> degrees;
    // Labels read 0°, 90°, 180° and 270°, in Rotation's index order.
    for (int d : {0, 90, 180, 270}) degrees.push_back(fmt::format("{}\u00b0", d));
    out.push_back(indexed<layout::Rotation>("Rotation", std::move(degrees), s.layout.rotation,
                                            [](Settings& t, layout::Rotation v) { t.layout.rotation = v; }));
    // Gap choices are 0, 16, 48 and 90; a stored gap equal to none of them leaves the row with no
    // current choice.
    std::vector<std::pair<std::string, float>> gaps{{"None", 0.0f}};
    for (float g : {16.0f, 48.0f}) gaps.emplace_back(fmt::format("{} px", g), g);
    gaps.emplace_back("Hinge", 90.0f);
    out.push_back(Row::make<float>("Gap", std::move(gaps), s.layout.gap,
                                   [](Settings& t, float v) { t.layout.gap = v; }));
    out.push_back(with_heading(
        indexed<PictureStyle>("Picture",
                              {"Auto", "Sharp Pixels", "Smooth", "Rounded Pixels", "LCD Grid", "Scanlines"},
                              s.picture, [](Settings& t, PictureStyle v) { t.picture = v; }),
        "Video"));
    Row backdrop = Row::make<bool>("Backdrop", {{"Ambient", true}, {"Solid", false}}, s.backdrop,
                                   [](Settings& t, bool v) { t.backdrop = v; });
    out.push_back(std::move(backdrop));
    std::vector<std::pair<std::string, picture::Resolution3d>> factors;
    for (picture::Resolution3d r : {picture::Resolution3d::match_display(), picture::Resolution3d::fixed(1),
                                    picture::Resolution3d::fixed(2), picture::Resolution3d::fixed(3),
                                    picture::Resolution3d::fixed(4), picture::Resolution3d::fixed(6),
                                    picture::Resolution3d::fixed(8)}) {
        // Match Display comes first; factor 1 reads Native (1×), and any other factor n reads n×,
        // for example 3×.
        std::string label = !r.is_fixed() ? "Match Display"
                            : r.factor == 1 ? "Native (1\u00d7)"
                                            : fmt::format("{}\u00d7", r.factor);
        factors.emplace_back(std::move(label), r);
    }
    out.push_back(Row::make<picture::Resolution3d>("3D Resolution", std::move(factors), s.resolution_3d,
                                                   [](Settings& t, picture::Resolution3d v) { t.resolution_3d = v; }));
    out.push_back(with_heading(Row::make<bool>("Window Controls", {{"Shown", true}, {"Hidden", false}}, s.controls,
                                               [](Settings& t, bool v) { t.controls = v; }),
                               "Window"));
    out.push_back(with_heading(indexed<Thinking>("Thinking", {"Off", "Low", "Medium", "High"}, s.thinking,
                                                 [](Settings& t, Thinking v) { t.thinking = v; }),
                               "Guide"));
    out.push_back(Row::make<bool>("Look Things Up", {{"On", true}, {"Off", false}}, s.lookups,
                                  [](Settings& t, bool v) { t.lookups = v; }));
    return out;
}

// Accent and App Icon, kept apart from rows so entries can place them after the OpenRouter entry.
std::vector<Row> look_rows(Accent accent, AppIcon icon) {
    std::vector<Row> out;
    Row a = indexed<Accent>("Accent", {"Blue", "Teal", "Green", "Gold", "Violet"}, accent,
                            [](Settings& t, Accent v) { t.accent = v; });
    // An accent at index 5 or above has no label, so no choice is marked; current goes back to 0
    // to stay within range.
    a.has_current = static_cast<size_t>(accent) < 5;
    if (!a.has_current) a.current = 0;
    out.push_back(std::move(a));
    out.push_back(Row::make<AppIcon>("App Icon",
                                     {{"Classic", AppIcon::Classic},
                                      {"Night", AppIcon::Night},
                                      {"Ink", AppIcon::Ink},
                                      {"Chalk", AppIcon::Chalk},
                                      {"Blueprint", AppIcon::Blueprint},
                                      {"Ember", AppIcon::Ember},
                                      {"Founder", AppIcon::Founder}},
                                     icon, [](Settings& t, AppIcon v) { t.app_icon = v; }));
    return out;
}

ButtonsEntry openrouter_entry(const kivrel::openrouter::Status& status) {
    using kivrel::openrouter::KeyCheck;
    using Kind = kivrel::openrouter::Status::Kind;
    // The status text and the list of buttons both come from describe for the Settings place.
    auto shown = kivrel::openrouter::describe(status, kivrel::openrouter::Place::Settings);
    ButtonsEntry entry;
    entry.name = "OpenRouter";
    entry.status = std::move(shown.text);
    for (ConnectionButton b : shown.buttons)
        entry.buttons.push_back(
            {kivrel::openrouter::label(b), b == ConnectionButton::ConnectOpenRouter || b == ConnectionButton::TryAgain, b});
    // Set when the connection failed or a connected key was rejected; render then colors the
    // caption as a warning.
    entry.warning = status.kind == Kind::Failed ||
                    (status.kind == Kind::Connected && status.check.kind == KeyCheck::Kind::Rejected);
    return entry;
}

// Indices 0 to 9 are the setting rows, 10 is OpenRouter, 11 is Accent and 12 is App Icon.
std::vector<Entry> entries(const Settings& settings, const kivrel::openrouter::Status& status) {
    std::vector<Entry> out;
    for (Row& r : rows(settings)) out.emplace_back(std::move(r));
    out.emplace_back(openrouter_entry(status));
    for (Row& r : look_rows(settings.accent, settings.app_icon)) out.emplace_back(std::move(r));
    return out;
}

Settings as_shown(Settings settings, bool side_by_side_override) {
    // The record arrives by value, so only the copy shows Horizontal and the caller's settings
    // keep their arrangement.
    if (side_by_side_override) settings.layout.arrangement = layout::Arrangement::Horizontal;
    return settings;
}

KeyOutcome key_outcome(const std::vector<Entry>& list, size_t focused, const uifw::Keystroke& key) {
    using K = KeyOutcome::Kind;
    // Escape closes the window even when modifiers are held.
    if (key.key == "escape") return {K::Close};
    const auto& m = key.modifiers;
    // A control, alt or platform key yields Nothing, which lets key_down leave the key to other
    // handlers.
    if (m.control || m.alt || m.platform) return {};
    if (list.empty()) return {};
    // A focus beyond the end is clamped; for example, 20 with 13 entries becomes 12.
    focused = std::min(focused, list.size() - 1);
    const std::string& k = key.key;
    // Enter or space presses only the first button; on a row these keys match nothing below and
    // yield Nothing.
    if (const auto* buttons = std::get_if<ButtonsEntry>(&list[focused]); buttons && (k == "enter" || k == "space")) {
        if (buttons->buttons.empty()) return {};
        KeyOutcome out{K::Press};
        out.button = buttons->buttons.front().kind;
        return out;
    }
    if (k == "down" || k == "s") {
        // Focus stops at either end and never wraps around.
        if (focused + 1 >= list.size()) return {};
        return {K::Move, focused + 1};
    }
    if (k == "up" || k == "w") {
        if (focused == 0) return {};
        return {K::Move, focused - 1};
    }
    const Row* row = std::get_if<Row>(&list[focused]);
    // Left and right act only on rows that have labels.
    if (!row || row->labels.empty()) return {};
    const size_t n = row->labels.size();
    if (k == "left" || k == "a") {
        // With no current choice, left picks the last label and right the first; a gap stored as
        // 70 goes left to Hinge.
        if (!row->has_current) return {K::Pick, focused, n - 1};
        // Left on the first choice, like right on the last, does nothing rather than wrap.
        if (row->current == 0) return {};
        return {K::Pick, focused, row->current - 1};
    }
    if (k == "right" || k == "d") {
        if (!row->has_current) return {K::Pick, focused, 0};
        if (row->current + 1 >= n) return {};
        return {K::Pick, focused, row->current + 1};
    }
    return {};
}

Columns measure(const std::vector<Entry>& list, const std::function<float(std::string_view)>& text_width,
                float content_width) {
    Columns c;
    float widest = 0;
    for (const Entry& e : list) {
        widest = std::max(widest, text_width(entry_name(e)));
        const auto labels = entry_labels(e);
        // An entry with no labels keeps only the padding and border, 4.
        float track = 4;
        if (!labels.empty()) {
            // Two per slot plus two is the track's 2 px padding on each side, the 2 px gaps
            // between segments and its 1 px border; each segment adds its text and its 12 px side
            // padding, so four labels 50 wide make 12 + 4 × 74 = 308.
            track = 2.0f * static_cast<float>(labels.size() + 1) + 2.0f;
            for (const auto& l : labels) track += std::ceil(text_width(l) + 24.0f);
        }
        c.track = std::max(c.track, track);
    }
    c.name = std::ceil(widest);
    // The 12 is the gap between the name and the track; for a content width of 720, a name of 120
    // and a track of 308, the padding is (720 − 120 − 12 − 308) / 2 = 140, and never less than 24.
    c.padding = std::max(24.0f, (content_width - c.name - 12.0f - c.track) / 2.0f);
    return c;
}

float window_height(std::optional<float> display_height) {
    // 886 by default; a display 900 high gives min(886, 780) = 780, and one 400 high gives
    // max(320, 280) = 320.
    float height = 800.0f + 2 * 43.0f;
    if (display_height) height = std::min(height, std::max(320.0f, *display_height - 120.0f));
    return height;
}

}  // namespace kivrel::settings_window
