/*
 * Reads and writes the settings file in two stages. Text is parsed as TOML into a SettingsFile
 * whose section records hold raw field values, with SectionReader refusing unknown keys and wrong
 * types; to_settings then checks names and ranges and builds Settings. Saving goes the other way,
 * from Settings to SettingsFile to TOML text, and then through an atomic write. Keys missing from
 * the file leave a record's initial values in place, and the first problem found stops the read
 * with a SettingsError.
 */
#include "settings/settings.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "settings/toml_read.hpp"
#include "toml_write/toml_write.hpp"

namespace kivrel::settings {

using emu_core::err;
// Quotes a key or value the way TOML writes a string, for use in messages.
std::string q(std::string_view s) { return toml_write::quoted(s); }
namespace tr = toml_read;

namespace {

// Every SettingsError here is built through this, with text and number filled only as the kind's
// message needs them: Rotation, Slot and ResolutionNumber use number, and most other kinds use
// text.
SettingsError error(SettingsError::Kind kind, std::string text = {}, uint64_t number = 0) {
    SettingsError e;
    e.kind = kind;
    e.text = std::move(text);
    e.number = number;
    return e;
}

SettingsError invalid(std::string description) { return error(SettingsError::Kind::Invalid, std::move(description)); }

// Plain decimal with the fewest digits that read back as the same number.
std::string plain_number(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[512];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, res.ptr);
}

// Reads the fields of one section, refusing keys it does not define.
class SectionReader {
public:
    // Keeps a view of the section name and a reference to the table, so both must outlive the
    // reader; each reader here lives within one read_ call.
    SectionReader(std::string_view section, const toml::table& table) : section_(section), table_(table) {}

    // Any table key not in keys is an error, reported at its source position; the first such key
    // in table order is the one named. An empty table passes.
    std::optional<SettingsError> check_keys(std::initializer_list<std::string_view> keys) const {
        for (auto&& [k, v] : table_) {
            bool known = false;
            for (auto want : keys) known = known || k.str() == want;
            if (!known)
                return invalid(fmt::format("{}: unknown field {} in [{}], expected one of {}", tr::where(k.source()),
                                           q(k.str()), section_, tr::name_list(keys)));
        }
        return std::nullopt;
    }

    // Each get leaves out untouched and returns no error when the key is absent, so the record's
    // initial value stands; a present key of the wrong kind is an error rather than a fallback.
    std::optional<SettingsError> get(std::string_view key, bool& out) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (auto b = n->as_boolean()) {
            out = b->get();
            return std::nullopt;
        }
        return wrong_type(*n, key, "a boolean");
    }

    // An absent key leaves out as it was instead of resetting it; a present key of the right type
    // always sets it.
    std::optional<SettingsError> get(std::string_view key, std::optional<bool>& out) const {
        bool v = false;
        if (!table_.get(key)) return std::nullopt;
        if (auto e = get(key, v)) return e;
        out = v;
        return std::nullopt;
    }

    std::optional<SettingsError> get(std::string_view key, std::string& out) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (auto s = n->as_string()) {
            out = s->get();
            return std::nullopt;
        }
        return wrong_type(*n, key, "a string");
    }

    std::optional<SettingsError> get(std::string_view key, std::optional<std::string>& out) const {
        std::string v;
        if (!table_.get(key)) return std::nullopt;
        if (auto e = get(key, v)) return e;
        out = std::move(v);
        return std::nullopt;
    }

    // Accepts only TOML integers from 0 to the type's maximum. For uint16_t, 70000 fails as "does
    // not fit an unsigned 16-bit integer (0 to 65535)", and a float such as 90.0 is the wrong type
    // even when whole. The range check is done in 64 bits before the cast, so nothing wraps.
    template <class U>
    std::optional<SettingsError> get_unsigned(std::string_view key, U& out) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        const auto max = std::numeric_limits<U>::max();
        std::string expected = fmt::format("an unsigned {}-bit integer", sizeof(U) * 8);
        if (auto i = n->as_integer()) {
            int64_t v = i->get();
            if (v < 0 || static_cast<uint64_t>(v) > static_cast<uint64_t>(max))
                return invalid(fmt::format("{}: {} for {} in [{}] does not fit {} (0 to {})", tr::where(n->source()), v,
                                           q(key), section_, expected, static_cast<uint64_t>(max)));
            out = static_cast<U>(v);
            return std::nullopt;
        }
        return wrong_type(*n, key, expected);
    }

    // A number given as an integer or a float.
    std::optional<SettingsError> get_number(std::string_view key, double& out) const {
        // Integers are widened to double, so slow_motion = 1 and slow_motion = 1.0 read the same.
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (auto v = number(*n)) {
            out = *v;
            return std::nullopt;
        }
        return wrong_type(*n, key, "a number");
    }

    // Reads any number and narrows it to float; WindowSection::place decides later whether the
    // values are usable.
    std::optional<SettingsError> get_float32(std::string_view key, std::optional<float>& out) const {
        double v = 0;
        if (!table_.get(key)) return std::nullopt;
        if (auto e = get_number(key, v)) return e;
        out = static_cast<float>(v);
        return std::nullopt;
    }

    // The variant takes a double for any number and a string for any text; whether the text is a
    // known name is decided later in to_speeds.
    std::optional<SettingsError> get(std::string_view key, FastForward& out) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (auto v = number(*n)) {
            out = *v;
            return std::nullopt;
        }
        if (auto s = n->as_string()) {
            out = std::string(s->get());
            return std::nullopt;
        }
        return invalid(fmt::format("{}: {} in [{}] matched neither a number nor a name (found {})",
                                   tr::where(n->source()), q(key), section_, tr::kind_name(*n)));
    }

    // An integer outside 0 to 4294967295 falls through and is reported with its value, so
    // resolution_3d = -1 fails with "found the integer -1"; names are checked only in to_settings.
    std::optional<SettingsError> get(std::string_view key, ResolutionValue& out) const {
        const toml::node* n = table_.get(key);
        if (!n) return std::nullopt;
        if (auto i = n->as_integer(); i && i->get() >= 0 && i->get() <= int64_t{0xFFFFFFFF}) {
            out = static_cast<uint32_t>(i->get());
            return std::nullopt;
        }
        if (auto s = n->as_string()) {
            out = std::string(s->get());
            return std::nullopt;
        }
        std::string found = n->is_integer() ? fmt::format("the integer {}", n->as_integer()->get())
                                             : std::string(tr::kind_name(*n));
        return invalid(fmt::format("{}: {} in [{}] matched neither an unsigned 32-bit integer nor a name (found {})",
                                   tr::where(n->source()), q(key), section_, found));
    }

private:
    // A float is tried before an integer; a string, boolean or table gives none.
    static std::optional<double> number(const toml::node& n) {
        if (auto f = n.as_floating_point()) return f->get();
        if (auto i = n.as_integer()) return static_cast<double>(i->get());
        return std::nullopt;
    }

    // The shared wrong-type message names the position, the key, the section, the kind found and
    // the kind expected.
    SettingsError wrong_type(const toml::node& n, std::string_view key, std::string_view expected) const {
        return invalid(fmt::format("{}: invalid type for {} in [{}]: found {}, expected {}", tr::where(n.source()),
                                   q(key), section_, tr::kind_name(n), expected));
    }

    std::string_view section_;
    const toml::table& table_;
};

// Returns the first error from expr and otherwise goes on. Because check_keys runs first in each
// reader, an unknown key is reported before any type error.
#define KIVREL_TRY(expr) \
    if (auto e_ = (expr)) return err(std::move(*e_))

// Each reader checks the section's key list, then copies each present field into a fresh record,
// so fields the file leaves out keep the record's initial values.
emu_core::Result<LayoutSection, SettingsError> read_layout(const toml::table& t) {
    SectionReader r("layout", t);
    LayoutSection s;
    KIVREL_TRY(r.check_keys({"arrangement", "swapped", "rotation", "gap"}));
    KIVREL_TRY(r.get("arrangement", s.arrangement));
    KIVREL_TRY(r.get("swapped", s.swapped));
    KIVREL_TRY(r.get_unsigned("rotation", s.rotation));
    KIVREL_TRY(r.get_unsigned("gap", s.gap));
    return s;
}

// fast_forward may be a number or a name, while slow_motion must be a number.
emu_core::Result<SpeedSection, SettingsError> read_speed(const toml::table& t) {
    SectionReader r("speed", t);
    SpeedSection s;
    KIVREL_TRY(r.check_keys({"fast_forward", "slow_motion", "fast_forward_on", "slow_motion_on"}));
    KIVREL_TRY(r.get("fast_forward", s.fast_forward));
    KIVREL_TRY(r.get_number("slow_motion", s.slow_motion));
    KIVREL_TRY(r.get("fast_forward_on", s.fast_forward_on));
    KIVREL_TRY(r.get("slow_motion_on", s.slow_motion_on));
    return s;
}

// resolution_3d and filter are kept raw here; the old filter key is still accepted so that
// to_settings can translate it.
emu_core::Result<VideoSection, SettingsError> read_video(const toml::table& t) {
    SectionReader r("video", t);
    VideoSection s;
    KIVREL_TRY(r.check_keys({"resolution_3d", "picture", "filter", "show_fps", "backdrop", "color_correction"}));
    KIVREL_TRY(r.get("resolution_3d", s.resolution_3d));
    KIVREL_TRY(r.get("picture", s.picture));
    KIVREL_TRY(r.get("filter", s.filter));
    KIVREL_TRY(r.get("show_fps", s.show_fps));
    KIVREL_TRY(r.get("backdrop", s.backdrop));
    KIVREL_TRY(r.get("color_correction", s.color_correction));
    return s;
}

emu_core::Result<GameBoySection, SettingsError> read_game_boy(const toml::table& t) {
    SectionReader r("game_boy", t);
    GameBoySection s;
    KIVREL_TRY(r.check_keys({"dmg_colors"}));
    KIVREL_TRY(r.get("dmg_colors", s.dmg_colors));
    return s;
}

emu_core::Result<StatesSection, SettingsError> read_states(const toml::table& t) {
    SectionReader r("states", t);
    StatesSection s;
    KIVREL_TRY(r.check_keys({"slot"}));
    KIVREL_TRY(r.get_unsigned("slot", s.slot));
    return s;
}

// Position and size are read as floats one at a time; WindowSection::place decides whether
// together they form a usable window.
emu_core::Result<WindowSection, SettingsError> read_window(const toml::table& t) {
    SectionReader r("window", t);
    WindowSection s;
    KIVREL_TRY(r.check_keys({"controls", "key_guide", "fullscreen", "x", "y", "width", "height", "display"}));
    KIVREL_TRY(r.get("controls", s.controls));
    KIVREL_TRY(r.get("key_guide", s.key_guide));
    KIVREL_TRY(r.get("fullscreen", s.fullscreen));
    KIVREL_TRY(r.get_float32("x", s.x));
    KIVREL_TRY(r.get_float32("y", s.y));
    KIVREL_TRY(r.get_float32("width", s.width));
    KIVREL_TRY(r.get_float32("height", s.height));
    KIVREL_TRY(r.get("display", s.display));
    return s;
}

emu_core::Result<GuideSection, SettingsError> read_guide(const toml::table& t) {
    SectionReader r("guide", t);
    GuideSection s;
    KIVREL_TRY(r.check_keys({"thinking", "lookups"}));
    KIVREL_TRY(r.get("thinking", s.thinking));
    KIVREL_TRY(r.get("lookups", s.lookups));
    return s;
}

emu_core::Result<LookSection, SettingsError> read_look(const toml::table& t) {
    SectionReader r("look", t);
    LookSection s;
    KIVREL_TRY(r.check_keys({"accent", "app_icon"}));
    KIVREL_TRY(r.get("accent", s.accent));
    KIVREL_TRY(r.get("app_icon", s.app_icon));
    return s;
}

// Reads one section into its record when the document holds it.
template <class S, class F>
std::optional<SettingsError> section(const toml::node& n, std::string_view record, F read, S& out) {
    const toml::table* t = n.as_table();
    if (!t)
        return invalid(fmt::format("{}: invalid type for a section: found {}, expected a table (struct {})",
                                   tr::where(n.source()), tr::kind_name(n), record));
    auto r = read(*t);
    if (!r) return std::move(r).error();
    out = std::move(r).value();
    return std::nullopt;
}

// Rejects NaN, the infinities and anything below MIN_SPEED.
bool speed_ok(double v) { return std::isfinite(v) && v >= MIN_SPEED; }

// The key name goes in text and the offending number in value, so the message can say which of the
// two speeds was refused.
SettingsError speed_error(std::string_view key, double v) {
    SettingsError e = error(SettingsError::Kind::Speed, std::string(key));
    e.value = v;
    return e;
}

}  // namespace

// One message per kind, quoting text or printing number as the kind stores it; Speed prints its
// number and the minimum through plain_number, so they look as typed.
std::string SettingsError::message() const {
    switch (kind) {
        case Kind::Read: return fmt::format("cannot read settings: {}", text);
        case Kind::Invalid: return fmt::format("invalid settings file: {}", text);
        case Kind::Arrangement: return fmt::format("unknown screen arrangement {} in settings", q(text));
        case Kind::Rotation: return fmt::format("unsupported rotation {}° in settings", number);
        case Kind::Picture: return fmt::format("unknown picture {} in settings", q(text));
        case Kind::Filter: return fmt::format("unknown video filter {} in settings", q(text));
        case Kind::Backdrop: return fmt::format("unknown backdrop {} in settings", q(text));
        case Kind::DmgColors: return fmt::format("unknown Game Boy colours {} in settings", q(text));
        case Kind::Accent:
            return fmt::format("unknown accent {} in settings; use blue, teal, green, gold or violet", q(text));
        case Kind::AppIcon:
            return fmt::format("unknown app icon {} in settings; use classic, night, ink, chalk, blueprint, ember or founder",
                               q(text));
        case Kind::Thinking:
            return fmt::format("unknown Guide thinking {} in settings; use off, low, medium or high", q(text));
        case Kind::Slot: return fmt::format("unknown save-state slot {} in settings; use 1 to {}", number, MAX_SLOT);
        case Kind::ResolutionName:
            return fmt::format("unknown 3D resolution {} in settings; use \"auto\" or 1 to {}", q(text),
                               MAX_RESOLUTION_3D);
        case Kind::ResolutionNumber:
            return fmt::format("unsupported 3D resolution {}x in settings; use 1 to {}", number, MAX_RESOLUTION_3D);
        case Kind::FastForwardName:
            return fmt::format("unknown fast-forward speed {} in settings; use a number or \"unlimited\"", q(text));
        case Kind::Speed:
            return fmt::format("unsupported speed {} = {} in settings; use {} or more", text, plain_number(value),
                               plain_number(MIN_SPEED));
    }
    // Reached only for a kind value outside the enumerators.
    return "invalid settings file";
}

std::optional<std::filesystem::path> default_path() {
    auto dir = io::app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.toml";
}

// Converts the arrangement name and rotation degrees into layout values; a refused rotation is
// reported with its degrees in number. gap widens from an integer to float.
emu_core::Result<layout::Layout, SettingsError> LayoutSection::to_layout() const {
    auto arr = layout::arrangement_from_name(arrangement);
    if (!arr) return err(error(SettingsError::Kind::Arrangement, arrangement));
    auto rot = layout::rotation_from_degrees(rotation);
    if (!rot) return err(error(SettingsError::Kind::Rotation, {}, rotation));
    layout::Layout l;
    l.gap = static_cast<float>(gap);
    l.arrangement = *arr;
    l.rotation = *rot;
    l.swapped = swapped;
    return l;
}

// The string form must be exactly "unlimited", which gives no fast-forward limit (none); a number
// must pass speed_ok, and so must slow_motion. For example, fast_forward = "max" fails as
// FastForwardName, and fast_forward = inf fails as Speed.
emu_core::Result<std::pair<std::optional<double>, double>, SettingsError> SpeedSection::to_speeds() const {
    std::optional<double> ff;
    if (auto* name = std::get_if<std::string>(&fast_forward)) {
        if (*name != "unlimited") return err(error(SettingsError::Kind::FastForwardName, *name));
    } else {
        double v = std::get<double>(fast_forward);
        if (!speed_ok(v)) return err(speed_error("fast_forward", v));
        ff = v;
    }
    if (!speed_ok(slow_motion)) return err(speed_error("slow_motion", slow_motion));
    return std::pair<std::optional<double>, double>(ff, slow_motion);
}

// filter is always cleared, so a saved file never writes the old key back. A fixed 3D resolution
// becomes its factor, and any other becomes "auto".
VideoSection VideoSection::from(const Settings& s) {
    VideoSection v;
    if (s.resolution_3d.is_fixed()) v.resolution_3d = s.resolution_3d.factor;
    else v.resolution_3d = std::string("auto");
    v.picture = std::string(name(s.picture));
    v.filter.reset();
    v.show_fps = s.show_fps;
    v.backdrop = s.backdrop ? "ambient" : "solid";
    v.color_correction = s.color_correction;
    return v;
}

// Reads the hexadecimal form that format_display writes, in either case and with an optional
// leading '+'. Leading zeros are skipped and at most 32 significant digits are allowed, so
// "000000ff" gives 255 and "0" gives 0. Empty text, "+" alone or any non-hex character gives none.
std::optional<DisplayId> parse_display(std::string_view text) {
    if (!text.empty() && text[0] == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    DisplayId v = 0;
    int significant = 0;
    for (char c : text) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return std::nullopt;
        if (v == 0 && d == 0) continue;  // leading zeros
        if (++significant > 32) return std::nullopt;
        v = (v << 4) | d;
    }
    return v;
}

// Always 32 lowercase hex digits, zero-padded in two 64-bit halves: 255 becomes thirty zeros
// followed by "ff".
std::string format_display(DisplayId id) {
    auto hi = static_cast<uint64_t>(id >> 64);
    auto lo = static_cast<uint64_t>(id);
    return fmt::format("{:016x}{:016x}", hi, lo);
}

// The first byte of the UUID ends up most significant, so format_display prints the UUID bytes in
// their stored order.
DisplayId display_id(const std::array<uint8_t, 16>& uuid) {
    DisplayId id = 0;
    for (uint8_t b : uuid) id = (id << 8) | b;
    return id;
}

// A place needs all four values, each finite, with width and height of at least 1. An empty
// display string means no display; text that parse_display refuses also leaves the display unset
// but keeps the place.
std::optional<WindowPlace> WindowSection::place() const {
    if (!x || !y || !width || !height) return std::nullopt;
    for (float v : {*x, *y, *width, *height})
        if (!std::isfinite(v)) return std::nullopt;
    if (!(*width >= 1.0f) || !(*height >= 1.0f)) return std::nullopt;
    WindowPlace p;
    p.x = *x;
    p.y = *y;
    p.width = *width;
    p.height = *height;
    p.fullscreen = fullscreen;
    if (display && !display->empty()) p.display = parse_display(*display);
    return p;
}

// TOML parse errors become Invalid with their described position. Top-level keys are handled in
// document order and the first failing one stops the read; sections absent from the text keep
// SettingsFile's initial records.
emu_core::Result<SettingsFile, SettingsError> SettingsFile::parse(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return err(invalid(tr::describe(e)));
    }
    SettingsFile f;
    for (auto&& [k, node] : doc) {
        std::string_view key = k.str();
        std::optional<SettingsError> e;
        if (key == "layout") e = section(node, "LayoutSection", read_layout, f.layout);
        else if (key == "speed") e = section(node, "SpeedSection", read_speed, f.speed);
        else if (key == "video") e = section(node, "VideoSection", read_video, f.video);
        else if (key == "game_boy") e = section(node, "GameBoySection", read_game_boy, f.game_boy);
        else if (key == "states") e = section(node, "StatesSection", read_states, f.states);
        else if (key == "window") e = section(node, "WindowSection", read_window, f.window);
        else if (key == "guide") e = section(node, "GuideSection", read_guide, f.guide);
        else if (key == "look") {
            // look is optional in the file record, so it is filled only when the document has a
            // look section.
            LookSection look;
            e = section(node, "LookSection", read_look, look);
            f.look = look;
        } else {
            e = invalid(fmt::format("{}: unknown field {}, expected one of {}", tr::where(k.source()), q(key),
                                    tr::name_list({"layout", "speed", "video", "game_boy", "states", "window", "guide",
                                                   "look"})));
        }
        if (e) return err(std::move(*e));
    }
    return f;
}

// The checks run in a fixed order, so when several values are bad, the first one in this order is
// reported.
emu_core::Result<Settings, SettingsError> SettingsFile::to_settings() const {
    Settings s;
    // 3D resolution; a 1 next to the old filter key meant the display's own resolution.
    if (auto* name = std::get_if<std::string>(&video.resolution_3d)) {
        if (*name != "auto") return err(error(SettingsError::Kind::ResolutionName, *name));
        s.resolution_3d = picture::Resolution3d::match_display();
    } else {
        uint32_t n = std::get<uint32_t>(video.resolution_3d);
        // Old files wrote resolution_3d = 1 next to a filter key. With filter = "scale2x" and
        // resolution_3d = 1 the result is match_display, while 1 alone gives fixed(1) and 0 gives
        // ResolutionNumber.
        if (video.filter && n == 1) {
            s.resolution_3d = picture::Resolution3d::match_display();
        } else {
            if (n < 1 || n > MAX_RESOLUTION_3D) return err(error(SettingsError::Kind::ResolutionNumber, {}, n));
            s.resolution_3d = picture::Resolution3d::fixed(n);
        }
    }
    // Picture; the old filter counts only without a picture key and always means Auto.
    if (video.picture) {
        auto p = picture_from_name(*video.picture);
        if (!p) return err(error(SettingsError::Kind::Picture, *video.picture));
        s.picture = *p;
    } else if (video.filter) {
        // The old filter is only checked against its five known names; whichever it is, the
        // picture becomes Auto. With neither key the picture keeps the initial value in Settings.
        const std::string& f = *video.filter;
        if (f != "none" && f != "scale2x" && f != "scale3x" && f != "lcd-grid" && f != "scanlines")
            return err(error(SettingsError::Kind::Filter, f));
        s.picture = PictureStyle::Auto;
    }
    // Only "ambient" and "solid" are accepted; the stored flag is true for ambient.
    if (video.backdrop == "ambient") s.backdrop = true;
    else if (video.backdrop == "solid") s.backdrop = false;
    else return err(error(SettingsError::Kind::Backdrop, video.backdrop));

    auto dmg = dmg_colors_from_name(game_boy.dmg_colors);
    if (!dmg) return err(error(SettingsError::Kind::DmgColors, game_boy.dmg_colors));
    s.dmg_colors = *dmg;

    // Slots run from 1 to MAX_SLOT, so 0 is refused.
    if (states.slot < 1 || states.slot > MAX_SLOT) return err(error(SettingsError::Kind::Slot, {}, states.slot));
    s.slot = states.slot;

    auto thinking = thinking_from_name(guide.thinking);
    if (!thinking) return err(error(SettingsError::Kind::Thinking, guide.thinking));
    s.thinking = *thinking;

    // Without a look section, LookSection's initial names are used, and they must themselves be
    // valid accent and icon names.
    LookSection lk = look.value_or(LookSection{});
    auto accent = theme::accent_from_name(lk.accent);
    if (!accent) return err(error(SettingsError::Kind::Accent, lk.accent));
    auto icon = app_icon_from_name(lk.app_icon);
    if (!icon) return err(error(SettingsError::Kind::AppIcon, lk.app_icon));
    s.accent = *accent;
    s.app_icon = *icon;

    auto l = layout.to_layout();
    if (!l) return err(std::move(l).error());
    s.layout = *l;

    auto speeds = speed.to_speeds();
    if (!speeds) return err(std::move(speeds).error());
    s.fast_forward = speeds->first;
    s.slow_motion = speeds->second;

    // An incomplete or unusable window record gives no place rather than an error.
    s.window = window.place();

    s.fast_forward_on = speed.fast_forward_on;
    s.slow_motion_on = speed.slow_motion_on;
    s.show_fps = video.show_fps;
    s.color_correction = video.color_correction;
    s.controls = window.controls;
    s.lookups = guide.lookups;
    return s;
}

SettingsFile SettingsFile::from(const Settings& s) {
    SettingsFile f;
    f.layout.arrangement = std::string(layout::name(s.layout.arrangement));
    f.layout.swapped = s.layout.swapped;
    f.layout.rotation = layout::degrees(s.layout.rotation);
    float gap = s.layout.gap;
    // The float gap is clamped to the range 0 to 65535 and rounded: 12.6 gives 13, -3 or NaN gives
    // 0, and 70000 gives 65535.
    if (std::isnan(gap) || gap < 0) f.layout.gap = 0;
    else if (gap > 65535.0f) f.layout.gap = 65535;
    else f.layout.gap = static_cast<uint16_t>(std::round(gap));

    // No fast-forward limit is written as the name "unlimited", which to_speeds reads back as
    // none.
    if (s.fast_forward) f.speed.fast_forward = *s.fast_forward;
    else f.speed.fast_forward = std::string("unlimited");
    f.speed.slow_motion = s.slow_motion;
    f.speed.fast_forward_on = s.fast_forward_on;
    f.speed.slow_motion_on = s.slow_motion_on;

    f.video = VideoSection::from(s);
    f.game_boy.dmg_colors = std::string(name(s.dmg_colors));
    f.states.slot = s.slot;

    f.window.controls = s.controls;
    if (s.window) {
        f.window.fullscreen = s.window->fullscreen;
        f.window.x = s.window->x;
        f.window.y = s.window->y;
        f.window.width = s.window->width;
        f.window.height = s.window->height;
        // The display is written only together with a window place, as 32 hex digits.
        if (s.window->display) f.window.display = format_display(*s.window->display);
    } else {
        f.window.fullscreen = false;
    }

    f.guide.thinking = std::string(name(s.thinking));
    f.guide.lookups = s.lookups;
    // The look section is kept only when the accent or icon differs from Blue and Classic, so
    // default settings write no look table.
    if (s.accent != theme::Accent::Blue || s.app_icon != AppIcon::Classic)
        f.look = LookSection{std::string(theme::name(s.accent)), std::string(name(s.app_icon))};
    return f;
}

// Sections are written in this order. picture falls back to "auto" when unset, and filter is never
// written. Window position and size, and display with them, appear only when all four values are
// present; look appears only when set.
std::string SettingsFile::to_toml() const {
    namespace w = toml_write;
    w::Document d;
    d.table("layout");
    d.entry("arrangement", w::string(layout.arrangement));
    d.entry("swapped", w::boolean(layout.swapped));
    d.entry("rotation", w::integer(layout.rotation));
    d.entry("gap", w::integer(layout.gap));

    d.table("speed");
    if (auto* n = std::get_if<double>(&speed.fast_forward)) d.entry("fast_forward", w::float64(*n));
    else d.entry("fast_forward", w::string(std::get<std::string>(speed.fast_forward)));
    d.entry("slow_motion", w::float64(speed.slow_motion));
    d.entry("fast_forward_on", w::boolean(speed.fast_forward_on));
    d.entry("slow_motion_on", w::boolean(speed.slow_motion_on));

    d.table("video");
    if (auto* n = std::get_if<uint32_t>(&video.resolution_3d)) d.entry("resolution_3d", w::integer(*n));
    else d.entry("resolution_3d", w::string(std::get<std::string>(video.resolution_3d)));
    d.entry("picture", w::string(video.picture.value_or("auto")));
    d.entry("show_fps", w::boolean(video.show_fps));
    d.entry("backdrop", w::string(video.backdrop));
    d.entry("color_correction", w::boolean(video.color_correction));

    d.table("game_boy");
    d.entry("dmg_colors", w::string(game_boy.dmg_colors));

    d.table("states");
    d.entry("slot", w::integer(states.slot));

    d.table("window");
    d.entry("controls", w::boolean(window.controls));
    d.entry("fullscreen", w::boolean(window.fullscreen));
    if (window.x && window.y && window.width && window.height) {
        d.entry("x", w::float32(*window.x));
        d.entry("y", w::float32(*window.y));
        d.entry("width", w::float32(*window.width));
        d.entry("height", w::float32(*window.height));
        if (window.display) d.entry("display", w::string(*window.display));
    }

    d.table("guide");
    d.entry("thinking", w::string(guide.thinking));
    d.entry("lookups", w::boolean(guide.lookups));

    if (look) {
        d.table("look");
        d.entry("accent", w::string(look->accent));
        d.entry("app_icon", w::string(look->app_icon));
    }
    return d.text();
}

// Both stages must pass: TOML structure and types first, then names and ranges.
emu_core::Result<Settings, SettingsError> Settings::parse(std::string_view text) {
    auto file = SettingsFile::parse(text);
    if (!file) return err(std::move(file).error());
    return file->to_settings();
}

// A missing file, or a missing folder on its path, gives default settings without error. Any other
// read problem, including invalid UTF-8 or a file above kSettingsCap, is a Read error.
emu_core::Result<Settings, SettingsError> Settings::load(const std::filesystem::path& path) {
    auto text = io::read_text(path, io::kSettingsCap);
    if (!text) {
        if (text.error().not_found) return Settings{};
        return err(error(SettingsError::Kind::Read, text.error().text));
    }
    return parse(*text);
}

// FILE_COMMENT is added in front as a TOML comment line, followed by a blank line.
std::string Settings::to_text() const {
    return fmt::format("# {}\n\n{}", FILE_COMMENT, SettingsFile::from(*this).to_toml());
}

// Parent folders are created first; a path with no parent component is written as given.
emu_core::Result<void, io::IoError> Settings::save(const std::filesystem::path& path) const {
    if (path.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return err(io::IoError::from_errno(ec.value()));
    }
    return io::write_atomic(path, to_text());
}

// Without a path, defaults are used and nothing is saved. When loading fails, problem carries the
// message and path stays unset, so save() never replaces the unreadable file with defaults.
Stored Stored::open(std::optional<std::filesystem::path> path) {
    Stored s;
    if (!path) return s;
    auto loaded = Settings::load(*path);
    if (!loaded) {
        s.problem = fmt::format("{}; using default settings, not saved", loaded.error().message());
        return s;
    }
    s.settings = *loaded;
    s.path = std::move(path);
    return s;
}

emu_core::Result<void, io::IoError> Stored::save() const {
    // No path counts as success, so callers need not check before saving.
    if (!path) return emu_core::ok;
    return settings.save(*path);
}

}  // namespace kivrel::settings
