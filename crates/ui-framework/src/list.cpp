// Virtual lists: items are built at prepaint, once the list's bounds are known, and only near the visible area.

#include "uifw/list.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include "internal.hpp"
#include "layout.hpp"

namespace uifw {

namespace detail {

// Shared by every copy of a ListState, by the wheel listener that list() installs and by
// List::prepaint_content; the listener and the ListState setters change the position between
// frames, and each prepaint reads it, settles it against measured heights and writes back the top,
// the visible range and the drawn bounds.
struct ListData {
    size_t count = 0;
    ListAlignment alignment = ListAlignment::Top;
    float overdraw = 0;
    // nullopt until the item is measured; reset() clears every height, and splice() clears those
    // of the items it inserts.
    std::vector<std::optional<float>> heights;  // item heights at the last layout
    // item_ix equal to count stands for the end of the list; prepaint then fills from the bottom.
    ListOffset top;
    // Set by reset() for Bottom lists and kept by each prepaint only while a Bottom list sits at
    // its end, so items appended later keep the end in view.
    bool follow_end = false;
    std::optional<size_t> reveal;
    std::optional<Bounds> viewport;
    // Each placed item, overdraw included, with its bounds in window coordinates, for
    // bounds_for_item().
    std::vector<std::pair<size_t, Bounds>> drawn;
    std::pair<size_t, size_t> visible{0, 0};
    bool at_end = true;
    std::function<void(const ListScrollEvent&, Window&, App&)> scroll_handler;
    // Counts only first measurements: rebuilding an item whose height is already known adds
    // nothing.
    size_t measurements = 0;
    // Set at each prepaint from the list's padding; slot() folds them into the first and last
    // items.
    float pad_top = 0, pad_bottom = 0;
    uint64_t version = 0;  // raised by every change from outside the list's own layout

    // Height of item i's slot: the item plus the list's top padding (first) and bottom padding (last).
    std::optional<float> slot(size_t i) const {
        // Example: count 3, pad_top 4, pad_bottom 6, every height 20: slots 24, 20, 26; with count
        // 1 the single slot is 30.
        if (i >= count || !heights[i]) return std::nullopt;
        return *heights[i] + (i == 0 ? pad_top : 0) + (i + 1 == count ? pad_bottom : 0);
    }
    // Moves the top by dy px (positive: further down) over known heights; stops at unknown ones.
    void move_top(float dy) {
        // Example: slots of 20, top {2, 5}, dy -30: the offset becomes -25, adding slot 1 gives
        // {1, -5}, adding slot 0 gives {0, 15}.
        top.offset_in_item += dy;
        while (top.offset_in_item < 0 && top.item_ix > 0) {
            auto h = slot(top.item_ix - 1);
            if (!h) break;
            --top.item_ix;
            top.offset_in_item += *h;
        }
        // The backward walk can also stop at an unmeasured item, leaving a negative offset there;
        // only item 0 is clamped.
        if (top.item_ix == 0 && top.offset_in_item < 0) top.offset_in_item = 0;
        while (top.item_ix < count) {
            auto h = slot(top.item_ix);
            // The top never moves past the last item, so a long forward move leaves the offset
            // beyond that item's height.
            if (!h || top.offset_in_item < *h || top.item_ix + 1 >= count) break;
            top.offset_in_item -= *h;
            ++top.item_ix;
        }
    }
    // Returns a half-open range of items that overlap [0, height) from the stored top, estimated
    // without rebuilding anything.
    std::pair<size_t, size_t> visible_from_top(float height) const {
        size_t first = std::min(top.item_ix, count);
        float y = -top.offset_in_item;
        size_t i = first;
        while (i < count && y < height) {
            auto h = slot(i);
            // An unmeasured item is counted as filling the whole height, so it is the last one
            // included.
            y += h.value_or(height);
            ++i;
        }
        return {first, i};
    }
};

}  // namespace detail

using detail::ListData;

ListState::ListState(size_t count, ListAlignment alignment, float overdraw) : d_(std::make_shared<ListData>()) {
    d_->alignment = alignment;
    // A negative overdraw is treated as none.
    d_->overdraw = std::max(0.f, overdraw);
    reset(count);
}

size_t ListState::item_count() const { return d_->count; }

void ListState::reset(size_t count) {
    // Raising the version makes items_current() fail, so the next prepaint rebuilds the items.
    ++d_->version;
    d_->count = count;
    d_->heights.assign(count, std::nullopt);
    d_->top = {};
    d_->follow_end = d_->alignment == ListAlignment::Bottom;
    d_->reveal.reset();
    d_->drawn.clear();
}

void ListState::splice(size_t start, size_t end, size_t count) {
    auto& d = *d_;
    ++d.version;
    start = std::min(start, d.count);
    end = std::clamp(end, start, d.count);
    d.heights.erase(d.heights.begin() + (ptrdiff_t)start, d.heights.begin() + (ptrdiff_t)end);
    d.heights.insert(d.heights.begin() + (ptrdiff_t)start, count, std::nullopt);
    d.count = d.heights.size();
    // Top below the replaced range shifts by the change in count; example: top 10, splice(2, 5, 1)
    // gives 10 + 1 - 3 = 8.
    if (d.top.item_ix >= end) d.top.item_ix = d.top.item_ix + count - (end - start);
    else if (d.top.item_ix >= start)  // inside the replaced items: stay as near as the new ones allow
        d.top = count > 0 ? ListOffset{std::min(d.top.item_ix, start + count - 1), d.top.offset_in_item}
                          : ListOffset{start, 0};
    if (d.top.item_ix > d.count) d.top = {d.count, 0};
    d.drawn.clear();
}

void ListState::scroll_to(ListOffset offset) {
    ++d_->version;
    d_->reveal.reset();
    // Any index at or past the end means following the end.
    if (offset.item_ix >= d_->count) {
        d_->follow_end = true;
        d_->top = {d_->count, 0};
        return;
    }
    d_->follow_end = false;
    d_->top = {offset.item_ix, std::max(0.f, offset.offset_in_item)};
}

void ListState::scroll_to_reveal_item(size_t ix) {
    ++d_->version;
    // Out-of-range indexes are ignored; the request is carried out at the next prepaint and
    // cleared there.
    if (ix < d_->count) d_->reveal = ix;
}

ListOffset ListState::logical_scroll_top() const { return d_->top; }
std::optional<Bounds> ListState::viewport_bounds() const { return d_->viewport; }
std::optional<Bounds> ListState::bounds_for_item(size_t ix) const {
    // Only items placed by the last prepaint, overdraw included, have bounds; the others give
    // nullopt.
    for (auto& [i, b] : d_->drawn)
        if (i == ix) return b;
    return std::nullopt;
}
std::pair<size_t, size_t> ListState::visible_range() const { return d_->visible; }
void ListState::set_scroll_handler(std::function<void(const ListScrollEvent&, Window&, App&)> fn) {
    d_->scroll_handler = std::move(fn);
}
size_t ListState::measurements() const { return d_->measurements; }

namespace {

struct Insets {
    float l = 0, r = 0, t = 0, b = 0;  // padding + border
    float bl = 0, bt = 0;              // border alone
};

Insets insets_of(const Element& e) {
    const Style& s = e.style;
    float w = e.bounds.size.width;
    Insets in;
    // Borders resolve with no reference length, padding against the element's own width.
    in.bl = s.border.left.resolve(std::nullopt, e.rem).value_or(0);
    in.bt = s.border.top.resolve(std::nullopt, e.rem).value_or(0);
    in.l = in.bl + s.padding.left.resolve(w, e.rem).value_or(0);
    in.r = s.border.right.resolve(std::nullopt, e.rem).value_or(0) + s.padding.right.resolve(w, e.rem).value_or(0);
    in.t = in.bt + s.padding.top.resolve(w, e.rem).value_or(0);
    in.b = s.border.bottom.resolve(std::nullopt, e.rem).value_or(0) + s.padding.bottom.resolve(w, e.rem).value_or(0);
    return in;
}

// Ids of items continue the nearest ancestor's global id.
std::string id_prefix(const Element& e) {
    if (e.element_id) return e.global_id;
    for (const Element* p = e.parent; p; p = p->parent)
        if (p->element_id) return p->global_id;
    return {};
}

// A null item becomes an empty div; it is prepared as a child of the list and laid out at the
// given width, with no height limit when height is nullopt.
AnyElement build_item(Element& list, AnyElement el, float width, std::optional<float> height, Window& w, App& app,
                      float& out_height) {
    if (!el) el = AnyElement(div());
    detail::prepare_subtree(el, &list, id_prefix(list), list.text, w, app);
    out_height = detail::layout_subtree(*el, width, height, w).height;
    return el;
}

}  // namespace

List list(ListState state, std::function<AnyElement(size_t, Window&, App&)> item) {
    List l;
    l.style.overflow_x = Overflow::Hidden;
    l.style.overflow_y = Overflow::Hidden;
    auto d = state.data();
    l.state = std::move(state);
    l.item = std::move(item);
    // The listener holds the shared ListData, so it keeps working however often the List element
    // itself is rebuilt.
    l.scroll_listeners.push_back([d](const ScrollWheelEvent& e, Window& w, App& app) {
        float dy = e.delta.pixels().y;
        // No viewport until the first prepaint has run: nothing to scroll yet.
        if (dy == 0 || !d->viewport) return;
        // Negative dy moves the content further down the list; it is ignored at the end, as
        // positive dy is at the very top.
        if (dy < 0 && d->at_end) return;
        if (dy > 0 && d->top.item_ix == 0 && d->top.offset_in_item <= 0) return;
        ++d->version;
        d->follow_end = false;
        d->reveal.reset();
        // The wheel's dy is negated: positive dy moves the top up the list.
        d->move_top(-dy);
        float h = d->viewport->size.height;
        d->visible = d->visible_from_top(h);
        w.refresh();
        // Propagation stops only when the list actually took the scroll.
        app.stop_propagation();
        if (d->scroll_handler) {
            bool scrolled = d->top.item_ix > 0 || d->top.offset_in_item > 0;
            d->scroll_handler(ListScrollEvent{d->visible, d->count, scrolled}, w, app);
        }
    });
    return l;
}

// The list takes whatever size layout gives it, 0 on an unknown axis; its content never sizes it.
Size List::measure(std::optional<float> kw, std::optional<float> kh, float, float, Window&) {
    return {kw.value_or(0), kh.value_or(0)};
}

// The items of the last prepaint still show what they would show if built again: the element was
// kept (by a cached view), its state and box are unchanged, and nothing the items drew moved.
static bool items_current(const List& l, const ListData& d, Window& w) {
    const auto& b = l.last_build;
    // Any change of version, image loads, scale or bounds, or a build taken while items were
    // animating, forces a rebuild.
    if (!b || b->moving || b->version != d.version || b->image_loads != w.state().path_image_loads ||
        b->scale != w.scale_factor() || !(b->bounds == l.bounds))
        return false;
    if (b->wake_at && w.app().now() >= *b->wake_at) return false;
    for (const auto& dep : b->deps) {
        auto s = dep.slot.lock();
        // A dependency whose view is gone, released or notified since the build makes the items
        // stale.
        if (!s || s->released || s->notifies != dep.notifies) return false;
    }
    return true;
}

void List::prepaint_content(Window& w, App& app) {
    auto& st = w.state();
    if (state && items_current(*this, *state->data(), w)) {
        // Kept: the views and animations inside still count as drawn this frame.
        for (const auto& dep : last_build->deps) st.views_drawn.insert(dep.id);
        for (const auto& k : last_build->animation_keys)
            if (auto it = st.animation_starts.find(k); it != st.animation_starts.end())
                st.seen_animation_starts[k] = it->second;
        if (last_build->wake_at) w.request_frame_at(*last_build->wake_at);
        return;
    }
    kids.clear();
    last_build.reset();
    if (!state) return;
    ListData& d = *state->data();
    // Collects what the items draw, the way a cached view does for its own tree.
    CachedViewElement collector;
    // Cached views met while the items build register their dependencies in the collector, which
    // is popped again after the items are placed.
    st.cache_stack.push_back(&collector);
    const bool frame_before = st.animation_frame;
    // Cleared so it tells whether the items themselves asked for animation frames; the earlier
    // value is ORed back at the end.
    st.animation_frame = false;
    const size_t cached_before = st.next_cached_views.size();
    Insets in = insets_of(*this);
    float bb = style.border.bottom.resolve(std::nullopt, rem).value_or(0);
    float width = std::max(0.f, bounds.size.width - in.l - in.r);
    // Height drops only the borders, since the padding scrolls with the items; width drops padding
    // as well.
    float height = std::max(0.f, bounds.size.height - in.bt - bb);  // the padding box scrolls
    d.pad_top = in.t - in.bt;
    d.pad_bottom = in.b - bb;
    d.viewport = bounds;
    std::map<size_t, AnyElement> built;
    // Builds each item at most once per prepaint and returns its slot height, padding included.
    auto measure = [&](size_t i) -> float {
        if (!built.count(i)) {
            float h = 0;
            if (!d.heights[i]) ++d.measurements;
            built[i] = build_item(*this, item ? item(i, w, app) : AnyElement(), width, std::nullopt, w, app, h);
            d.heights[i] = h;
        }
        return *d.slot(i);
    };

    // Where the top is: the end, an item to reveal, or the stored position.
    if (d.follow_end || d.top.item_ix >= d.count) d.top = {d.count, 0};
    if (d.reveal && *d.reveal < d.count) {
        size_t r = *d.reveal;
        d.reveal.reset();
        d.follow_end = false;
        // An item at or above the current top becomes the top item, offset 0.
        if (r <= d.top.item_ix && d.top.item_ix < d.count) {
            d.top = {r, 0};
        } else {
            if (d.top.item_ix >= d.count) d.top = {r, 0};  // from the end: the fill below settles it
            // Items are measured down to the item or to the area's end, whichever comes first.
            float y = -d.top.offset_in_item;
            size_t i = d.top.item_ix;
            for (; i < r && y <= height; ++i) y += measure(i);
            float h = measure(r);
            // The walk stopped before reaching r, because the area filled first: r lies below the
            // area.
            if (i < r) {
                // Further down than the area reaches: its bottom goes to the area's bottom, found by
                // measuring up from it, whatever lies between.
                d.top = {r, 0};
                // Example: area 100, item 30: 70 px above it; items of 25 take 70 down to 45, then
                // 20, and the next item of 25 leaves offset 5 in it.
                float above = height - h;
                while (above > 0 && d.top.item_ix > 0) {
                    float hk = measure(d.top.item_ix - 1);
                    --d.top.item_ix;
                    if (hk >= above) {
                        d.top.offset_in_item = hk - above;
                        break;
                    }
                    above -= hk;
                }
            } else if (y + h > height) {
                // An item taller than the area has its top put at the area's top, else its bottom
                // at the area's bottom; example: area 100, y 90, h 30: shift 20.
                float shift = h > height ? y : y + h - height;
                d.top.offset_in_item += shift;
                for (size_t k = d.top.item_ix; k < r && d.top.offset_in_item >= measure(k); ++k) {
                    d.top.offset_in_item -= measure(k);
                    ++d.top.item_ix;
                }
            }
        }
    }
    // Normalise the offset into the top item.
    while (d.top.item_ix < d.count && d.top.item_ix + 1 < d.count && d.top.offset_in_item >= measure(d.top.item_ix)) {
        d.top.offset_in_item -= measure(d.top.item_ix);
        ++d.top.item_ix;
    }

    // Items down from the top until the area and the overdraw are filled.
    std::vector<std::pair<size_t, float>> placed;  // item, slot top relative to the content area
    size_t i = std::min(d.top.item_ix, d.count);
    float y = -d.top.offset_in_item;
    bool from_end = i == d.count;
    // At the end nothing is placed going down; the gap step below brings items in from above.
    if (from_end) y = height;  // the end: filled from below
    for (; i < d.count && y < height + d.overdraw; ++i) {
        placed.push_back({i, y});
        y += measure(i);
    }
    // A gap below the last item (or the end asked for): move down, bringing in items from above.
    if (i == d.count && (y < height || from_end)) {
        float shift = height - y;
        for (auto& p : placed) p.second += shift;
        size_t first = placed.empty() ? d.count : placed.front().first;
        float top = placed.empty() ? height : placed.front().second;
        while (top > 0 && first > 0) {
            --first;
            top -= measure(first);
            placed.insert(placed.begin(), {first, top});
        }
        // A Top list whose items all fit is pulled back up so the first item starts at 0; a Bottom
        // list keeps the gap above.
        if (top > 0 && d.alignment == ListAlignment::Top)
            for (auto& p : placed) p.second -= top;
    }
    // Overdraw above.
    if (!placed.empty()) {
        size_t first = placed.front().first;
        float top = placed.front().second;
        // Items above are measured and placed until the overdraw above is covered too.
        while (top > -d.overdraw && first > 0) {
            --first;
            top -= measure(first);
            placed.insert(placed.begin(), {first, top});
        }
    }
    // The stored top follows what is drawn.
    d.top = {0, 0};
    for (auto& [ix, py] : placed)
        if (py + *d.slot(ix) > 0) {
            d.top = {ix, std::max(0.f, -py)};
            break;
        }
    float bottom = placed.empty() ? 0 : placed.back().second + *d.slot(placed.back().first);
    // Half a pixel of tolerance absorbs rounding when the last item's bottom meets the area's
    // bottom.
    d.at_end = placed.empty() || (placed.back().first + 1 == d.count && bottom <= height + 0.5f);
    d.follow_end = d.alignment == ListAlignment::Bottom && d.at_end;

    d.drawn.clear();
    d.visible = {d.count, d.count};
    bool any_visible = false;
    for (auto& [ix, py] : placed) {
        AnyElement el = std::move(built[ix]);
        // Item 0's slot includes the top padding, so its element starts below that padding.
        el->rel = {in.l, in.bt + py + (ix == 0 ? d.pad_top : 0)};
        float slot_h = *d.slot(ix);
        // An item counts as visible when its slot overlaps [0, height).
        if (py + slot_h > 0 && py < height) {
            if (!any_visible) d.visible.first = ix;
            any_visible = true;
            d.visible.second = ix + 1;
        }
        d.drawn.push_back({ix, {{bounds.origin.x + el->rel.x, bounds.origin.y + el->rel.y}, el->bounds.size}});
        kids.push_back(std::move(el));
    }
    // With nothing visible, the range is empty at the stored top.
    if (!any_visible) d.visible = {d.top.item_ix, d.top.item_ix};

    st.cache_stack.pop_back();
    Build b;
    b.version = d.version;
    b.image_loads = st.path_image_loads;
    b.bounds = bounds;
    b.scale = w.scale_factor();
    // New entries in next_cached_views, or an animation frame, mark the build moving, so the next
    // prepaint rebuilds instead of keeping it.
    b.moving = st.animation_frame || st.next_cached_views.size() != cached_before;
    b.deps = std::move(collector.deps);
    b.animation_keys = std::move(collector.animation_keys);
    b.wake_at = collector.wake_at;
    last_build = std::move(b);
    // The window stays animating if it already was before the list ran.
    st.animation_frame = frame_before || st.animation_frame;
}

UniformList uniform_list(std::string id, size_t count,
                         std::function<std::vector<AnyElement>(std::pair<size_t, size_t>, Window&, App&)> rows) {
    UniformList l;
    l.element_id = std::move(id);
    l.style.overflow_x = Overflow::Hidden;
    l.style.overflow_y = Overflow::Hidden;
    l.count = count;
    l.rows = std::move(rows);
    // Set by prepaint_content; until then the listener does nothing.
    auto target = l.wheel_target;
    l.scroll_listeners.push_back([target](const ScrollWheelEvent& e, Window& w, App& app) {
        if (!*target) return;
        auto& ss = (*target)->state();
        float before = ss.offset.y;
        // Clamped to [0, max_offset]; refresh and stop propagation only when the offset changed.
        ss.offset.y = std::clamp(before - e.delta.pixels().y, 0.f, ss.max_offset.y);
        if (ss.offset.y != before) {
            w.refresh();
            app.stop_propagation();
        }
    });
    return l;
}

Size UniformList::measure(std::optional<float> kw, std::optional<float> kh, float, float, Window&) {
    return {kw.value_or(0), kh.value_or(0)};
}

void UniformList::prepaint_content(Window& w, App& app) {
    kids.clear();
    auto& st = w.state();
    ScrollHandle handle;
    // An explicit handle wins; otherwise the handle kept under global_id from the last frame is
    // used and carried into the next frame's map.
    if (scroll_handle) {
        handle = *scroll_handle;
    } else {
        auto it = st.list_scrolls.find(global_id);
        if (it != st.list_scrolls.end()) handle = it->second;
        st.next_list_scrolls[global_id] = handle;
    }
    auto& ss = handle.state();
    Insets in = insets_of(*this);
    float bb = style.border.bottom.resolve(std::nullopt, rem).value_or(0);
    float width = std::max(0.f, bounds.size.width - in.l - in.r);
    float height = std::max(0.f, bounds.size.height - in.bt - bb);
    float pad_top = in.t - in.bt;
    float pad_bottom = in.b - bb;
    ss.viewport = bounds;
    *wheel_target = handle;
    ss.child_bounds.clear();
    // No rows or no builder: nothing to scroll, offsets reset.
    if (count == 0 || !rows) {
        ss.max_offset = {0, 0};
        ss.offset = {0, 0};
        item_height = 0;
        return;
    }
    // Row 0 sets the height of every row.
    std::vector<AnyElement> first = rows({0, 1}, w, app);
    AnyElement row0 = first.empty() ? AnyElement() : std::move(first.front());
    float h = 0;
    row0 = build_item(*this, std::move(row0), width, std::nullopt, w, app, h);
    item_height = h;
    // Example: padding 8 and 8, row height 20, 10 rows: content 216; in a 100 px area the largest
    // offset is 116.
    float content = pad_top + h * (float)count + pad_bottom;
    float max_off = std::max(0.f, content - height);
    Point& off = ss.offset;
    if (ss.pending_scroll_to) {
        // Out-of-range requests scroll to the last row; a row above the view, or taller than it,
        // goes to the top, and one below it goes to the bottom.
        size_t i = std::min(*ss.pending_scroll_to, count - 1);
        ss.pending_scroll_to.reset();
        float top = pad_top + h * (float)i, bottom = top + h;
        if (top < off.y || h > height) off.y = top;
        else if (bottom > off.y + height) off.y = bottom - height;
    }
    off.y = std::clamp(off.y, 0.f, max_off);
    off.x = 0;
    ss.max_offset = {0, max_off};
    // A row of zero height gives no row range; only row 0 is shown.
    if (h <= 0) {
        row0->rel = {in.l, in.t - off.y};
        kids.push_back(std::move(row0));
        return;
    }
    // Example: offset 50, pad_top 8, height 20, area 100: begin floor(42/20) = 2, end ceil(142/20)
    // = 8.
    size_t begin = (size_t)std::clamp(std::floor((off.y - pad_top) / h), 0.f, (float)count);
    size_t end = (size_t)std::clamp(std::ceil((off.y + height - pad_top) / h), 0.f, (float)count);
    // At least one row is built while there are rows.
    end = std::max(end, std::min(begin + 1, count));
    std::vector<AnyElement> built;
    // Row 0 was already built to measure the height, so the range asks only for rows from 1.
    if (begin == 0) {
        std::vector<AnyElement> rest = end > 1 ? rows({1, end}, w, app) : std::vector<AnyElement>{};
        built.push_back(std::move(row0));
        for (auto& r : rest) {
            float rh = 0;
            built.push_back(build_item(*this, std::move(r), width, h, w, app, rh));
        }
    } else {
        for (auto& r : rows({begin, end}, w, app)) {
            float rh = 0;
            built.push_back(build_item(*this, std::move(r), width, h, w, app, rh));
        }
    }
    for (size_t k = 0; k < built.size(); ++k) {
        size_t ix = begin + k;
        // Rows are placed at fixed multiples of h below the top inset, which includes the top
        // padding.
        built[k]->rel = {in.l, in.t + h * (float)ix - off.y};
        kids.push_back(std::move(built[k]));
    }
}

}  // namespace uifw
