#pragma once
// Elements: built fresh by views each frame, then laid out, prepainted and painted by the window.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "uifw/action.hpp"
#include "uifw/clock.hpp"
#include "uifw/image.hpp"
#include "uifw/input.hpp"
#include "uifw/style.hpp"
#include "uifw/text.hpp"

namespace uifw {

class App;
class Window;
class Element;

namespace detail {
struct EntitySlot;
struct FocusState {
    uint64_t id;
};
struct ScrollState {
    Point offset;
    Point max_offset;
    Bounds viewport;
    std::vector<Bounds> child_bounds;  // relative to the content origin
    std::optional<size_t> pending_scroll_to;
};
}  // namespace detail

// A focus target; elements track it with `track_focus`.
class FocusHandle {
public:
    FocusHandle();
    uint64_t id() const { return s_->id; }
    void focus(Window& window) const;
    bool is_focused(const Window& window) const;
    bool contains_focused(const Window& window) const;
    bool operator==(const FocusHandle& o) const { return s_ == o.s_; }

private:
    std::shared_ptr<detail::FocusState> s_;
};

// Shared scroll position of a scrolling element.
class ScrollHandle {
public:
    ScrollHandle() : s_(std::make_shared<detail::ScrollState>()) {}
    Point offset() const { return s_->offset; }
    void set_offset(Point p) { s_->offset = p; }
    Point max_offset() const { return s_->max_offset; }
    std::optional<Bounds> bounds_for_item(size_t i) const;
    // Brings direct child i into view with the least move at the next prepaint.
    void scroll_to_item(size_t i) { s_->pending_scroll_to = i; }
    detail::ScrollState& state() const { return *s_; }

private:
    std::shared_ptr<detail::ScrollState> s_;
};

// Owns one element; strings become text, entities become their views.
class AnyElement {
public:
    AnyElement() = default;
    AnyElement(std::unique_ptr<Element> e) : e_(std::move(e)) {}
    template <class E>
        requires std::derived_from<std::decay_t<E>, Element> && (!std::is_lvalue_reference_v<E>)
    AnyElement(E&& e) : e_(std::make_unique<std::decay_t<E>>(std::move(e))) {}
    AnyElement(std::string text);
    AnyElement(const char* text) : AnyElement(std::string(text)) {}
    Element* get() const { return e_.get(); }
    Element* operator->() const { return e_.get(); }
    Element& operator*() const { return *e_; }
    explicit operator bool() const { return e_ != nullptr; }
    std::unique_ptr<Element> take() { return std::move(e_); }

private:
    std::unique_ptr<Element> e_;
};

using ClickFn = std::function<void(const ClickEvent&, Window&, App&)>;
using MouseDownFn = std::function<void(const MouseDownEvent&, Window&, App&)>;
using MouseUpFn = std::function<void(const MouseUpEvent&, Window&, App&)>;
using MouseMoveFn = std::function<void(const MouseMoveEvent&, Window&, App&)>;
using ScrollFn = std::function<void(const ScrollWheelEvent&, Window&, App&)>;
using HoverFn = std::function<void(bool, Window&, App&)>;
using KeyDownFn = std::function<void(const KeyDownEvent&, Window&, App&)>;
using KeyUpFn = std::function<void(const KeyUpEvent&, Window&, App&)>;
using ModifiersFn = std::function<void(const ModifiersChangedEvent&, Window&, App&)>;
using DropFn = std::function<void(const FileDropEvent&, Window&, App&)>;
using ActionFn = std::function<void(const Action&, Window&, App&)>;

struct Animation {
    std::chrono::nanoseconds duration{};
    bool repeat = false;
    std::function<float(float)> easing;  // empty: linear
    // 0: continuous, a frame every frame while running. n > 0: the progress moves in whole steps
    // (floor(t * n) / n) and the window draws again only when the next step starts.
    int steps = 0;
};
float ease_linear(float t);
float ease_in_out(float t);
float ease_out_quint(float t);

class Element {
public:
    Element() = default;
    Element(Element&&) = default;
    Element& operator=(Element&&) = default;
    virtual ~Element();

    virtual const char* kind() const { return "div"; }
    // Leaves size themselves through measure; containers lay out children.
    virtual bool is_leaf() const { return false; }
    virtual Size measure(std::optional<float> known_w, std::optional<float> known_h, float avail_w, float avail_h,
                         Window& window) {
        return {};
    }
    // Replaces itself with built content before layout (views, animations); the window calls it once per frame.
    virtual void expand(Window& window, App& app) {}
    virtual void prepaint_content(Window& window, App& app) {}
    virtual void paint_content(Window& window, App& app) {}
    virtual std::string describe() const { return {}; }

    void modify(const std::function<void(Style&)>& f) { f(style); }

    // Declared content.
    Style style;
    std::vector<AnyElement> kids;
    std::optional<std::string> element_id;
    StyleRefinement hover_style, active_style, focus_refinement;
    std::vector<std::pair<std::string, StyleRefinement>> group_hover_styles;
    std::optional<std::string> group_name;
    std::optional<std::string> context_name;
    std::optional<FocusHandle> tracked_focus;
    std::optional<ScrollHandle> scroll_handle;
    bool blocks_mouse = false;
    std::vector<ClickFn> click_listeners;
    std::vector<std::pair<MouseButton, MouseDownFn>> mouse_down_listeners;
    std::vector<std::pair<MouseButton, MouseUpFn>> mouse_up_listeners;
    std::vector<std::pair<MouseButton, MouseUpFn>> mouse_up_out_listeners;
    std::vector<MouseMoveFn> mouse_move_listeners;
    std::vector<ScrollFn> scroll_listeners;
    std::vector<HoverFn> hover_listeners;
    std::vector<KeyDownFn> key_down_listeners, capture_key_down_listeners;
    std::vector<KeyUpFn> key_up_listeners;
    std::vector<ModifiersFn> modifiers_listeners;
    std::vector<DropFn> drop_listeners;
    std::vector<std::pair<std::type_index, ActionFn>> action_listeners, capture_action_listeners;
    std::function<AnyElement(Window&, App&)> tooltip_builder;

    // Frame state, filled by the window.
    Element* parent = nullptr;
    std::string global_id;
    ResolvedText text;
    float rem = 16;
    Bounds bounds;          // border box in window coordinates (scroll applied)
    Point rel;              // border-box origin relative to the parent's border box
    Size content_size;      // children's extent (scrolling)
    Bounds mask;            // clip applied to this element
    int hitbox = -1;        // index into the frame's hitboxes
    bool hovered = false;
    // Layout scratch.
    struct CacheEntry {
        std::optional<float> kw, kh;
        float aw, ah;
        Size out;
        int flags = 0;
    };
    std::vector<CacheEntry> layout_cache;
    bool needs_hitbox() const;
};

// Builder methods for ids, children and listeners.
template <class D>
class Interactive {
public:
    D id(std::string name) {
        self().element_id = std::move(name);
        return std::move(self());
    }
    D id(std::string name, long long index) {
        self().element_id = name + "#" + std::to_string(index);
        return std::move(self());
    }
    D id(long long n) {
        self().element_id = std::to_string(n);
        return std::move(self());
    }
    D child(AnyElement e) {
        if (e) self().kids.push_back(std::move(e));
        return std::move(self());
    }
    D children(std::vector<AnyElement> v) {
        for (auto& e : v)
            if (e) self().kids.push_back(std::move(e));
        return std::move(self());
    }
    template <class F>
    D when(bool c, F&& f) {
        if (c) return f(std::move(self()));
        return std::move(self());
    }
    D hover(StyleBuilder s) { return add(self().hover_style, s); }
    D active(StyleBuilder s) { return add(self().active_style, s); }
    D focus_style(StyleBuilder s) { return add(self().focus_refinement, s); }
    D group(std::string name) {
        self().group_name = std::move(name);
        return std::move(self());
    }
    D group_hover(std::string name, StyleBuilder s) {
        self().group_hover_styles.emplace_back(std::move(name), std::move(s.refinement));
        return std::move(self());
    }
    D block_mouse_() {
        self().blocks_mouse = true;
        return std::move(self());
    }
    D key_context(std::string c) {
        self().context_name = std::move(c);
        return std::move(self());
    }
    D track_focus(const FocusHandle& h) {
        self().tracked_focus = h;
        return std::move(self());
    }
    D track_scroll(const ScrollHandle& h) {
        self().scroll_handle = h;
        return std::move(self());
    }
    D on_click(ClickFn f) { return push(self().click_listeners, std::move(f)); }
    D on_mouse_down(MouseButton b, MouseDownFn f) {
        self().mouse_down_listeners.emplace_back(b, std::move(f));
        return std::move(self());
    }
    D on_mouse_up(MouseButton b, MouseUpFn f) {
        self().mouse_up_listeners.emplace_back(b, std::move(f));
        return std::move(self());
    }
    D on_mouse_up_out(MouseButton b, MouseUpFn f) {
        self().mouse_up_out_listeners.emplace_back(b, std::move(f));
        return std::move(self());
    }
    D on_mouse_move(MouseMoveFn f) { return push(self().mouse_move_listeners, std::move(f)); }
    D on_scroll_wheel(ScrollFn f) { return push(self().scroll_listeners, std::move(f)); }
    D on_hover(HoverFn f) { return push(self().hover_listeners, std::move(f)); }
    D on_key_down(KeyDownFn f) { return push(self().key_down_listeners, std::move(f)); }
    D capture_key_down(KeyDownFn f) { return push(self().capture_key_down_listeners, std::move(f)); }
    D on_key_up(KeyUpFn f) { return push(self().key_up_listeners, std::move(f)); }
    D on_modifiers_changed(ModifiersFn f) { return push(self().modifiers_listeners, std::move(f)); }
    D on_drop_files(DropFn f) { return push(self().drop_listeners, std::move(f)); }
    // Shown 16 px below the pointer after a 500 ms rest over the element (needs an id).
    D tooltip(std::function<AnyElement(Window&, App&)> build) {
        self().tooltip_builder = std::move(build);
        return std::move(self());
    }
    template <class A>
    D on_action(std::function<void(const A&, Window&, App&)> f) {
        self().action_listeners.emplace_back(typeid(A), [f = std::move(f)](const Action& a, Window& w, App& app) {
            f(static_cast<const A&>(a), w, app);
        });
        return std::move(self());
    }
    template <class A>
    D capture_action(std::function<void(const A&, Window&, App&)> f) {
        self().capture_action_listeners.emplace_back(typeid(A), [f = std::move(f)](const Action& a, Window& w, App& app) {
            f(static_cast<const A&>(a), w, app);
        });
        return std::move(self());
    }

private:
    D& self() { return static_cast<D&>(*this); }
    D add(StyleRefinement& r, StyleBuilder& s) {
        for (auto& c : s.refinement.changes) r.changes.push_back(std::move(c));
        return std::move(self());
    }
    template <class V, class F>
    D push(V& v, F f) {
        v.push_back(std::move(f));
        return std::move(self());
    }
};

class Div : public Element, public Styled<Div>, public Interactive<Div> {
public:
    using Element::modify;
    Div block_mouse() { return block_mouse_(); }
};
inline Div div() { return {}; }

class TextElement : public Element, public Styled<TextElement> {
public:
    explicit TextElement(std::string t) : content(std::move(t)) {}
    using Element::modify;
    const char* kind() const override { return "text"; }
    bool is_leaf() const override { return true; }
    Size measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) override;
    void paint_content(Window& w, App& app) override;
    std::string describe() const override;

    std::string content;
    // Laid out lines at the final width.
    struct Line {
        std::string text;
        float width;
    };
    std::vector<Line> lines;
    float laid_width = -1;
    void lay_out(float width, Window& w);
};
inline TextElement text(std::string t) { return TextElement(std::move(t)); }

class Img : public Element, public Styled<Img>, public Interactive<Img> {
public:
    using Element::modify;
    const char* kind() const override { return "img"; }
    bool is_leaf() const override { return true; }
    Size measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) override;
    void paint_content(Window& w, App& app) override;
    std::string describe() const override;
    Img object_fit(ObjectFit f) {
        fit = f;
        return std::move(*this);
    }
    Img sampling(Sampling s) {
        sample = s;
        return std::move(*this);
    }
    std::optional<Image> image;
    std::optional<std::string> path;
    ObjectFit fit = ObjectFit::Fill;
    Sampling sample = Sampling::Linear;
};
inline Img img(Image i) {
    Img e;
    e.image = std::move(i);
    return e;
}
inline Img img(std::string path) {
    Img e;
    e.path = std::move(path);
    return e;
}

class Svg : public Element, public Styled<Svg>, public Interactive<Svg> {
public:
    using Element::modify;
    const char* kind() const override { return "svg"; }
    bool is_leaf() const override { return true; }
    void paint_content(Window& w, App& app) override;
    std::string describe() const override { return asset; }
    Svg path(std::string p) {
        asset = std::move(p);
        return std::move(*this);
    }
    Svg with_transformation(float rotate_radians) {
        rotation = rotate_radians;
        return std::move(*this);
    }
    std::string asset;
    float rotation = 0;
};
inline Svg svg() { return {}; }
inline float rotate(float radians) { return radians; }

class Canvas : public Element, public Styled<Canvas> {
public:
    using Element::modify;
    const char* kind() const override { return "canvas"; }
    bool is_leaf() const override { return true; }
    void prepaint_content(Window& w, App& app) override {
        if (on_prepaint) on_prepaint(bounds, w, app);
    }
    void paint_content(Window& w, App& app) override {
        if (on_paint) on_paint(bounds, w, app);
    }
    std::function<void(Bounds, Window&, App&)> on_prepaint, on_paint;
};
// prepaint(Bounds, Window&, App&) -> S; paint(Bounds, S&, Window&, App&)
template <class P, class Q>
Canvas canvas(P prepaint, Q paint) {
    using S = std::invoke_result_t<P, Bounds, Window&, App&>;
    auto state = std::make_shared<std::optional<S>>();
    Canvas c;
    c.on_prepaint = [state, prepaint](Bounds b, Window& w, App& a) { state->emplace(prepaint(b, w, a)); };
    c.on_paint = [state, paint](Bounds b, Window& w, App& a) {
        if (*state) paint(b, **state, w, a);
    };
    return c;
}

// The font of an element's inherited text style (custom elements shaping their own text).
inline Font text_font(const ResolvedText& t) {
    Font f;
    f.family = t.family;
    f.weight = t.weight;
    f.italic = t.italic;
    f.features = t.features;
    f.fallbacks = t.fallbacks;
    return f;
}

// Text in style runs (colour, font, background, underline, strike line per run), wrapped across runs at the
// element's width unless `whitespace_nowrap`. Without runs the inherited text style makes one run.
class StyledText : public Element, public Styled<StyledText> {
public:
    explicit StyledText(std::string t) : content(std::move(t)) {}
    using Element::modify;
    const char* kind() const override { return "styled_text"; }
    bool is_leaf() const override { return true; }
    Size measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) override;
    void paint_content(Window& w, App& app) override;
    std::string describe() const override;
    // Run lengths are bytes; size and line height come from the inherited style.
    StyledText with_runs(std::vector<TextRun> r) {
        runs = std::move(r);
        return std::move(*this);
    }
    std::vector<TextRun> effective_runs() const;
    void lay_out(std::optional<float> wrap_width, Window& w);

    std::string content;
    std::optional<std::vector<TextRun>> runs;
    std::vector<ShapedText> laid;  // one per logical line
    bool is_laid = false;
};
inline StyledText styled_text(std::string t) { return StyledText(std::move(t)); }

// Styled text whose byte ranges are clickable: a press and release in the same range calls back with the
// range's index; the pointer turns into a pointing hand over a range.
class InteractiveText : public StyledText {
public:
    InteractiveText(std::string id, StyledText text);
    const char* kind() const override { return "interactive_text"; }
    void paint_content(Window& w, App& app) override;
    InteractiveText on_click(std::vector<std::pair<size_t, size_t>> ranges,
                             std::function<void(size_t, Window&, App&)> fn);
    struct State {
        std::vector<ShapedText> lines;
        Bounds bounds;
        float line_height = 0;
        std::vector<std::pair<size_t, size_t>> ranges;
        std::function<void(size_t, Window&, App&)> click;
        std::string global_id;
        bool over_range = false;
        std::optional<size_t> range_at(Point p) const;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};
inline InteractiveText interactive_text(std::string id, StyledText text) {
    return InteractiveText(std::move(id), std::move(text));
}

// A child view, rendered with its parent.
class ViewElement : public Element {
public:
    const char* kind() const override { return "view"; }
    void expand(Window& window, App& app) override;
    std::shared_ptr<detail::EntitySlot> slot;
    std::function<AnyElement(Window&, App&)> render;
};

// A child view in a box of its own whose element tree is kept between frames: it renders again only when a view
// drawn inside it was notified, when it asked for an animation frame, when a frame it asked for at an instant
// is due, or when the scale changed.
class CachedViewElement : public Element {
public:
    const char* kind() const override { return "cached_view"; }
    std::shared_ptr<detail::EntitySlot> slot;
    std::function<AnyElement(Window&, App&)> render;
    // What the kept tree depends on.
    struct Dep {
        std::weak_ptr<detail::EntitySlot> slot;
        uint64_t id = 0;
        uint64_t notifies = 0;
    };
    std::vector<Dep> deps;
    std::vector<std::string> animation_keys;
    bool wants_frame = false;
    std::optional<Instant> wake_at;  // the earliest frame asked for at an instant inside it
    float scale = 0;
    int renders = 0;  // times the view was rendered (tests)
};

// Painted and hit-tested after everything else in the window (menus, popovers).
class Deferred : public Element {
public:
    const char* kind() const override { return "deferred"; }
};
inline Deferred deferred(AnyElement child) {
    Deferred d;
    d.kids.push_back(std::move(child));
    return d;
}

// Content-sized at a window point, flipped and then shifted to stay inside the window.
class Anchored : public Element, public Styled<Anchored>, public Interactive<Anchored> {
public:
    using Element::modify;
    const char* kind() const override { return "anchored"; }
    Anchored position(Point p) {
        anchor = p;
        return std::move(*this);
    }
    Point anchor;
};
inline Anchored anchored() {
    Anchored a;
    a.style.position = Position::Absolute;
    return a;
}

// An element whose style follows an animation's progress.
class AnimationElement : public Element {
public:
    const char* kind() const override { return "animation"; }
    void expand(Window& window, App& app) override;
    std::string animation_id;
    Animation animation;
    std::function<AnyElement(float)> build;
};

template <class El, class F>
AnimationElement with_animation(El el, std::string id, Animation a, F f) {
    AnimationElement e;
    e.animation_id = std::move(id);
    e.animation = std::move(a);
    auto holder = std::make_shared<std::optional<El>>(std::move(el));
    e.build = [holder, f](float delta) -> AnyElement {
        if (!*holder) return AnyElement();
        El taken = std::move(**holder);
        holder->reset();
        return AnyElement(f(std::move(taken), delta));
    };
    return e;
}

}  // namespace uifw
