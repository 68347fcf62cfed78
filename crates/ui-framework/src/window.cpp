// Frames (render, layout, prepaint, paint), element painting and input dispatch.

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>

#include "internal.hpp"
#include "layout.hpp"

namespace uifw {

using namespace detail;

namespace {
uint64_t next_focus_id() {
    static uint64_t n = 0;
    return ++n;
}
}  // namespace

// ---- focus and scroll handles ----

FocusHandle::FocusHandle() : s_(std::make_shared<FocusState>(FocusState{next_focus_id()})) {}
void FocusHandle::focus(Window& w) const { w.focus(*this); }
bool FocusHandle::is_focused(const Window& w) const { return w.focused() == s_->id; }

// Pre-order, depth-first search for the element whose tracked focus handle has this id. It returns
// the first match, or null for a null root or when no element in the tree tracks that id.
static const Element* find_focused(const Element* e, uint64_t id) {
    if (!e) return nullptr;
    if (e->tracked_focus && e->tracked_focus->id() == id) return e;
    for (auto& k : e->kids)
        if (auto* f = find_focused(k.get(), id)) return f;
    return nullptr;
}

// True when the focused element is this handle's own element or lies inside it. It finds the
// focused element in the last drawn tree, then walks parent links up, comparing each ancestor's
// tracked focus id. It is false when nothing is focused or the focused id is not in the drawn
// tree.
bool FocusHandle::contains_focused(const Window& w) const {
    auto f = w.focused();
    if (!f) return false;
    const Element* e = find_focused(w.root_element(), *f);
    for (; e; e = e->parent)
        if (e->tracked_focus && e->tracked_focus->id() == s_->id) return true;
    return false;
}

// Child bounds are refilled by place on each frame for scroll-handle elements. They are relative
// to the box inside the border, so an index past the last laid-out child gives nullopt.
std::optional<Bounds> ScrollHandle::bounds_for_item(size_t i) const {
    if (i >= s_->child_bounds.size()) return std::nullopt;
    return s_->child_bounds[i];
}

// ---- easing ----

float ease_linear(float t) { return t; }
// This is a quadratic ease-in-out that meets at 0.5 from both sides. For example, t = 0.25 gives
// 0.125 and t = 0.75 gives 1 - 0.5² / 2 = 0.875.
float ease_in_out(float t) { return t < 0.5f ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2.f) / 2; }
// For example, t = 0.5 gives 1 - 0.5⁵ = 0.96875, so most of the motion happens early.
float ease_out_quint(float t) { return 1 - std::pow(1 - t, 5.f); }

// ---- elements ----

Element::~Element() = default;

AnyElement::AnyElement(std::string t) : e_(std::make_unique<TextElement>(std::move(t))) {}

// An element gets a hitbox only if something could react to the pointer: listeners, hover or
// active styles, a cursor, mouse blocking, a group name, a tooltip or a scrolling axis. Elements
// without one get hitbox -1 and are invisible to hover and mouse dispatch.
bool Element::needs_hitbox() const {
    return !click_listeners.empty() || !mouse_down_listeners.empty() || !mouse_up_listeners.empty() ||
           !mouse_up_out_listeners.empty() || !mouse_move_listeners.empty() || !scroll_listeners.empty() ||
           !hover_listeners.empty() || !drop_listeners.empty() || !hover_style.changes.empty() ||
           !active_style.changes.empty() || style.cursor || blocks_mouse || group_name || tooltip_builder ||
           style.overflow_x == Overflow::Scroll || style.overflow_y == Overflow::Scroll;
}

static Font font_of(const ResolvedText& t) {
    Font f;
    f.family = t.family;
    f.weight = t.weight;
    f.italic = t.italic;
    f.features = t.features;
    f.fallbacks = t.fallbacks;
    return f;
}

// Fills lines with each line's text and width, and records the width used. There are three modes.
// A nowrap line with an ellipsis is truncated to its first paragraph. Otherwise the text is
// wrapped at the width, or with -1 passed when nowrap is set, and only up to a line limit is kept.
void TextElement::lay_out(float width, Window& w) {
    auto& ts = w.text_system();
    Font f = font_of(text);
    lines.clear();
    laid_width = width;
    // find returns npos when there is no newline, so substr then takes the whole string.
    if (text.ellipsis && text.nowrap) {
        std::string first = content.substr(0, content.find('\n'));
        std::string t = ts.truncate(first, f, text.size, width);
        lines.push_back({t, ts.shape_line(t, f, text.size)->width});
        return;
    }
    auto wrapped = ts.wrap(content, f, text.size, text.nowrap ? -1.f : width);
    // The limit is line_clamp when it is positive. Otherwise it is 1 when ellipsis is set, even
    // without nowrap, and otherwise every wrapped line. For example, a clamp of 2 over 5 wrapped
    // lines keeps 2, and the second is cut.
    size_t limit = text.line_clamp > 0 ? (size_t)text.line_clamp : (text.ellipsis ? 1 : wrapped.size());
    for (size_t i = 0; i < wrapped.size() && i < limit; ++i) {
        std::string t = content.substr(wrapped[i].start, wrapped[i].end - wrapped[i].start);
        float lw = wrapped[i].width;
        // Only the last kept line is cut, and only when lines were dropped after it. With a limit
        // of 2 and 5 lines, this holds just for i = 1.
        bool cut = i + 1 == limit && wrapped.size() > limit;
        if (cut) {
            // The last kept line ends in "…" whatever follows.
            std::string rest = content.substr(wrapped[i].start);
            rest = rest.substr(0, rest.find('\n'));
            auto shaped = ts.shape_line(rest, f, text.size);
            float ew = ts.shape_line("\u2026", f, text.size)->width;
            size_t keep = 0;
            // The loop assumes boundaries run left to right. It keeps the last break whose x plus
            // the ellipsis width fits, allowing 0.01 for float error, and stops at the first that
            // doesn't. For example, with width 100 and ellipsis 8, a break at x = 90 fits (98) and
            // one at 95 doesn't (103).
            for (auto& [idx, x] : shaped->boundaries)
                if (x + ew <= width + 0.01f) keep = idx;
                else break;
            while (keep > 0 && rest[keep - 1] == ' ') --keep;
            t = rest.substr(0, keep) + "\u2026";
            lw = ts.shape_line(t, f, text.size)->width;
        } else if (text.ellipsis && lw > width + 0.01f) {
            t = ts.truncate(t, f, text.size, width);
            lw = ts.shape_line(t, f, text.size)->width;
        }
        lines.push_back({t, lw});
    }
    // An empty text still yields one empty line, so measure reports one line height instead of
    // zero.
    if (lines.empty()) lines.push_back({"", 0});
}

// The known width (kw) and height (kh) win over measured ones. Height is the line count times the
// resolved line height; for example, 3 lines at line height 20 give 60. Width is the widest
// laid-out line when no width is known.
Size TextElement::measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) {
    // Content sizing never goes below the widest unbreakable piece; a known width may (words then break).
    float width = kw ? *kw
                     : std::max(aw, text.nowrap ? 0.f : w.text_system().min_content_width(content, font_of(text), text.size));
    // This layout also fills the lines that paint uses, and sets laid_width, so paint_content does
    // not lay out again.
    lay_out(width, w);
    float mw = 0;
    for (auto& l : lines) mw = std::max(mw, l.width);
    return {kw ? *kw : mw, kh ? *kh : lines.size() * text.line_height};
}

void TextElement::paint_content(Window& w, App& app) {
    // A negative laid_width means measure never laid this text out. It is then laid out here at
    // the final bounds width.
    if (laid_width < 0) lay_out(bounds.size.width, w);
    auto& ts = w.text_system();
    Font f = font_of(text);
    float asc = ts.ascent(f, text.size), desc = ts.descent(f, text.size);
    float s = w.scale_factor();
    for (size_t i = 0; i < lines.size(); ++i) {
        auto& l = lines[i];
        float top = bounds.origin.y + i * text.line_height;
        // The space the line box leaves beyond ascent plus descent is split evenly above and
        // below. For example, line height 20, ascent 12 and descent 4 put the baseline at top + 2
        // + 12 = top + 14. It is then rounded to a device pixel: at scale 2, 14.3 becomes 14.5.
        float baseline = top + (text.line_height - asc - desc) / 2 + asc;
        baseline = std::round(baseline * s) / s;
        float x = bounds.origin.x;
        // Alignment uses each line's own width. A line wider than the bounds gets a negative
        // offset under center or right alignment.
        if (text.align == TextAlign::Center) x += (bounds.size.width - l.width) / 2;
        else if (text.align == TextAlign::Right) x += bounds.size.width - l.width;
        // The text background covers each line only as far as its own width, not the whole
        // element.
        if (text.background)
            w.paint_quad(Quad{{{x, top}, {l.width, text.line_height}}, {}, Background(*text.background), {}, {}});
        auto shaped = ts.shape_line(l.text, f, text.size);
        for (auto& g : shaped->glyphs)
            w.paint_glyph(GlyphPrim{g.face, g.glyph, text.size, {x + g.x, baseline + g.y}, text.color});
        // The decoration is at least one device pixel thick, otherwise size / 14. For example, at
        // scale 2, size 14 gives 1, and size 7 gives 0.5.
        float thick = std::max(1.f / s, text.size / 14.f);
        // The underline sits half the descent below the baseline; the line-through sits 0.3 of the
        // ascent above it.
        if (text.underline) w.paint_underline({{x, baseline + desc / 2}, {l.width, thick}}, text.color, false);
        if (text.line_through) w.paint_underline({{x, baseline - asc * 0.3f}, {l.width, thick}}, text.color, false);
    }
}

std::string TextElement::describe() const { return "\"" + content + "\""; }

// The size a picture lays out at: its file's (a picture held scaled down, or a large image of a view
// not decoded on this thread, lays out as the whole picture would); nullopt for no picture.
static std::optional<Size> layout_size(const Image& im) {
    // An image that is held scaled down, or is large and not yet decoded, lays out at its file's
    // full dimensions. This keeps layout stable while decoding happens elsewhere.
    if (auto large = large_undecoded(im)) return Size{(float)large->width, (float)large->height};
    if (!im.ok()) return std::nullopt;
    return natural_size(im);
}

// An explicit image wins over a path, and a path is looked up in the window's image cache. With no
// picture yet, only the known sizes count, and missing ones become 0. With one known side, the
// other keeps the aspect ratio. For example, a 200x100 image with width 50 gets height 25; max(1,
// ...) guards against a zero side.
Size Img::measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) {
    std::optional<Image> im = image;
    if (!im && path) im = w.image_for_path(*path);
    const std::optional<Size> natural = im ? layout_size(*im) : std::nullopt;
    if (!natural) return {kw.value_or(0), kh.value_or(0)};
    float iw = natural->width, ih = natural->height;
    if (kw && !kh) return {*kw, ih * *kw / std::max(1.f, iw)};
    if (kh && !kw) return {iw * *kh / std::max(1.f, ih), *kh};
    return {kw.value_or(iw), kh.value_or(ih)};
}

// For path images, the cache is told the drawn size in device pixels and the fit. This lets queued
// loads be decoded at the size actually drawn.
void Img::paint_content(Window& w, App& app) {
    std::optional<Image> im = image;
    if (!im && path) {
        im = w.image_for_path(*path);
        const float s = w.scale_factor();
        w.state().images.drawn(*path, {bounds.size.width * s, bounds.size.height * s}, fit);
    }
    const std::optional<Size> natural = im ? layout_size(*im) : std::nullopt;
    if (!natural || bounds.empty()) return;
    float iw = natural->width, ih = natural->height;
    Bounds dst = bounds;
    // Contain scales by the smaller ratio and any other non-Fill fit by the larger one, centred in
    // the bounds. For example, bounds of 100x50 and a 200x200 image give 50x50 under Contain, and
    // 100x100 otherwise (clipped by the mask below).
    if (fit != ObjectFit::Fill && iw > 0 && ih > 0) {
        float k = fit == ObjectFit::Contain ? std::min(bounds.size.width / iw, bounds.size.height / ih)
                                            : std::max(bounds.size.width / iw, bounds.size.height / ih);
        Size sz{iw * k, ih * k};
        dst = Bounds::centered(bounds, sz);
    }
    // Radii resolve with no percentage basis. value_or(0) turns any radius that can't resolve that
    // way into a square corner.
    Corners<float> radii;
    radii.top_left = style.radii.top_left.resolve(std::nullopt, rem).value_or(0);
    radii.top_right = style.radii.top_right.resolve(std::nullopt, rem).value_or(0);
    radii.bottom_right = style.radii.bottom_right.resolve(std::nullopt, rem).value_or(0);
    radii.bottom_left = style.radii.bottom_left.resolve(std::nullopt, rem).value_or(0);
    // The mask is the element's bounds, so a picture scaled past them, as with a larger-ratio fit,
    // is clipped.
    w.with_content_mask(bounds, [&] { w.paint_image(dst, radii, *im, sample); });
}

std::string Img::describe() const {
    if (path) return *path;
    if (image) return "image " + std::to_string(image->width()) + "x" + std::to_string(image->height());
    return {};
}

// Nothing is drawn without an asset or with empty bounds. The tint is the resolved text color, so
// text_color styles colour the icon.
void Svg::paint_content(Window& w, App& app) {
    if (asset.empty() || bounds.empty()) return;
    w.paint_svg(bounds, asset, text.color, rotation);
}

// A view is rebuilt into one fresh child on each expansion. prepare then puts that child in the
// view's slot in the tree.
void ViewElement::expand(Window& window, App& app) {
    kids.clear();
    if (render) kids.push_back(render(window, app));
}

// The start time is kept per key across frames in animation_starts. The first frame that sees a
// key starts it at now. Only keys recorded in seen_animation_starts survive the frame, so an
// animation missing for one frame restarts from the beginning.
void AnimationElement::expand(Window& window, App& app) {
    auto& st = window.state();
    std::string key = global_id.empty() ? animation_id : global_id;
    Instant now = app.now();
    auto it = st.animation_starts.find(key);
    Instant start = it == st.animation_starts.end() ? now : it->second;
    st.seen_animation_starts[key] = start;
    float d = std::chrono::duration<float>(animation.duration).count();
    // t is the fraction of the duration that has elapsed; a zero or negative duration jumps
    // straight to 1.
    float t = d <= 0 ? 1.f : std::chrono::duration<float>(now - start).count() / d;
    bool running;
    // Stepped animations do not ask for every frame. Each frame computes the current step and
    // schedules one frame at the next step boundary.
    if (animation.steps > 0 && animation.duration.count() > 0) {
        // Whole steps in integer time, so the frame asked for at a step's start computes that step.
        using Wide = __int128;
        const int64_t total = animation.duration.count();
        const int64_t steps = animation.steps;
        const int64_t elapsed = std::max<int64_t>(0, std::chrono::duration_cast<Duration>(now - start).count());
        int64_t cycle = 0;
        // cycle is the start of the current repeat in Duration ticks. For example, elapsed 2500
        // with total 1000 gives 2000.
        if (animation.repeat) cycle = elapsed / total * total;
        if (!animation.repeat && elapsed >= total) {
            t = 1;
        } else {
            // The step index is (elapsed - cycle) * steps / total, computed in 128 bits so the
            // product cannot overflow. For example, total 1000, steps 4 and 600 elapsed give k = 2
            // and t = 0.5, and the next frame is asked for at start + cycle + ceil(3000 / 4) =
            // start + cycle + 750.
            const int64_t k = static_cast<int64_t>(static_cast<Wide>(elapsed - cycle) * steps / total);
            t = static_cast<float>(k) / static_cast<float>(steps);
            const Wide next = (static_cast<Wide>(k + 1) * total + steps - 1) / steps;  // ceil((k + 1) * total / steps)
            window.request_frame_at(start + Duration(cycle + static_cast<int64_t>(next)));
        }
        running = false;
    } else if (animation.repeat) {
        t = t - std::floor(t);
        running = true;
    } else {
        // A one-shot animation asks for frames until t reaches 1. Its last frame is clamped to
        // exactly 1, after which no more frames are requested.
        running = t < 1;
        t = std::min(1.f, t);
    }
    if (running) window.request_animation_frame();
    float delta = animation.easing ? animation.easing(t) : t;
    kids.clear();
    // build gets the eased value and is called again on each expansion, so the child reflects the
    // current frame.
    if (build) kids.push_back(build(delta));
}

// ---- window ----

Window::Window(App& app, uint64_t id) : s_(std::make_unique<WindowState>()) {
    s_->app = &app;
    s_->id = id;
}
Window::~Window() = default;

uint64_t Window::id() const { return s_->id; }
Size Window::viewport_size() const { return s_->size; }
// Without a platform window, bounds are the logical size placed at the origin.
Bounds Window::bounds() const { return s_->platform ? s_->platform->bounds() : Bounds{{}, s_->size}; }
float Window::scale_factor() const { return s_->scale; }
std::optional<uint32_t> Window::display() const { return s_->platform ? s_->platform->display() : std::nullopt; }
// Without a platform window the refresh rate is reported as 60.
float Window::refresh_rate_hz() const { return s_->platform ? s_->platform->refresh_rate() : 60; }
bool Window::is_fullscreen() const { return s_->platform && s_->platform->is_fullscreen(); }
// A window with no platform counts as placed.
bool Window::is_placed() const { return !s_->platform || s_->platform->placed(); }
WindowBounds Window::window_bounds() const {
    return s_->platform ? s_->platform->window_bounds() : WindowBounds::windowed(bounds());
}
// The bounds notification is deferred by window id. If the window is removed before the deferred
// call runs, the lookup fails and nothing happens. notify_bounds(false) then fires only if the
// placement really changed.
void Window::toggle_fullscreen() {
    if (!s_->platform) return;
    s_->platform->toggle_fullscreen();
    // The bounds observers hear of it once the update that asked is over.
    s_->app->defer([id = s_->id](App& app) {
        if (Window* w = app.window(id)) w->notify_bounds(false);
    });
}
void Window::set_title(const std::string& t) {
    s_->options.title = t;
    if (s_->platform) s_->platform->set_title(t);
}
void Window::activate() {
    if (s_->platform) s_->platform->activate();
    // Activation is recorded at once rather than waiting for the platform's own activation event.
    // The check in handle_activation keeps a later event from notifying twice.
    handle_activation(true);
}
void Window::minimize() {
    if (s_->platform) s_->platform->minimize();
}
void Window::zoom() {
    if (s_->platform) s_->platform->zoom();
}
bool Window::is_window_active() const { return s_->active; }
void Window::set_window_buttons_visible(bool v) {
    s_->buttons_visible = v;
    // The buttons are added or left out when the next frame is drawn, so marking the window for
    // redraw is enough.
    refresh();
}

namespace {
// Close, minimise and maximise for borderless windows, drawn above everything.
AnyElement window_buttons(Window& w, Point at) {
    // Each button's action is a plain function pointer, captured by value into its click handler.
    struct Button {
        const char* id;
        uint32_t color;
        const char* icon;
        void (*act)(Window&);
    };
    static const Button buttons[] = {
        {"close", 0xff5f57, "icons/window/close.svg", [](Window& w) { w.request_close(); }},
        {"minimize", 0xfebc2e, "icons/window/minimize.svg", [](Window& w) { w.minimize(); }},
        {"maximize", 0x28c840, "icons/window/maximize.svg", [](Window& w) { w.zoom(); }},
    };
    std::vector<AnyElement> row;
    // The icons are added only when the app has an asset loader and that loader returns something
    // for the icon path. Otherwise the buttons are bare coloured circles.
    bool have_icons = w.app().assets().load != nullptr;
    for (auto& b : buttons) {
        auto act = b.act;
        auto d = div().id(b.id).size(px(12)).rounded_full().bg(rgb(b.color)).flex().items_center().justify_center()
                     .on_click([act](const ClickEvent&, Window& win, App&) { act(win); });
        if (have_icons && w.app().assets().load(b.icon))
            d = std::move(d).child(svg().path(b.icon).size(px(8)).text_color(rgba(0x00000099)));
        row.push_back(std::move(d));
    }
    // deferred places and paints the row after the main tree, with a whole-window mask, so it sits
    // above the content.
    return deferred(div().id("window-buttons").absolute().left(px(at.x)).top(px(at.y)).flex().gap(px(8))
                        .children(std::move(row)));
}
}  // namespace
App& Window::app() { return *s_->app; }

// The removed flag makes this idempotent. The hitboxes and render root are cleared now, so events
// and draw calls before the flush find nothing to act on.
void Window::remove() {
    if (s_->removed) return;
    App& app = *s_->app;
    s_->removed = true;
    s_->images.cancel_loads();
    auto& as = app.state();
    // Holding update_depth up stops flushes inside this method. The deferred closure therefore
    // runs in this method's own flush, or in the flush of an enclosing update.
    ++as.update_depth;
    // The elements go at the flush, not now: the handler that removed the window may still be running
    // from one of them.
    auto tree = std::make_shared<AnyElement>(std::move(s_->tree));
    s_->tree = AnyElement();
    s_->hitboxes.clear();
    s_->render_root = nullptr;
    // Dropping the root's strong handle lets the view be released at the flush.
    auto slot = std::move(s_->root_slot);
    if (slot && slot->app) app.release(*slot);
    // The platform window (and its GPU) goes after the flush has released the view, so a view
    // freeing GPU resources in its destructor finds them still there.
    std::shared_ptr<PlatformWindow> platform = std::move(s_->platform);
    uint64_t id = s_->id;
    if (as.active_window == id) as.active_window.reset();
    // The observer list is copied when the window is removed, so only observers subscribed at that
    // moment hear of the close.
    auto closed = *as.window_closed;
    // Inside the flush, the tree goes first, then the platform window, then the close observers
    // with the id. Last, the window is erased from the app's list by id.
    app.defer([closed, id, platform = std::move(platform), tree = std::move(tree)](App& a) mutable {
        tree.reset();
        platform.reset();
        for (auto& c : closed) (*c)(a, id);
        auto& ws = a.state().windows;
        ws.erase(std::remove_if(ws.begin(), ws.end(), [&](auto& w) { return w->id() == id; }), ws.end());
    });
    // Inside an event's dispatch or an update the window goes when that ends, not under its caller.
    if (--as.update_depth == 0) app.flush_effects();
}

// A should_close hook can veto. It runs as an update, so effects it queues flush before the
// decision is acted on, and a false result leaves the window open.
void Window::request_close() {
    App& app = *s_->app;
    if (s_->should_close) {
        ++app.state().update_depth;
        bool ok = s_->should_close(*this, app);
        --app.state().update_depth;
        app.flush_effects();
        if (!ok) return;
    }
    remove();
}

Subscription Window::observe_activation(std::function<void(Window&, App&)> fn) {
    // Each observe_* method adds a shared callback to one of the window's lists. The notifiers
    // below iterate over a copy of the list.
    return detail::observe(s_->activation_observers, std::make_shared<std::function<void(Window&, App&)>>(std::move(fn)));
}
Subscription Window::observe_bounds(std::function<void(Window&, App&)> fn) {
    return detail::observe(s_->bounds_observers, std::make_shared<std::function<void(Window&, App&)>>(std::move(fn)));
}
Subscription Window::observe_presented(std::function<void(Window&, App&)> fn) {
    return detail::observe(s_->presented_observers, std::make_shared<std::function<void(Window&, App&)>>(std::move(fn)));
}
Subscription Window::observe_hidden(std::function<void(Window&, App&)> fn) {
    return detail::observe(s_->hidden_observers, std::make_shared<std::function<void(Window&, App&)>>(std::move(fn)));
}
void Window::on_should_close(std::function<bool(Window&, App&)> fn) { s_->should_close = std::move(fn); }

// Besides marking the window dirty, the flag tells prepare that something asked for the next
// frame. prepare reads and resets it around animations and cached views to find which subtree
// asked.
void Window::request_animation_frame() {
    s_->animation_frame = true;
    s_->dirty = true;
}
// Outside a draw, the time goes into the asked_at set and the timer is re-armed. During a draw,
// only the earliest time is kept, both in frame_at and in the wake_at of each cached view being
// rendered. A reused cached tree can then ask for it again.
void Window::request_frame_at(Instant at) {
    auto earlier = [at](std::optional<Instant>& slot) {
        if (!slot || at < *slot) slot = at;
    };
    if (!s_->drawing) {
        s_->asked_at.insert(at);
        arm_frame_timer();
        return;
    }
    earlier(s_->frame_at);
    for (auto* c : s_->cache_stack) earlier(c->wake_at);
}
// The timer is set for the earlier of frame_at and the smallest asked_at. An unchanged time keeps
// the running timer; no time replaces it with an empty task. When it fires, it clears
// frame_timer_at so the next arming schedules afresh, then refreshes the window.
void Window::arm_frame_timer() {
    std::optional<Instant> at = s_->frame_at;
    if (!s_->asked_at.empty() && (!at || *s_->asked_at.begin() < *at)) at = *s_->asked_at.begin();
    if (at == s_->frame_timer_at) return;
    s_->frame_timer_at = at;
    if (!at) {
        s_->frame_timer = Task();
        return;
    }
    App& app = *s_->app;
    s_->frame_timer = app.spawn_after(*at - app.now(), [id = s_->id](App& a) {
        Window* w = a.window(id);
        if (!w) return;
        w->s_->frame_timer_at.reset();
        w->refresh();
    });
}
void Window::refresh() { s_->dirty = true; }
// A removed window never reports itself dirty, even if something refreshed it afterwards.
bool Window::is_dirty() const { return s_->dirty && !s_->removed; }
float Window::rem_size() const { return 16; }
TextSystem& Window::text_system() { return *s_->app->state().text; }

std::optional<uint64_t> Window::focused() const { return s_->focused; }
// Focusing the already-focused handle does nothing. Otherwise the new focus is drawn on the next
// frame, and focus-in and focus-out watches run at the end of that draw.
void Window::focus(const FocusHandle& h) {
    if (s_->focused == h.id()) return;
    s_->focused = h.id();
    refresh();
}
static Subscription watch_focus(WindowState& st, const Window& w, const FocusHandle& h, bool entering,
                                std::function<void(Window&, App&)> fn) {
    // The watch starts with the current containment recorded, so it does not fire for the state at
    // subscription time, only for later changes.
    auto watch = std::make_shared<WindowState::FocusWatch>(WindowState::FocusWatch{h, entering, h.contains_focused(w), std::move(fn)});
    return detail::observe(st.focus_watches, std::move(watch));
}
Subscription Window::on_focus_in(const FocusHandle& h, std::function<void(Window&, App&)> fn) {
    return watch_focus(*s_, *this, h, true, std::move(fn));
}
Subscription Window::on_focus_out(const FocusHandle& h, std::function<void(Window&, App&)> fn) {
    return watch_focus(*s_, *this, h, false, std::move(fn));
}

void Window::blur() {
    s_->focused.reset();
    refresh();
}

void Window::set_root(std::shared_ptr<EntitySlot> slot, std::function<AnyElement(Window&, App&)> render) {
    // The root view is retained while the window holds it; remove releases it.
    if (slot && slot->app) slot->app->retain(*slot);
    s_->root_slot = std::move(slot);
    s_->render_root = std::move(render);
    refresh();
}

void Window::handle_resize(Size logical, float scale) {
    // A redraw is scheduled only when size or scale changed, but notify_bounds runs on every call.
    // It passes false for a pure move, so observers hear only if the placement changed.
    const bool resized = logical != s_->size || scale != s_->scale;
    if (resized) {
        s_->size = logical;
        s_->scale = scale;
        refresh();
    }
    notify_bounds(resized);
}

// Tells the bounds observers of a new size or scale, and of a move, a change of state (maximized, full screen) or
// the window system's placing of the window.
void Window::notify_bounds(bool resized) {
    // The last notified placement is compared as a whole. A move changes bounds and notifies; a
    // repeat report of the same place, size and state does not.
    std::tuple<Bounds, WindowBounds, bool> place{bounds(), window_bounds(), is_placed()};
    if (!resized && place == s_->observed_place) return;
    s_->observed_place = place;
    App& app = *s_->app;
    // Observers run over a copy of the list and inside an update, so they can subscribe or
    // unsubscribe, and their effects flush afterwards.
    auto obs = *s_->bounds_observers;
    ++app.state().update_depth;
    for (auto& o : obs) (*o)(*this, app);
    --app.state().update_depth;
    app.flush_effects();
}

void Window::handle_activation(bool active) {
    // The app's active window is recorded on every activation, even when this window already
    // counted as active. Observers only hear of a real change.
    if (active) s_->app->state().active_window = s_->id;
    if (active == s_->active) return;
    s_->active = active;
    App& app = *s_->app;
    auto obs = *s_->activation_observers;
    ++app.state().update_depth;
    for (auto& o : obs) (*o)(*this, app);
    --app.state().update_depth;
    app.flush_effects();
    refresh();
}

void Window::handle_hidden() {
    App& app = *s_->app;
    // Hidden observers run on every call, with no check that the window was visible before.
    auto obs = *s_->hidden_observers;
    ++app.state().update_depth;
    for (auto& o : obs) (*o)(*this, app);
    --app.state().update_depth;
    app.flush_effects();
}

// ---- image cache ----

static void start_path_loads(WindowState& st);

// Dropping an image frees its platform copy and makes the cache forget both the image and any path
// entry keyed by it.
void Window::drop_image(const Image& image) {
    if (s_->platform) s_->platform->drop_image(image.id());
    s_->images.dropped(image);
    s_->images.drop_path(ImageCache::key_of(image));
}
void Window::drop_image_path(const std::string& path) { s_->images.drop_path(path); }

// This returns what the cache holds now, possibly nullopt, while the cache records that the path
// is wanted.
std::optional<Image> Window::image_for_path(const std::string& path) {
    auto found = s_->images.path_image(path);
    // Loads asked for while drawing start once the frame is painted, sized for the boxes it drew.
    if (!s_->images.in_frame()) start_path_loads(*s_);
    return found;
}

// Each queued load runs on the background executor. Its cancelled flag is checked before any work
// and also handed to the decoder. The completion finds the window by id, and a result counts only
// when finish_load accepts it for that path and generation. An accepted load bumps the load
// counter, redraws, and starts any loads queued since.
static void start_path_loads(WindowState& st) {
    uint64_t wid = st.id;
    for (auto& load : st.images.take_loads()) {
        st.app->spawn_background<std::optional<Image>>(
                  [path = load.path, cancelled = load.cancelled, boxes = std::move(load.boxes),
                   source = std::move(load.source)]() -> std::optional<Image> {
                      if (cancelled->load()) return std::nullopt;
                      // A load with a source is decoded scaled to the boxes it was drawn in;
                      // otherwise the file at the path is read at those sizes.
                      if (source) return load_scaled_image(*source, boxes, cancelled);
                      return load_file_picture(path, boxes, cancelled);
                  },
                  [wid, path = load.path, generation = load.generation](std::optional<Image> im, App& app) {
                      Window* w = app.window(wid);
                      if (!w || !w->state().images.finish_load(path, generation, std::move(im))) return;
                      ++w->state().path_image_loads;
                      w->refresh();
                      if (!w->state().images.in_frame()) start_path_loads(w->state());
                  })
            .detach();
    }
}

// ---- paint API ----

static Bounds snap_bounds(Bounds b, float s) {
    // Each edge is snapped, rather than origin and size, so two boxes that share an edge still
    // share it after snapping. The size comes from the snapped edges.
    float l = snap(b.left(), s), t = snap(b.top(), s), r = snap(b.right(), s), bo = snap(b.bottom(), s);
    return {{l, t}, {r - l, bo - t}};
}

static void push_prim(WindowState& st, Primitive p) {
    // With no mask pushed, a very large rectangle stands in for no clipping. opacity_stack needs
    // at least one entry, and draw seeds it with 1.
    p.mask = st.mask_stack.empty() ? Bounds{{-1e6f, -1e6f}, {2e6f, 2e6f}} : st.mask_stack.back();
    p.opacity = st.opacity_stack.back();
    st.scene.primitives.push_back(std::move(p));
}

void Window::paint_quad(const Quad& q0) {
    Quad q = q0;
    float s = s_->scale;
    q.bounds = snap_bounds(q.bounds, s);
    // A positive border is at least one device pixel and is rounded to whole device pixels; a zero
    // border stays zero. For example, 0.3 at scale 2 becomes max(1, round(0.6)) / 2 = 0.5.
    auto snap_border = [s](float w) { return w <= 0 ? 0.f : std::max(1.f, std::round(w * s)) / s; };
    q.border_widths = {snap_border(q.border_widths.top), snap_border(q.border_widths.right),
                       snap_border(q.border_widths.bottom), snap_border(q.border_widths.left)};
    // Radii are capped at half the shorter side of the snapped box. For example, a 40x20 box with
    // radius 15 gets 10.
    float half = std::min(q.bounds.size.width, q.bounds.size.height) / 2;
    q.radii = {std::min(q.radii.top_left, half), std::min(q.radii.top_right, half),
               std::min(q.radii.bottom_right, half), std::min(q.radii.bottom_left, half)};
    push_prim(*s_, Primitive{q, {}, 1});
}

// Each shadow is offset, then grown by its spread on every side, with corner radii grown by the
// spread but not below 0. A negative spread can shrink the box away entirely. For example, 100x50
// with spread -30 becomes 40x-10 and is skipped.
void Window::paint_shadows(Bounds bounds, Corners<float> radii, const std::vector<BoxShadow>& shadows) {
    for (auto& sh : shadows) {
        Bounds b = bounds;
        b.origin = b.origin + sh.offset;
        b.origin.x -= sh.spread;
        b.origin.y -= sh.spread;
        b.size.width += 2 * sh.spread;
        b.size.height += 2 * sh.spread;
        if (b.size.width <= 0 || b.size.height <= 0) continue;
        Corners<float> r = radii;
        for (float* c : {&r.top_left, &r.top_right, &r.bottom_right, &r.bottom_left}) *c = std::max(0.f, *c + sh.spread);
        push_prim(*s_, Primitive{ShadowPrim{snap_bounds(b, s_->scale), r, sh.color, sh.blur}, {}, 1});
    }
}

void Window::paint_image(Bounds bounds, Corners<float> radii, const Image& image, Sampling sampling) {
    // A large undecoded image is not drawn itself. The cache is asked for a scaled copy and told
    // the device-pixel size drawn, and nothing is painted until a scaled copy exists.
    if (large_undecoded(image)) {
        // Decoded on the background executor at the size drawn, and drawn once it came.
        const std::string key = ImageCache::key_of(image);
        auto scaled = s_->images.scaled_image(image);
        s_->images.drawn(key, {bounds.size.width * s_->scale, bounds.size.height * s_->scale}, ObjectFit::Fill);
        if (!s_->images.in_frame()) start_path_loads(*s_);
        if (!scaled) return;
        s_->images.painted(*scaled);
        push_prim(*s_, Primitive{ImagePrim{*scaled, snap_bounds(bounds, s_->scale), radii, sampling}, {}, 1});
        return;
    }
    // Telling the cache which images were painted lets it know what this frame still uses.
    s_->images.painted(image);
    push_prim(*s_, Primitive{ImagePrim{image, snap_bounds(bounds, s_->scale), radii, sampling}, {}, 1});
}

void Window::paint_svg(Bounds bounds, const std::string& path, Rgba color, float rotation) {
    push_prim(*s_, Primitive{SvgPrim{path, snap_bounds(bounds, s_->scale), color, rotation}, {}, 1});
}

void Window::paint_glyph(const GlyphPrim& g) { push_prim(*s_, Primitive{g, {}, 1}); }

void Window::paint_texture(Bounds bounds, const GpuTexture& texture, Corners<float> radii, Sampling sampling) {
    push_prim(*s_, Primitive{TexturePrim{texture.id, snap_bounds(bounds, s_->scale), radii, sampling}, {}, 1});
}

Gpu* Window::gpu() { return s_->platform ? s_->platform->gpu() : nullptr; }

void Window::paint_underline(Bounds bounds, Rgba color, bool wavy) {
    // Unlike the other primitives, underlines are pushed with unsnapped bounds.
    push_prim(*s_, Primitive{UnderlinePrim{bounds, color, wavy}, {}, 1});
}

void Window::with_content_mask(Bounds mask, const std::function<void()>& fn) {
    // The new mask is snapped and then intersected with the current top of the stack, so nested
    // masks can only narrow. It is popped once fn returns.
    Bounds m = snap_bounds(mask, s_->scale);
    if (!s_->mask_stack.empty()) m = m.intersect(s_->mask_stack.back());
    s_->mask_stack.push_back(m);
    fn();
    s_->mask_stack.pop_back();
}

void Window::set_cursor_style(Cursor c) { s_->paint_cursor = c; }
Bounds Window::content_mask() const {
    // With no mask pushed, the content mask is the whole window.
    return s_->mask_stack.empty() ? Bounds{{0, 0}, s_->size} : s_->mask_stack.back();
}
float Window::paint_opacity() const { return s_->opacity_stack.back(); }

Result<void> Window::capture_png(const std::string& path) {
    if (!s_->platform) return fail("window not found");
    // Marking the window dirty lets a fresh frame be drawn for the capture. Without a platform
    // window it fails at once.
    refresh();
    return s_->platform->capture_png(path);
}

const Scene& Window::scene() const { return s_->scene; }
Cursor Window::cursor() const { return s_->cursor; }
const Element* Window::root_element() const { return s_->tree.get(); }

// ---- frame ----

namespace {

// The text style starts from the parent's resolved values and overrides each field the style sets.
// The line height is recomputed after the size, so an inherited factor scales with a new size; for
// example, size 16 with factor 1.25 gives 20. An inherited pixel height stays fixed. A line_height
// length that doesn't resolve falls back to factor 1.25, and an explicit factor replaces any pixel
// height.
void resolve_text(const TextStyle& t, const ResolvedText& parent, float rem, ResolvedText& out) {
    out = parent;
    if (t.color) out.color = *t.color;
    if (t.size) out.size = t.size->resolve(parent.size, rem).value_or(parent.size);
    if (t.line_height) {
        out.line_height_px = t.line_height->resolve(out.size, rem);
        if (!out.line_height_px) out.line_height_factor = 1.25f;
    }
    if (t.line_height_factor) {
        out.line_height_px.reset();
        out.line_height_factor = *t.line_height_factor;
    }
    out.line_height = out.line_height_px ? *out.line_height_px : out.size * out.line_height_factor;
    if (t.family) out.family = *t.family;
    if (t.weight) out.weight = *t.weight;
    if (t.italic) out.italic = *t.italic;
    if (t.features) out.features = *t.features;
    if (t.fallbacks) out.fallbacks = *t.fallbacks;
    if (t.nowrap) out.nowrap = *t.nowrap;
    if (t.ellipsis) out.ellipsis = *t.ellipsis;
    if (t.line_clamp) out.line_clamp = *t.line_clamp;
    if (t.align) out.align = *t.align;
    if (t.background) out.background = t.background;
    if (t.underline) out.underline = *t.underline;
    if (t.line_through) out.line_through = *t.line_through;
}

// Views and animations never stay in the tree: prepare replaces each with its first child.
bool is_transparent_wrapper(const Element& e) {
    std::string k = e.kind();
    return k == "view" || k == "animation";
}

// Every cached view being rendered records this slot with its current notify count. A later
// notification then makes their trees stale.
void note_view_drawn(WindowState& st, const std::shared_ptr<EntitySlot>& slot) {
    st.views_drawn.insert(slot->id);
    for (auto* c : st.cache_stack) c->deps.push_back({slot, slot->id, slot->notifies});
}

// A cached tree is stale when any of these holds: it has no children yet, it asked for an
// animation frame, the scale changed, its wake time has passed, or any view it drew was released,
// expired or notified since.
bool cached_tree_current(const CachedViewElement& c, float scale, Instant now) {
    if (c.kids.empty() || c.wants_frame || c.scale != scale) return false;
    if (c.wake_at && now >= *c.wake_at) return false;
    for (auto& d : c.deps) {
        auto s = d.slot.lock();
        if (!s || s->released || s->notifies != d.notifies) return false;
    }
    return true;
}

void prepare(AnyElement& slot, Element* parent, const std::string& prefix, const ResolvedText& inherited,
             Window& w, App& app, int depth = 0);

// Reuses the last frame's tree of a cached view when nothing it drew changed; renders it otherwise.
void prepare_cached(CachedViewElement& cv, const std::string& prefix, Window& w, App& app) {
    auto& st = w.state();
    float scale = w.scale_factor();
    Instant now = app.now();
    CachedViewElement* old = nullptr;
    if (cv.slot)
        if (auto it = st.cached_views.find(cv.slot->id); it != st.cached_views.end()) old = it->second;
    bool reuse = false;
    if (old == &cv) {
        reuse = cached_tree_current(cv, scale, now);
    } else if (old && cached_tree_current(*old, scale, now)) {
        cv.kids = std::move(old->kids);
        old->kids.clear();
        cv.deps = old->deps;
        cv.animation_keys = old->animation_keys;
        cv.renders = old->renders;
        cv.scale = old->scale;
        cv.wants_frame = false;
        cv.wake_at = old->wake_at;
        reuse = true;
    }
    // Moving the entry from the old map to the next one means a second element for the same slot
    // in this frame finds no old tree to take.
    if (cv.slot) {
        st.next_cached_views[cv.slot->id] = &cv;
        st.cached_views.erase(cv.slot->id);
    }
    // Reusing replays what rendering would have recorded. The views are marked drawn, dependencies
    // and animation keys are passed to the enclosing caches, animation starts are kept alive, and
    // the wake time is asked for again. The kids are still prepared so their parent links, ids and
    // inherited text are set for this frame.
    if (reuse) {
        for (auto& d : cv.deps) st.views_drawn.insert(d.id);
        for (auto* c : st.cache_stack) {
            c->deps.insert(c->deps.end(), cv.deps.begin(), cv.deps.end());
            c->animation_keys.insert(c->animation_keys.end(), cv.animation_keys.begin(), cv.animation_keys.end());
        }
        for (auto& k : cv.animation_keys)
            if (auto it = st.animation_starts.find(k); it != st.animation_starts.end())
                st.seen_animation_starts[k] = it->second;
        if (cv.wake_at) w.request_frame_at(*cv.wake_at);  // for the window and the cached views around
        for (auto& k : cv.kids) prepare(k, &cv, prefix, cv.text, w, app);
        return;
    }
    cv.kids.clear();
    cv.deps.clear();
    cv.animation_keys.clear();
    cv.wake_at.reset();
    cv.scale = scale;
    if (cv.slot) note_view_drawn(st, cv.slot);
    if (cv.slot) cv.deps.push_back({cv.slot, cv.slot->id, cv.slot->notifies});
    // The frame flag is cleared around rendering, so afterwards it shows whether this subtree
    // asked for a frame. The outer value is then restored, combined with this result.
    bool frame_before = st.animation_frame;
    st.animation_frame = false;
    ++cv.renders;
    st.cache_stack.push_back(&cv);
    if (cv.render)
        if (AnyElement content = cv.render(w, app)) cv.kids.push_back(std::move(content));
    for (auto& k : cv.kids) prepare(k, &cv, prefix, cv.text, w, app);
    st.cache_stack.pop_back();
    // A subtree that asked for frames is rendered again next frame rather than reused. Every
    // enclosing cached view must render again too.
    cv.wants_frame = st.animation_frame;
    st.animation_frame = frame_before || cv.wants_frame;
    if (cv.wants_frame)
        for (auto* c : st.cache_stack) c->wants_frame = true;
}

// Expands views and animations in place, then fills parent links, ids, inherited text and rem.
void prepare(AnyElement& slot, Element* parent, const std::string& prefix, const ResolvedText& inherited,
             Window& w, App& app, int depth) {
    auto& st = w.state();
    // Wrappers are unwrapped in place, at most 64 deep within one slot. After that the loop stops
    // and whatever is in the slot is prepared as a plain element.
    while (slot && is_transparent_wrapper(*slot)) {
        Element& e = *slot;
        e.global_id = e.element_id ? (prefix.empty() ? *e.element_id : prefix + "/" + *e.element_id) : prefix;
        if (auto* v = dynamic_cast<ViewElement*>(&e)) {
            if (v->slot) note_view_drawn(st, v->slot);
        }
        if (auto* a = dynamic_cast<AnimationElement*>(&e)) {
            // An animation's key is built from the prefix and its animation id, independent of any
            // element id. It stays stable from frame to frame as long as its position under ids
            // does.
            a->global_id = prefix.empty() ? a->animation_id : prefix + "/" + a->animation_id;
            bool frame_before = st.animation_frame;
            st.animation_frame = false;
            e.expand(w, app);
            bool running = st.animation_frame;
            st.animation_frame = frame_before || running;
            for (auto* c : st.cache_stack) {
                c->animation_keys.push_back(a->global_id);
                if (running) c->wants_frame = true;
            }
        } else {
            e.expand(w, app);
        }
        // The first child is moved out before the slot is reassigned, because reassigning destroys
        // the wrapper that owns it. Any further children of a wrapper are dropped.
        AnyElement inner = e.kids.empty() ? AnyElement() : std::move(e.kids.front());
        slot = std::move(inner);
        if (++depth > 64) break;
    }
    // An empty slot becomes an empty div, so every slot holds an element once prepare is done.
    if (!slot) slot = AnyElement(div());
    Element& e = *slot;
    e.parent = parent;
    e.rem = w.rem_size();
    // Ids compose with slashes. For example, prefix "a" and id "b" give "a/b". An element without
    // an id gets an empty global id, and its children keep the parent's prefix.
    e.global_id = e.element_id ? (prefix.empty() ? *e.element_id : prefix + "/" + *e.element_id) : std::string();
    resolve_text(e.style.text, inherited, e.rem, e.text);
    const std::string& child_prefix = e.element_id ? e.global_id : prefix;
    // Cached views handle their own children, deciding there whether to reuse or render.
    if (auto* cv = dynamic_cast<CachedViewElement*>(&e)) {
        prepare_cached(*cv, child_prefix, w, app);
        return;
    }
    for (auto& k : e.kids) prepare(k, &e, child_prefix, e.text, w, app);
}

Point& scroll_offset_for(WindowState& st, Element& e) {
    // Elements with a scroll handle keep their offset in the handle. Others keep it in the window
    // map under their global id, created at zero on first use.
    if (e.scroll_handle) return e.scroll_handle->state().offset;
    return st.scroll_offsets[e.global_id];
}

// Absolute bounds, masks, scroll clamping and hitboxes, in tree order.
void place(Element& e, Point parent_origin, Point scroll, Bounds mask, WindowState& st, Window& w, App& app,
           std::map<std::string, Point>& seen_scroll, bool deferring = true) {
    // A deferred element is queued with the origin and scroll it would have had. place_deferred
    // places it after the whole tree with a window-sized mask, so its hitboxes come later and sit
    // in front.
    if (deferring && dynamic_cast<Deferred*>(&e)) {
        st.deferred_places.push_back({&e, parent_origin, scroll});
        return;
    }
    // The element's position is its parent's origin plus its offset within the parent, minus the
    // parent's scroll offset.
    e.bounds.origin = {parent_origin.x + e.rel.x - scroll.x, parent_origin.y + e.rel.y - scroll.y};
    e.mask = mask;
    // An anchored element flips to the left of or above its anchor when it would overflow the
    // window and there is room on the other side, then is clamped inside. For example, window
    // width 800, anchor x 750 and width 100 give x 650. Its mask becomes the whole window.
    if (auto* a = dynamic_cast<Anchored*>(&e)) {
        Size win = st.size, sz = e.bounds.size;
        Point p = a->anchor;
        if (p.x + sz.width > win.width && p.x - sz.width >= 0) p.x -= sz.width;
        if (p.y + sz.height > win.height && p.y - sz.height >= 0) p.y -= sz.height;
        p.x = std::clamp(p.x, 0.f, std::max(0.f, win.width - sz.width));
        p.y = std::clamp(p.y, 0.f, std::max(0.f, win.height - sz.height));
        e.bounds.origin = p;
        e.mask = mask = Bounds{{0, 0}, win};
    }
    e.layout_cache.clear();
    Bounds child_mask = mask;
    const Style& s = e.style;
    float bl = s.border.left.resolve(std::nullopt, e.rem).value_or(0);
    float bt = s.border.top.resolve(std::nullopt, e.rem).value_or(0);
    float br = s.border.right.resolve(std::nullopt, e.rem).value_or(0);
    float bb = s.border.bottom.resolve(std::nullopt, e.rem).value_or(0);
    // This is the box inside the borders. Overflow clipping and scroll viewports use it.
    Bounds pad{{e.bounds.origin.x + bl, e.bounds.origin.y + bt},
               {e.bounds.size.width - bl - br, e.bounds.size.height - bt - bb}};
    // Clipping is per axis. A non-visible overflow clips children to the padding box on that axis
    // only, leaving the other axis effectively unbounded.
    if (s.overflow_x != Overflow::Visible) {
        Bounds clip{{pad.origin.x, -1e6f}, {pad.size.width, 2e6f}};
        child_mask = child_mask.intersect(clip);
    }
    if (s.overflow_y != Overflow::Visible) {
        Bounds clip{{-1e6f, pad.origin.y}, {2e6f, pad.size.height}};
        child_mask = child_mask.intersect(clip);
    }
    Point child_scroll{0, 0};
    bool scrolls = s.overflow_x == Overflow::Scroll || s.overflow_y == Overflow::Scroll;
    // The largest offset is content plus padding minus the viewport, and never below 0. For
    // example, content height 500, padding 10 and 10, and a viewport of 300 give 220. Vertical
    // padding percentages are also resolved against the width.
    if (scrolls) {
        float pl = s.padding.left.resolve(e.bounds.size.width, e.rem).value_or(0);
        float pr = s.padding.right.resolve(e.bounds.size.width, e.rem).value_or(0);
        float pt = s.padding.top.resolve(e.bounds.size.width, e.rem).value_or(0);
        float pb = s.padding.bottom.resolve(e.bounds.size.width, e.rem).value_or(0);
        Point maxo{s.overflow_x == Overflow::Scroll ? std::max(0.f, e.content_size.width + pl + pr - pad.size.width) : 0,
                   s.overflow_y == Overflow::Scroll ? std::max(0.f, e.content_size.height + pt + pb - pad.size.height)
                                                    : 0};
        Point& off = scroll_offset_for(st, e);
        if (e.scroll_handle) {
            auto& ss = e.scroll_handle->state();
            ss.max_offset = maxo;
            ss.viewport = pad;
            ss.child_bounds.clear();
            for (auto& k : e.kids)
                ss.child_bounds.push_back({{k->rel.x - bl, k->rel.y - bt}, k->bounds.size});
            // A pending scroll_to is used once. If the item starts above the view or is taller
            // than it, its top is aligned; if it ends below the view, its bottom is aligned. For
            // example, a view of 300, offset 0, and an item at 400 with height 50 give offset 150.
            if (ss.pending_scroll_to) {
                size_t i = *ss.pending_scroll_to;
                ss.pending_scroll_to.reset();
                if (i < ss.child_bounds.size()) {
                    Bounds cb = ss.child_bounds[i];
                    if (cb.top() < off.y || cb.size.height > pad.size.height) off.y = cb.top();
                    else if (cb.bottom() > off.y + pad.size.height) off.y = cb.bottom() - pad.size.height;
                    if (cb.left() < off.x || cb.size.width > pad.size.width) off.x = cb.left();
                    else if (cb.right() > off.x + pad.size.width) off.x = cb.right() - pad.size.width;
                }
            }
        }
        // The offset is clamped after any scroll_to, so a target near the end stops at the largest
        // offset.
        off.x = std::clamp(off.x, 0.f, maxo.x);
        off.y = std::clamp(off.y, 0.f, maxo.y);
        child_scroll = off;
        // Only window-held offsets of elements placed this frame go into seen_scroll. draw then
        // replaces the map with it, so offsets for ids no longer drawn are dropped.
        if (!e.scroll_handle && !e.global_id.empty()) seen_scroll[e.global_id] = off;
    }
    if (e.needs_hitbox()) {
        // Hitbox order is placement order, so later entries are in front. The hitbox is clipped by
        // the mask it inherited, not by the mask it gives its children.
        e.hitbox = (int)st.hitboxes.size();
        st.hitboxes.push_back({&e, e.bounds.intersect(mask)});
    } else {
        e.hitbox = -1;
    }
    // Prepaint runs once the element's bounds and mask are set and before its children are placed.
    e.prepaint_content(w, app);
    for (auto& k : e.kids) place(*k, e.bounds.origin, child_scroll, child_mask, st, w, app, seen_scroll);
}

void place_deferred(WindowState& st, Window& w, App& app, std::map<std::string, Point>& seen_scroll) {
    // Placing a deferred element can queue further deferred elements below it. So the list is
    // walked by index, which stays valid when the vector grows.
    for (size_t i = 0; i < st.deferred_places.size(); ++i) {
        auto d = st.deferred_places[i];
        place(*d.element, d.parent_origin, d.scroll, Bounds{{0, 0}, st.size}, st, w, app, seen_scroll, false);
    }
}

Corners<float> resolve_radii(const Style& s, const Bounds& b, float rem) {
    // Fully rounded means half the shorter side. Percentage radii are resolved against the width.
    if (s.rounded_full) {
        float r = std::min(b.size.width, b.size.height) / 2;
        return Corners<float>::all(r);
    }
    return {s.radii.top_left.resolve(b.size.width, rem).value_or(0), s.radii.top_right.resolve(b.size.width, rem).value_or(0),
            s.radii.bottom_right.resolve(b.size.width, rem).value_or(0),
            s.radii.bottom_left.resolve(b.size.width, rem).value_or(0)};
}

void paint_element(Element& e, WindowState& st, Window& w, App& app, const std::set<std::string>& hovered_groups,
                   bool deferring = true) {
    // An invisible element hides its whole subtree and contributes no primitives.
    if (!e.style.visible) return;
    if (deferring && dynamic_cast<Deferred*>(&e)) {
        st.deferred_paints.push_back(&e);
        return;
    }
    // The style is refined on a copy in a fixed order: hover, group hover, active, then focus, so
    // later refinements win where they overlap.
    Style s = e.style;
    if (e.hovered) e.hover_style.apply(s);
    for (auto& [g, r] : e.group_hover_styles)
        if (hovered_groups.count(g)) r.apply(s);
    if (!e.global_id.empty() && e.global_id == st.active_id) e.active_style.apply(s);
    if (e.tracked_focus && st.focused == e.tracked_focus->id()) e.focus_refinement.apply(s);
    // A text color changed by a refinement is written into the resolved text, so paint_content
    // draws in it.
    if (s.text.color && (!e.style.text.color || !(*s.text.color == *e.style.text.color))) e.text.color = *s.text.color;
    // The first hovered element in paint order that has a cursor sets the frame's cursor; later
    // ones don't replace it.
    if (e.hovered && s.cursor) st.paint_cursor = st.paint_cursor ? st.paint_cursor : s.cursor;

    // Opacity multiplies down the tree. For example, 0.5 inside 0.5 paints at 0.25. It stays
    // pushed while the kids paint, but the mask is popped first, since each child carries its own
    // mask from place.
    st.opacity_stack.push_back(st.opacity_stack.back() * std::clamp(s.opacity, 0.f, 1.f));
    st.mask_stack.push_back(e.mask);
    Corners<float> radii = resolve_radii(s, e.bounds, e.rem);
    if (!s.shadows.empty()) w.paint_shadows(e.bounds, radii, s.shadows);
    Edges<float> bw{s.border.top.resolve(std::nullopt, e.rem).value_or(0),
                    s.border.right.resolve(std::nullopt, e.rem).value_or(0),
                    s.border.bottom.resolve(std::nullopt, e.rem).value_or(0),
                    s.border.left.resolve(std::nullopt, e.rem).value_or(0)};
    // A border is painted only when some side has width and its color is not fully transparent.
    bool has_border = (bw.top > 0 || bw.right > 0 || bw.bottom > 0 || bw.left > 0) && s.border_color.a > 0;
    if (!s.background.is_transparent() || has_border)
        w.paint_quad(Quad{e.bounds, radii, s.background, has_border ? bw : Edges<float>{}, s.border_color});
    e.paint_content(w, app);
    st.mask_stack.pop_back();
    for (auto& k : e.kids) paint_element(*k, st, w, app, hovered_groups);
    st.opacity_stack.pop_back();
}

void collect_hovered(WindowState& st) {
    std::set<const Element*> hovered;
    // The walk goes from the front-most hitbox backwards. It stops after the first blocking
    // element, which itself counts as hovered, so nothing behind it is.
    for (int i = (int)st.hitboxes.size() - 1; i >= 0; --i) {
        auto& h = st.hitboxes[i];
        if (!h.bounds.contains(st.mouse)) continue;
        hovered.insert(h.element);
        if (h.element->blocks_mouse) break;
    }
    // An element inside a hovered one counts through its own hitbox only.
    st.hovered = std::move(hovered);
}

void mark_hovered(Element& e, const std::set<const Element*>& h) {
    e.hovered = h.count(&e) > 0;
    for (auto& k : e.kids) mark_hovered(*k, h);
}

void dump(const Element& e, int depth, const WindowState& st, std::ostringstream& o) {
    // Each level indents two spaces, then come the kind, the id, the bounds, the description and
    // any context, focus or hover markers.
    o << std::string(depth * 2, ' ') << e.kind();
    if (!e.global_id.empty()) o << " #" << e.global_id;
    char buf[96];
    snprintf(buf, sizeof buf, " %g %g %g %g", e.bounds.origin.x, e.bounds.origin.y, e.bounds.size.width,
             e.bounds.size.height);
    o << buf;
    auto d = e.describe();
    if (!d.empty()) o << " " << d;
    if (e.context_name) o << " [" << *e.context_name << "]";
    if (e.tracked_focus && st.focused == e.tracked_focus->id()) o << " (focused)";
    if (e.hovered) o << " (hover)";
    o << "\n";
    for (auto& k : e.kids) dump(*k, depth + 1, st, o);
}

const Element* find_by_id(const Element* e, const std::string& id) {
    if (!e) return nullptr;
    if (e->global_id == id) return e;
    for (auto& k : e->kids)
        if (auto* f = find_by_id(k.get(), id)) return f;
    return nullptr;
}

}  // namespace

void detail::prepare_subtree(AnyElement& slot, Element* parent, const std::string& prefix,
                             const ResolvedText& inherited, Window& w, App& app) {
    // This forwards to prepare with depth 0, for a subtree to get the same expansion, ids and
    // inherited text as the main tree.
    prepare(slot, parent, prefix, inherited, w, app);
}

std::string Window::dump_tree() const {
    std::ostringstream o;
    if (s_->tree) dump(*s_->tree, 0, *s_, o);
    return o.str();
}

std::optional<Bounds> Window::bounds_of(const std::string& id) const {
    // The lookup uses the last drawn tree, so the bounds are as of that frame.
    auto* e = find_by_id(s_->tree.get(), id);
    if (!e) return std::nullopt;
    return e->bounds;
}

// Puts an overlay above the root; the root keeps filling the window.
static AnyElement wrap_root(AnyElement root, AnyElement overlay) {
    // The root is forced to 100% width and height, so adding the wrapper leaves its layout
    // unchanged. The overlay covers the window at absolute 0,0. An empty root is returned as is
    // and the overlay is dropped.
    if (!root) return root;
    root->style.width = relative(1);
    root->style.height = relative(1);
    return AnyElement(div().size_full().child(std::move(root)).child(
        div().absolute().left(px(0)).top(px(0)).size_full().child(std::move(overlay))));
}

void Window::draw() {
    // A removed window or one without a root just clears the dirty flag.
    if (s_->removed || !s_->render_root) {
        s_->dirty = false;
        return;
    }
    App& app = *s_->app;
    auto& as = app.state();
    // The frame runs as one update, so effects queued by render, prepaint and paint flush once at
    // the end.
    ++as.update_depth;
    s_->dirty = false;
    s_->animation_frame = false;
    s_->drawing = true;
    s_->frame_at.reset();
    s_->views_drawn.clear();
    // begin_frame makes image requests queue while drawing. The loads then start after presenting,
    // sized from the boxes drawn.
    s_->images.begin_frame();
    if (s_->root_slot) s_->views_drawn.insert(s_->root_slot->id);
    s_->seen_animation_starts.clear();
    s_->next_cached_views.clear();
    s_->cache_stack.clear();
    s_->next_list_scrolls.clear();

    AnyElement root = s_->render_root(*this, app);
    if (s_->options.decorations == WindowDecorations::Client && s_->buttons_visible && root) {
        Point at{12, 14};
        // The buttons default to 12,14 unless the titlebar options give a position.
        if (s_->options.titlebar && s_->options.titlebar->traffic_light_position)
            at = *s_->options.titlebar->traffic_light_position;
        root = wrap_root(std::move(root), window_buttons(*this, at));
    }
    if (s_->tooltip_shown) {
        // The tooltip's owner is found by id in the previous frame's tree and built fresh, 16 px
        // below where the pointer rested. If the owner is gone, the tooltip is dropped.
        auto* owner = s_->tree ? find_by_id(s_->tree.get(), s_->tooltip_owner) : nullptr;
        if (owner && owner->tooltip_builder) {
            AnyElement tip = owner->tooltip_builder(*this, app);
            root = wrap_root(std::move(root), deferred(anchored().position({s_->tooltip_at.x, s_->tooltip_at.y + 16})
                                                           .child(std::move(tip))));
        } else {
            s_->tooltip_shown = false;
        }
    }
    ResolvedText base;
    // Base text is the rem size, 16, with line height 1.25 times that, 20.
    base.size = rem_size();
    base.line_height = base.size * 1.25f;
    prepare(root, nullptr, "", base, *this, app);

    layout_tree(*root, s_->size, *this);

    std::vector<Hitbox> old_hitboxes;
    s_->hitboxes.clear();
    s_->deferred_places.clear();
    s_->deferred_paints.clear();
    std::map<std::string, Point> seen_scroll;
    // The root is placed at the origin with a window-sized mask, and deferred elements go after
    // the main tree.
    place(*root, {0, 0}, {0, 0}, Bounds{{0, 0}, s_->size}, *s_, *this, app, seen_scroll);
    place_deferred(*s_, *this, app, seen_scroll);
    // After prepaint too: list items are built there, and their animations keep their starts.
    s_->animation_starts = s_->seen_animation_starts;
    // Scroll offsets kept for the next frame are only those of scrolling elements placed in this
    // one.
    s_->scroll_offsets = std::move(seen_scroll);
    // Hover is recomputed against the new hitboxes at the last known pointer position, before
    // paint uses it.
    collect_hovered(*s_);
    mark_hovered(*root, s_->hovered);
    std::set<std::string> groups;
    for (auto* h : s_->hovered)
        if (h->group_name) groups.insert(*h->group_name);

    s_->scene.clear();
    s_->paint_cursor.reset();
    s_->mask_stack.clear();
    // Opacity is seeded with 1, so push_prim always has a top entry.
    s_->opacity_stack.assign(1, 1.f);
    // While painting, listeners and input registrations go into next_*. The previous frame's ones
    // keep serving events until the swap below.
    s_->painting = true;
    s_->next_mouse_listeners.clear();
    s_->next_input.reset();
    paint_element(*root, *s_, *this, app, groups);
    for (size_t i = 0; i < s_->deferred_paints.size(); ++i)
        paint_element(*s_->deferred_paints[i], *s_, *this, app, groups, false);
    s_->painting = false;
    s_->mouse_listeners = std::move(s_->next_mouse_listeners);
    s_->next_mouse_listeners.clear();
    s_->input = std::move(s_->next_input);
    s_->next_input.reset();
    Cursor c = s_->paint_cursor.value_or(Cursor::Arrow);
    // The platform is told the cursor only when it changes.
    if (c != s_->cursor && s_->platform) s_->platform->set_cursor(c);
    s_->cursor = c;

    s_->tree = std::move(root);  // the previous frame's elements go here
    // The old tree stays alive until now because cached_views points into it and prepare_cached
    // takes children from it. Both maps are swapped only after paint.
    s_->cached_views = std::move(s_->next_cached_views);
    s_->next_cached_views.clear();
    s_->list_scrolls = std::move(s_->next_list_scrolls);
    s_->next_list_scrolls.clear();
    s_->drawing = false;
    // Requested times up to now have been served by this frame and are dropped; later ones stay
    // and the timer is re-armed for them.
    s_->asked_at.erase(s_->asked_at.begin(), s_->asked_at.upper_bound(app.now()));
    arm_frame_timer();
    text_system().end_frame();
    auto watches = *s_->focus_watches;
    // A watch fires only on a change in its own direction. For example, a focus-in watch fires
    // when containment goes from false to true, and a focus-out watch when it goes from true to
    // false.
    for (auto& fw : watches) {
        bool now = fw->handle.contains_focused(*this);
        bool fire = now != fw->was && now == fw->entering;
        fw->was = now;
        if (fire) fw->fn(*this, app);
    }
    update_text_input();
    // Presented observers run only when the platform reports the scene as shown; headless windows
    // never notify them.
    const bool seen = s_->platform && s_->platform->present(s_->scene);
    s_->images.end_frame();
    start_path_loads(*s_);
    if (seen) {
        auto obs = *s_->presented_observers;
        for (auto& o : obs) (*o)(*this, app);
    }
    --as.update_depth;
    app.flush_effects();
}

// ---- input ----

namespace {

// The path runs from the root down to the focused element. With no focus, or a focus no longer in
// the tree, it is the root alone.
std::vector<Element*> dispatch_path(WindowState& st) {
    std::vector<Element*> path;
    Element* root = st.tree.get();
    if (!root) return path;
    const Element* f = st.focused ? find_focused(root, *st.focused) : nullptr;
    if (!f) return {root};
    for (const Element* e = f; e; e = e->parent) path.push_back(const_cast<Element*>(e));
    std::reverse(path.begin(), path.end());
    return path;
}

// There is one context list per path element, empty for elements without a context name, in the
// same root-to-focus order.
std::vector<std::vector<std::string>> context_path(const std::vector<Element*>& path) {
    std::vector<std::vector<std::string>> out;
    for (auto* e : path) {
        std::vector<std::string> ctx;
        if (e->context_name) ctx.push_back(*e->context_name);
        out.push_back(std::move(ctx));
    }
    return out;
}

// One event's dispatch. It stops when a handler stops propagation or removes the window.
struct Scope {
    App& app;
    const WindowState& st;
    Scope(App& a, const WindowState& w) : app(a), st(w) {
        ++app.state().update_depth;
        app.state().stopped = false;
    }
    ~Scope() {
        app.state().stopped = false;
        --app.state().update_depth;
        app.flush_effects();
    }
    bool stopped() const { return app.state().stopped || st.removed; }
};

// Front-to-back list of hovered hitbox elements.
std::vector<Element*> hovered_front_to_back(WindowState& st) {
    // Hitboxes are walked from last to first, keeping only hovered ones, so the front-most element
    // comes first.
    std::vector<Element*> v;
    for (int i = (int)st.hitboxes.size() - 1; i >= 0; --i)
        if (st.hovered.count(st.hitboxes[i].element)) v.push_back(st.hitboxes[i].element);
    return v;
}

// The window redraws only if a tooltip was visible. Suppressing keeps the tooltip hidden until the
// pointer moves to a different owner.
void hide_tooltip(Window& w, WindowState& st, bool suppress) {
    if (st.tooltip_shown) w.refresh();
    st.tooltip_shown = false;
    st.tooltip_timer.cancel();
    if (suppress) st.tooltip_suppressed = true;
}

// After a 500 ms rest over an element with a tooltip, show it at the pointer.
void track_tooltip(Window& w, WindowState& st, App& app) {
    // The owner is the front-most hovered element that has a tooltip and a global id. A new owner
    // hides any tooltip and lifts suppression. The timer checks on firing that the owner is
    // unchanged and not suppressed, and takes the pointer position at that moment.
    std::string owner;
    for (auto* e : hovered_front_to_back(st))
        if (e->tooltip_builder && !e->global_id.empty()) {
            owner = e->global_id;
            break;
        }
    if (owner != st.tooltip_owner) {
        hide_tooltip(w, st, false);
        st.tooltip_owner = owner;
        st.tooltip_suppressed = false;
    }
    if (owner.empty() || st.tooltip_shown || st.tooltip_suppressed) return;
    uint64_t wid = st.id;
    st.tooltip_timer = app.spawn_after(std::chrono::milliseconds(500), [wid, owner](App& a) {
        Window* win = a.window(wid);
        if (!win) return;
        auto& s = win->state();
        if (s.tooltip_owner != owner || s.tooltip_suppressed) return;
        s.tooltip_shown = true;
        s.tooltip_at = s.mouse;
        win->refresh();
    });
}

// Window-wide listeners of the last frame see the event first; true when one stopped it.
template <class E>
bool run_window_mouse_listeners(Window& w, WindowState& st, App& app, const E& e, const Scope& scope) {
    // The listeners come from the last frame's paint. A copy is iterated so listeners added during
    // dispatch don't run now, and only those registered for this event type are called.
    if (st.mouse_listeners.empty()) return false;
    auto listeners = st.mouse_listeners;
    for (auto& l : listeners) {
        if (l.type != typeid(E)) continue;
        l.fn(&e, w, app);
        if (scope.stopped()) return true;
    }
    return false;
}

void update_hover(Window& w, WindowState& st, App& app) {
    // When the hovered set changes, hover listeners run for each hitbox whose state flipped, in
    // hitbox order. The cursor becomes that of the front-most hovered element with one, or the
    // arrow.
    auto before = st.hovered;
    collect_hovered(st);
    if (before == st.hovered) return;
    w.refresh();
    for (auto& h : st.hitboxes) {
        bool was = before.count(h.element) > 0, is = st.hovered.count(h.element) > 0;
        if (was != is)
            for (auto& fn : h.element->hover_listeners) fn(is, w, app);
    }
    Cursor c = Cursor::Arrow;
    for (auto* e : hovered_front_to_back(st))
        if (e->style.cursor) {
            c = *e->style.cursor;
            break;
        }
    if (c != st.cursor) {
        st.cursor = c;
        if (st.platform) st.platform->set_cursor(c);
    }
}

}  // namespace

void Window::handle_mouse_move(const MouseMoveEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    s_->mouse = e.position;
    update_hover(*this, *s_, app);
    track_tooltip(*this, *s_, app);
    // Window-wide listeners run before element listeners, and element listeners run front to back
    // until one stops propagation.
    if (run_window_mouse_listeners(*this, *s_, app, e, scope)) return;
    for (auto* el : hovered_front_to_back(*s_)) {
        for (auto& fn : el->mouse_move_listeners) {
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
    }
}

void Window::handle_mouse_down(const MouseDownEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    s_->mouse = e.position;
    update_hover(*this, *s_, app);
    // Pressing hides the tooltip and suppresses it until the pointer reaches another owner.
    hide_tooltip(*this, *s_, true);
    s_->pressed_button = e.button;
    s_->last_down = e;
    s_->pressed_ids.clear();
    s_->active_id.clear();
    auto hovered = hovered_front_to_back(*s_);
    // Clickable hovered elements with ids are remembered by id for the release. Only the
    // front-most element with an active style becomes active.
    for (auto* el : hovered) {
        if (!el->click_listeners.empty() && !el->global_id.empty()) s_->pressed_ids.push_back(el->global_id);
        if (s_->active_id.empty() && !el->global_id.empty() && !el->active_style.changes.empty())
            s_->active_id = el->global_id;
    }
    if (!s_->active_id.empty()) refresh();
    if (run_window_mouse_listeners(*this, *s_, app, e, scope)) return;
    for (auto* el : hovered) {
        for (auto& [b, fn] : el->mouse_down_listeners) {
            if (b != e.button) continue;
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
    }
}

void Window::handle_mouse_up(const MouseUpEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    s_->mouse = e.position;
    update_hover(*this, *s_, app);
    s_->pressed_button.reset();
    if (!s_->active_id.empty()) refresh();
    s_->active_id.clear();
    auto pressed = std::move(s_->pressed_ids);
    s_->pressed_ids.clear();
    if (run_window_mouse_listeners(*this, *s_, app, e, scope)) return;
    // Capture: releases outside an element.
    for (auto& h : s_->hitboxes) {
        if (s_->hovered.count(h.element)) continue;
        for (auto& [b, fn] : h.element->mouse_up_out_listeners) {
            if (b != e.button) continue;
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
    }
    auto hovered = hovered_front_to_back(*s_);
    for (auto* el : hovered) {
        for (auto& [b, fn] : el->mouse_up_listeners) {
            if (b != e.button) continue;
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
    }
    // A click needs the release to match the last press's button and the element to have been
    // pressed. The match is by id, so an element rebuilt between press and release still gets its
    // click.
    if (e.button != s_->last_down.button) return;
    ClickEvent click{s_->last_down, e};
    for (auto* el : hovered) {
        if (el->click_listeners.empty() || el->global_id.empty()) continue;
        if (std::find(pressed.begin(), pressed.end(), el->global_id) == pressed.end()) continue;
        for (auto& fn : el->click_listeners) {
            fn(click, *this, app);
            if (scope.stopped()) return;
        }
    }
}

void Window::handle_scroll(const ScrollWheelEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    s_->mouse = e.position;
    update_hover(*this, *s_, app);
    if (run_window_mouse_listeners(*this, *s_, app, e, scope)) return;
    // Each hovered element, front to back, first gets its scroll listeners. Then, if it scrolls,
    // the delta is subtracted from its offset. The first element whose offset moves consumes the
    // event; one already at its limit passes it to the elements behind.
    for (auto* el : hovered_front_to_back(*s_)) {
        for (auto& fn : el->scroll_listeners) {
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
        const Style& s = el->style;
        if (s.overflow_x != Overflow::Scroll && s.overflow_y != Overflow::Scroll) continue;
        Point& off = scroll_offset_for(*s_, *el);
        // Without a handle there is no recorded maximum, so a huge one is used and the clamp below
        // against the border box takes its place.
        Point maxo = el->scroll_handle ? el->scroll_handle->max_offset() : Point{1e9f, 1e9f};
        Point d = e.delta.pixels();
        Point before = off;
        if (s.overflow_x == Overflow::Scroll) off.x = std::clamp(off.x - d.x, 0.f, maxo.x);
        if (s.overflow_y == Overflow::Scroll) off.y = std::clamp(off.y - d.y, 0.f, maxo.y);
        if (!el->scroll_handle) {
            // Window-held offsets are clamped at the next layout; compare against the element's extent.
            float vh = el->bounds.size.height, vw = el->bounds.size.width;
            off.y = std::clamp(off.y, 0.f, std::max(0.f, el->content_size.height - vh));
            off.x = std::clamp(off.x, 0.f, std::max(0.f, el->content_size.width - vw));
        }
        if (!(off == before)) {
            refresh();
            return;
        }
    }
}

void Window::handle_file_drop(const FileDropEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    // A negative x means the drop carries no position, so the last pointer position is used.
    if (e.position.x >= 0) s_->mouse = e.position;
    update_hover(*this, *s_, app);
    // Only the front-most hovered element with drop listeners gets the drop, and all of its
    // listeners run.
    for (auto* el : hovered_front_to_back(*s_)) {
        if (el->drop_listeners.empty()) continue;
        for (auto& fn : el->drop_listeners) fn(e, *this, app);
        return;
    }
}

// Capture listeners run from root to focus, then normal listeners from focus to root, then the
// app. A handler stops dispatch unless it sets propagating. The result says whether anything
// handled the action.
static bool dispatch_action_on_path(Window& w, WindowState& st, App& app, const Action& action,
                                    const std::vector<Element*>& path) {
    auto& as = app.state();
    auto type = action.type_id();
    auto run = [&](const ActionFn& fn) {
        as.propagating = false;
        fn(action, w, app);
        bool pass = as.propagating;
        as.propagating = false;
        return !pass;
    };
    for (auto* e : path)
        for (auto& [t, fn] : e->capture_action_listeners)
            if (t == type && run(fn)) return true;
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        for (auto& [t, fn] : (*it)->action_listeners)
            if (t == type && run(fn)) return true;
    return app.dispatch_app_action(action);
}

void Window::dispatch_action(const Action& action) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    dispatch_action_on_path(*this, *s_, app, action, dispatch_path(*s_));
}

bool Window::is_action_available(const Action& action) const {
    // This only checks for a matching listener on the path or in the app; nothing is run.
    auto path = dispatch_path(const_cast<WindowState&>(*s_));
    for (auto* e : path) {
        for (auto& [t, fn] : e->action_listeners)
            if (t == action.type_id()) return true;
        for (auto& [t, fn] : e->capture_action_listeners)
            if (t == action.type_id()) return true;
    }
    for (auto& [t, fn] : s_->app->state().app_actions)
        if (t == action.type_id()) return true;
    return false;
}

void Window::handle_key_down(const KeyDownEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    hide_tooltip(*this, *s_, true);
    auto path = dispatch_path(*s_);
    // Key-down capture runs from root to focus, bubbling from focus to root, then each binding the
    // keymap offers for this keystroke and context. The first binding whose action is handled ends
    // it. Only then does typed text reach the input handler.
    for (auto* el : path)
        for (auto& fn : el->capture_key_down_listeners) {
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        for (auto& fn : (*it)->key_down_listeners) {
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
    auto contexts = context_path(path);
    for (auto* b : app.keymap().candidates(e.keystroke, contexts))
        if (dispatch_action_on_path(*this, *s_, app, *b->action, path)) return;
    // Typed text goes to the focused element's input handler.
    if (e.keystroke.key_char && !e.keystroke.key_char->empty())
        if (auto h = input_handler()) h->replace_text_in_range(std::nullopt, *e.keystroke.key_char, *this);
}

void Window::handle_key_up(const KeyUpEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    auto path = dispatch_path(*s_);
    // Key-up events only bubble, from the focused element to the root.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        for (auto& fn : (*it)->key_up_listeners) {
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
}

void Window::handle_modifiers(const ModifiersChangedEvent& e) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    auto path = dispatch_path(*s_);
    // Modifier changes only bubble, from the focused element to the root.
    for (auto it = path.rbegin(); it != path.rend(); ++it)
        for (auto& fn : (*it)->modifiers_listeners) {
            fn(e, *this, app);
            if (scope.stopped()) return;
        }
}

// ---- text input ----

void Window::add_mouse_listener(std::type_index type, std::function<void(const void*, Window&, App&)> fn) {
    (s_->painting ? s_->next_mouse_listeners : s_->mouse_listeners).push_back({type, std::move(fn)});
}

void Window::handle_input(const FocusHandle& focus, Bounds element_bounds, std::shared_ptr<InputHandler> handler) {
    // Registration is ignored unless the handle holds focus. During paint it goes to next_input,
    // taking effect at the frame's swap.
    if (!handler || !focus.is_focused(*this)) return;
    WindowState::InputRegistration r{focus, element_bounds, std::move(handler)};
    if (s_->painting) s_->next_input = std::move(r);
    else s_->input = std::move(r);
}

std::shared_ptr<InputHandler> Window::input_handler() const {
    // The handle's focus is checked again here, so moving focus disconnects the handler at once
    // rather than at the next frame.
    if (!s_->input || !s_->input->focus.is_focused(*this)) return nullptr;
    return s_->input->handler;
}

void Window::show_character_palette() { s_->app->state().platform->record("show_character_palette"); }

// Turns the platform's text input on while a handler exists, with the candidate window under the marked text
// (else the selection).
void Window::update_text_input() {
    // The candidate rectangle prefers the marked text, then the selection, then the registered
    // element bounds. The platform is told only when on/off or the rectangle changes.
    auto handler = input_handler();
    std::optional<Bounds> rect;
    if (handler) {
        std::optional<Utf16Range> range = handler->marked_text_range(*this);
        if (!range)
            if (auto sel = handler->selected_text_range(*this)) range = sel->range;
        if (range) rect = handler->bounds_for_range(*range, *this);
        if (!rect) rect = s_->input->bounds;
    }
    bool on = handler != nullptr;
    if (on == s_->text_input_on && rect == s_->text_input_rect) return;
    s_->text_input_on = on;
    s_->text_input_rect = rect;
    if (s_->platform) s_->platform->set_text_input(rect);
}

void Window::handle_text_input(const std::string& text) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    if (auto h = input_handler()) h->replace_text_in_range(std::nullopt, text, *this);
}

void Window::handle_composition(const std::string& text, std::optional<Utf16Range> selected) {
    App& app = *s_->app;
    Scope scope(app, *s_);
    // An empty composition is passed without a selection.
    if (auto h = input_handler()) h->replace_and_mark_text_in_range(std::nullopt, text, text.empty() ? std::nullopt : selected, *this);
}

// ---- menus ----

std::string App::key_label(const MenuItem& item) {
    // The label uses the active window's focus contexts. With no active window it looks up the
    // binding without contexts, and an item with no binding gets an empty label.
    if (item.kind != MenuItem::Kind::Action || !item.action) return {};
    std::vector<std::vector<std::string>> path;
    if (Window* w = active_window()) path = context_path(dispatch_path(w->state()));
    const KeyBinding* b = keymap().binding_for(*item.action, path.empty() ? nullptr : &path);
    return b ? b->keystroke.label(os()) : std::string();
}

}  // namespace uifw
