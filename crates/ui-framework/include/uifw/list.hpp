#pragma once
// Virtual lists: only the items in (and near) the visible area are built, laid out and painted.

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "uifw/element.hpp"

namespace uifw {

enum class ListAlignment { Top, Bottom };

// The list's scroll position: an item and how far its top is scrolled above the list's top.
struct ListOffset {
    size_t item_ix = 0;
    float offset_in_item = 0;
    bool operator==(const ListOffset&) const = default;
};

struct ListScrollEvent {
    std::pair<size_t, size_t> visible_range;  // [first, end)
    size_t count = 0;
    bool is_scrolled = false;  // scrolled away from the top
};

namespace detail {
struct ListData;
}

// Shared state of a variable-height list: item heights (measured when first drawn, kept until spliced or reset)
// and the scroll position. Copies share the state.
class ListState {
public:
    // `overdraw`: how far beyond the visible area items are still built (px).
    ListState(size_t count, ListAlignment alignment, float overdraw);
    size_t item_count() const;
    // Forgets every height and the scroll position (Bottom lists go to the end).
    void reset(size_t count);
    // Replaces items [start, end) by `count` new ones, measured again when drawn.
    void splice(size_t start, size_t end, size_t count);
    // An item at or beyond the end scrolls to the end.
    void scroll_to(ListOffset offset);
    // Brings an item into view with the least move at the next frame.
    void scroll_to_reveal_item(size_t ix);
    ListOffset logical_scroll_top() const;
    // The list's bounds in the last frame; nullopt before it was drawn.
    std::optional<Bounds> viewport_bounds() const;
    // Window bounds of an item drawn in the last frame.
    std::optional<Bounds> bounds_for_item(size_t ix) const;
    // Items at least partly visible in the last frame (or after the last wheel move).
    std::pair<size_t, size_t> visible_range() const;
    // Called after each wheel move of the list.
    void set_scroll_handler(std::function<void(const ListScrollEvent&, Window&, App&)> fn);
    // How many times an item was measured (tests: splices re-measure only the spliced items).
    size_t measurements() const;
    const std::shared_ptr<detail::ListData>& data() const { return d_; }

private:
    std::shared_ptr<detail::ListData> d_;
};

class List : public Element, public Styled<List>, public Interactive<List> {
public:
    using Element::modify;
    const char* kind() const override { return "list"; }
    bool is_leaf() const override { return true; }
    Size measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) override;
    void prepaint_content(Window& w, App& app) override;
    std::optional<ListState> state;
    std::function<AnyElement(size_t, Window&, App&)> item;

    // What the items built at the last prepaint depended on. A list element that a cached view
    // kept for the next frame keeps its items as well while none of it changed.
    struct Build {
        uint64_t version = 0;      // the state's changes
        uint64_t image_loads = 0;  // the window's finished path image loads
        Bounds bounds;
        float scale = 0;
        bool moving = false;  // an item asked for a frame or holds a cached view
        std::optional<Instant> wake_at;  // the earliest frame an item asked for at an instant
        std::vector<CachedViewElement::Dep> deps;
        std::vector<std::string> animation_keys;
    };
    std::optional<Build> last_build;
};
// Items are built by `item(ix, window, app)` when they come near the visible area; size the list by its style.
List list(ListState state, std::function<AnyElement(size_t, Window&, App&)> item);

// A list of equal rows: every row is as high as row 0. Scrolls with a ScrollHandle (`track_scroll`), whose
// `scroll_to_item(i)` brings row i into view.
class UniformList : public Element, public Styled<UniformList>, public Interactive<UniformList> {
public:
    using Element::modify;
    const char* kind() const override { return "uniform_list"; }
    bool is_leaf() const override { return true; }
    Size measure(std::optional<float> kw, std::optional<float> kh, float aw, float ah, Window& w) override;
    void prepaint_content(Window& w, App& app) override;
    size_t count = 0;
    std::function<std::vector<AnyElement>(std::pair<size_t, size_t>, Window&, App&)> rows;
    float item_height = 0;  // row 0's height in the last frame
    std::shared_ptr<std::optional<ScrollHandle>> wheel_target = std::make_shared<std::optional<ScrollHandle>>();
};
// rows([first, end), window, app) builds the rows of that range, in order.
UniformList uniform_list(std::string id, size_t count,
                         std::function<std::vector<AnyElement>(std::pair<size_t, size_t>, Window&, App&)> rows);

}  // namespace uifw
