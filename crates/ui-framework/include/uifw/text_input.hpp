#pragma once
// Platform text input: the focused element hands the window an input handler at paint; typed text, input-method
// compositions (marked text) and the candidate window's position go through it. Positions are UTF-16 code units.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "uifw/app.hpp"
#include "uifw/geometry.hpp"

namespace uifw {

struct UTF16Selection {
    Utf16Range range;
    bool reversed = false;
    bool operator==(const UTF16Selection&) const = default;
};

class InputHandler {
public:
    virtual ~InputHandler() = default;
    // The text of a range and the range actually used (adjusted to character boundaries).
    virtual std::optional<std::pair<std::string, Utf16Range>> text_for_range(Utf16Range range, Window& window) = 0;
    virtual std::optional<UTF16Selection> selected_text_range(Window& window) = 0;
    virtual std::optional<Utf16Range> marked_text_range(Window& window) = 0;
    virtual void unmark_text(Window& window) = 0;
    // Commits text in place of the range (none: the marked text, else the selection).
    virtual void replace_text_in_range(std::optional<Utf16Range> range, const std::string& text, Window& window) = 0;
    // Places provisional text; `selected` is a range within the new text.
    virtual void replace_and_mark_text_in_range(std::optional<Utf16Range> range, const std::string& text,
                                                std::optional<Utf16Range> selected, Window& window) = 0;
    // Window rectangle of a range (the candidate window goes below it).
    virtual std::optional<Bounds> bounds_for_range(Utf16Range range, Window& window) = 0;
    virtual std::optional<size_t> character_index_for_point(Point point, Window& window) = 0;
};

// Methods a view implements to take text input; `EntityInputHandler` adapts it for `window.handle_input`.
//   std::optional<std::pair<std::string, Utf16Range>> text_for_range(Utf16Range, Window&, Context<V>&);
//   std::optional<UTF16Selection> selected_text_range(Window&, Context<V>&);
//   std::optional<Utf16Range> marked_text_range(Window&, Context<V>&);
//   void unmark_text(Window&, Context<V>&);
//   void replace_text_in_range(std::optional<Utf16Range>, const std::string&, Window&, Context<V>&);
//   void replace_and_mark_text_in_range(std::optional<Utf16Range>, const std::string&, std::optional<Utf16Range>,
//                                       Window&, Context<V>&);
//   std::optional<Bounds> bounds_for_range(Utf16Range, Bounds element_bounds, Window&, Context<V>&);
//   std::optional<size_t> character_index_for_point(Point, Window&, Context<V>&);
// Once the view is gone every question is answered with nothing and edits are dropped.
template <class V>
class EntityInputHandler : public InputHandler {
public:
    EntityInputHandler(const Entity<V>& view, Bounds element_bounds)
        : view_(view.downgrade()), bounds_(element_bounds) {}

    std::optional<std::pair<std::string, Utf16Range>> text_for_range(Utf16Range r, Window& w) override {
        return flat(view_.update(w.app(), [&](V& v, Context<V>& cx) { return v.text_for_range(r, w, cx); }));
    }
    std::optional<UTF16Selection> selected_text_range(Window& w) override {
        return flat(view_.update(w.app(), [&](V& v, Context<V>& cx) { return v.selected_text_range(w, cx); }));
    }
    std::optional<Utf16Range> marked_text_range(Window& w) override {
        return flat(view_.update(w.app(), [&](V& v, Context<V>& cx) { return v.marked_text_range(w, cx); }));
    }
    void unmark_text(Window& w) override {
        view_.update(w.app(), [&](V& v, Context<V>& cx) { v.unmark_text(w, cx); });
    }
    void replace_text_in_range(std::optional<Utf16Range> r, const std::string& text, Window& w) override {
        view_.update(w.app(), [&](V& v, Context<V>& cx) { v.replace_text_in_range(r, text, w, cx); });
    }
    void replace_and_mark_text_in_range(std::optional<Utf16Range> r, const std::string& text,
                                        std::optional<Utf16Range> selected, Window& w) override {
        view_.update(w.app(),
                     [&](V& v, Context<V>& cx) { v.replace_and_mark_text_in_range(r, text, selected, w, cx); });
    }
    std::optional<Bounds> bounds_for_range(Utf16Range r, Window& w) override {
        return flat(view_.update(w.app(), [&](V& v, Context<V>& cx) { return v.bounds_for_range(r, bounds_, w, cx); }));
    }
    std::optional<size_t> character_index_for_point(Point p, Window& w) override {
        return flat(view_.update(w.app(), [&](V& v, Context<V>& cx) { return v.character_index_for_point(p, w, cx); }));
    }

private:
    template <class T>
    static T flat(std::optional<T> v) {
        return v ? std::move(*v) : T{};
    }
    WeakEntity<V> view_;
    Bounds bounds_;
};

}  // namespace uifw
