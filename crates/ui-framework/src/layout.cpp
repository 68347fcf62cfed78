// A flexbox subset: block (stacked, stretched) and flex containers, wrapping, the CSS freeze loop,
// auto margins, alignment, absolute insets and scrolling.

#include "layout.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace uifw::detail {

namespace {

// Infinity stands for unbounded available space, and std::isfinite checks on it are used to tell
// bounded from unbounded.
constexpr float kInf = std::numeric_limits<float>::infinity();
using Opt = std::optional<float>;

// Constraints for one layout call. Known sizes fix the outer size, available sizes bound
// measurement, and parent sizes are the bases for percentages.
struct Input {
    Opt known_w, known_h;
    float avail_w = kInf, avail_h = kInf;
    Opt parent_w, parent_h;  // containing block content size (percentages)
    bool ignore_w = false, ignore_h = false;  // size from content alone (automatic minimum)
    bool def_w = true, def_h = true;          // known sizes count as definite for percentages
};

// A length that resolves to nothing counts as zero.
float res0(const Length& l, Opt basis, float rem) { return l.resolve(basis, rem).value_or(0.f); }

// Padding and border per side; h() is the horizontal total and v() the vertical total.
struct Box {
    float pl, pr, pt, pb, bl, br, bt, bb;
    float h() const { return pl + pr + bl + br; }
    float v() const { return pt + pb + bt + bb; }
};

// Padding percentages on all four sides resolve against the parent width. Border lengths get no
// basis, so a percentage border resolves with no basis. Negative values clamp to zero.
Box box_of(const Element& e, Opt parent_w) {
    const Style& s = e.style;
    Box b;
    b.pl = std::max(0.f, res0(s.padding.left, parent_w, e.rem));
    b.pr = std::max(0.f, res0(s.padding.right, parent_w, e.rem));
    b.pt = std::max(0.f, res0(s.padding.top, parent_w, e.rem));
    b.pb = std::max(0.f, res0(s.padding.bottom, parent_w, e.rem));
    b.bl = std::max(0.f, res0(s.border.left, std::nullopt, e.rem));
    b.br = std::max(0.f, res0(s.border.right, std::nullopt, e.rem));
    b.bt = std::max(0.f, res0(s.border.top, std::nullopt, e.rem));
    b.bb = std::max(0.f, res0(s.border.bottom, std::nullopt, e.rem));
    return b;
}

// The maximum is applied before the minimum, so the minimum wins when the two conflict: v=50,
// lo=80, hi=60 gives 60 and then 80.
float clampf(float v, Opt lo, Opt hi) {
    if (hi && v > *hi) v = *hi;
    if (lo && v < *lo) v = *lo;
    return v;
}

Size layout_node(Element& e, const Input& in, bool perform, Window& w);

// Gives no value when the length cannot be resolved, such as auto or a percentage with no basis.
Opt definite(const Length& l, Opt basis, float rem) { return l.resolve(basis, rem); }

// Per-child flex state in main and cross axis terms. base is the flex base size, hyp is base
// clamped to the min and max, and target is the final main size chosen by the freeze loop.
struct Item {
    Element* e;
    bool row;
    // margins: main start/end, cross start/end
    float ms, me, cs, ce;
    bool ms_auto, me_auto, cs_auto, ce_auto;
    Opt def_cross;
    Opt min_main, max_main, min_cross, max_cross;
    float base = 0, hyp = 0, target = 0;
    bool frozen = false;
    float grow, shrink;
    float cross = 0;
    float main_pos = 0, cross_pos = 0;
    float pb_main = 0;
    Align align;
    bool min_is_auto = false;
};

// Block containers take the same path as a column with no grow or shrink, because row and flex are
// both false for them. own_w_def and own_h_def are meaningful only when has_w and has_h are set.
// With perform set, the call writes each child's rel, the container's content_size and the
// children's final layouts.
Size run_container(Element& e, const Input& in, bool perform, Window& w, float own_w_def, bool has_w, float own_h_def,
                   bool has_h, const Box& bx, bool w_definite, bool h_definite) {
    const Style& s = e.style;
    const bool flex = s.display == DisplayMode::Flex;
    const bool row = flex && s.direction == FlexDirection::Row;
    Opt inner_w = has_w ? Opt(std::max(0.f, own_w_def - bx.h())) : std::nullopt;
    Opt inner_h = has_h ? Opt(std::max(0.f, own_h_def - bx.v())) : std::nullopt;
    float avail_w = inner_w ? *inner_w : std::max(0.f, in.avail_w - bx.h());
    float avail_h = inner_h ? *inner_h : std::max(0.f, in.avail_h - bx.v());
    // Horizontal scrolling gives children unbounded width only when the container's own width is
    // known. Vertical scrolling always gives unbounded height.
    if (s.overflow_x == Overflow::Scroll) avail_w = inner_w ? kInf : avail_w;
    if (s.overflow_y == Overflow::Scroll) avail_h = kInf;
    const bool scroll_main = row ? s.overflow_x == Overflow::Scroll : s.overflow_y == Overflow::Scroll;

    Opt inner_main = row ? inner_w : inner_h;
    Opt inner_cross = row ? inner_h : inner_w;
    float avail_main = row ? avail_w : avail_h;
    float avail_cross = row ? avail_h : avail_w;
    if (scroll_main) avail_main = kInf;
    // Gap percentages resolve against the container's own inner size on the same axis.
    float gap_main = std::max(0.f, res0(row ? s.gap_x : s.gap_y, inner_main, e.rem));
    float gap_cross = std::max(0.f, res0(row ? s.gap_y : s.gap_x, inner_cross, e.rem));
    // Children's percentages get a basis only when the container's size on that axis counts as
    // definite.
    Opt pct_w = w_definite ? inner_w : std::nullopt, pct_h = h_definite ? inner_h : std::nullopt;
    const bool main_definite = row ? w_definite : h_definite;
    const bool cross_definite = row ? h_definite : w_definite;
    Opt pct_main = row ? pct_w : pct_h, pct_cross = row ? pct_h : pct_w;

    auto main_of = [&](Size z) { return row ? z.width : z.height; };
    auto cross_of = [&](Size z) { return row ? z.height : z.width; };
    // Translates main and cross arguments into width and height. The parent sizes are always this
    // container's percentage bases.
    auto make_input = [&](Opt kmain, Opt kcross, float amain, float across, bool dmain = true, bool dcross = true) {
        Input i;
        i.def_w = row ? dmain : dcross;
        i.def_h = row ? dcross : dmain;
        i.known_w = row ? kmain : kcross;
        i.known_h = row ? kcross : kmain;
        i.avail_w = row ? amain : across;
        i.avail_h = row ? across : amain;
        i.parent_w = pct_w;
        i.parent_h = pct_h;
        return i;
    };

    std::vector<Item> items;
    for (auto& c : e.kids) {
        Element& k = *c;
        // Absolutely positioned children take no part in lines or sizing; they are placed after
        // the flow.
        if (k.style.position == Position::Absolute) continue;
        const Style& ks = k.style;
        Item it{};
        it.e = &k;
        it.row = row;
        auto mres = [&](const Length& l, bool& is_auto) {
            is_auto = l.is_auto();
            // Percentage margins on every side resolve against the container width. Auto margins
            // count as zero here and are flagged for later use.
            return l.resolve(pct_w, k.rem).value_or(0.f);
        };
        if (row) {
            it.ms = mres(ks.margin.left, it.ms_auto);
            it.me = mres(ks.margin.right, it.me_auto);
            it.cs = mres(ks.margin.top, it.cs_auto);
            it.ce = mres(ks.margin.bottom, it.ce_auto);
        } else {
            it.ms = mres(ks.margin.top, it.ms_auto);
            it.me = mres(ks.margin.bottom, it.me_auto);
            it.cs = mres(ks.margin.left, it.cs_auto);
            it.ce = mres(ks.margin.right, it.ce_auto);
        }
        Box kb = box_of(k, pct_w);
        it.pb_main = row ? kb.h() : kb.v();
        float pb_cross = row ? kb.v() : kb.h();
        const Length& kmain = row ? ks.width : ks.height;
        const Length& kcross = row ? ks.height : ks.width;
        it.min_main = definite(row ? ks.min_width : ks.min_height, pct_main, k.rem);
        it.max_main = definite(row ? ks.max_width : ks.max_height, pct_main, k.rem);
        it.min_cross = definite(row ? ks.min_height : ks.min_width, pct_cross, k.rem);
        it.max_cross = definite(row ? ks.max_height : ks.max_width, pct_cross, k.rem);
        it.def_cross = definite(kcross, pct_cross, k.rem);
        // A definite cross size is clamped to the item's min and max, and never falls below its
        // own padding plus border.
        if (it.def_cross) it.def_cross = std::max(clampf(*it.def_cross, it.min_cross, it.max_cross), pb_cross);
        it.grow = flex ? ks.grow : 0;
        it.shrink = flex ? ks.shrink : 0;
        Align a = ks.align_self != Align::Auto ? ks.align_self : s.align_items;
        // align_self Auto falls back to align_items, and Auto there means Stretch.
        it.align = a == Align::Auto ? Align::Stretch : a;
        // Stretched items know their cross size up front when the line is the container.
        Opt known_cross = it.def_cross;
        // A stretched item's cross size is known up front only in a single-line container with a
        // known inner cross size and no auto cross margins. With inner cross 100 and margins 10
        // and 5, it gets 85 before clamping.
        if (!known_cross && it.align == Align::Stretch && !it.cs_auto && !it.ce_auto && inner_cross && !s.wrap)
            known_cross = clampf(std::max(0.f, *inner_cross - it.cs - it.ce), it.min_cross, it.max_cross);
        it.def_cross = known_cross ? known_cross : it.def_cross;

        // Block containers ignore basis. The main-axis width or height is tried next, and failing
        // both, the child is measured with its cross size as known.
        Opt basis = flex ? definite(ks.basis, pct_main, k.rem) : std::nullopt;
        if (!basis) basis = definite(kmain, pct_main, k.rem);
        if (basis) {
            it.base = *basis;
        } else {
            Size z = layout_node(k, make_input(std::nullopt, known_cross, avail_main, avail_cross), false, w);
            it.base = main_of(z);
        }
        // A flex base size never falls below the item's main padding plus border.
        it.base = std::max(it.base, it.pb_main);
        bool clips_main = row ? ks.overflow_x != Overflow::Visible : ks.overflow_y != Overflow::Visible;
        bool zero_min = row ? ks.min_width_zero : ks.min_height_zero;
        // The automatic content minimum applies only to flex items that have no explicit minimum,
        // do not clip on the main axis and are not flagged for a zero minimum.
        if (!it.min_main && flex && !clips_main && !zero_min) it.min_is_auto = true;
        // Otherwise the minimum defaults to padding plus border.
        if (!it.min_main) it.min_main = it.pb_main;
        items.push_back(it);
    }

    // Computed once per item. The item is measured with zero available main space and its main
    // size ignored, which gives the smallest size its content allows. That size is capped by a
    // specified main size and by max: content 120 with width 80 gives a minimum of 80.
    auto auto_min = [&](Item& it) {
        if (!it.min_is_auto) return;
        it.min_is_auto = false;
        Input mi = make_input(std::nullopt, it.def_cross, 0, avail_cross);
        (row ? mi.ignore_w : mi.ignore_h) = true;
        Size z = layout_node(*it.e, mi, false, w);
        float content_min = main_of(z);
        const Length& kmain = row ? it.e->style.width : it.e->style.height;
        if (auto specified = definite(kmain, pct_main, it.e->rem)) content_min = std::min(content_min, *specified);
        if (it.max_main) content_min = std::min(content_min, *it.max_main);
        it.min_main = std::max(*it.min_main, content_min);
    };

    for (auto& it : items) {
        auto_min(it);
        it.hyp = clampf(it.base, it.min_main, it.max_main);
    }

    // Lines.
    float line_limit = inner_main ? *inner_main : avail_main;
    std::vector<std::pair<size_t, size_t>> lines;
    {
        size_t start = 0;
        float used = 0;
        for (size_t i = 0; i < items.size(); ++i) {
            float outer = items[i].hyp + items[i].ms + items[i].me;
            // A line breaks before item i when adding it would pass the limit by more than 0.001.
            // A line's first item is always placed, so an oversized item gets a line of its own.
            // Without wrap, all items form one line.
            if (s.wrap && i > start && used + gap_main + outer > line_limit + 0.001f) {
                lines.push_back({start, i});
                start = i;
                used = outer;
            } else {
                used += (i > start ? gap_main : 0) + outer;
            }
        }
        // Guarantees at least one line, so an empty container still gets the range {0,0}.
        if (start < items.size() || lines.empty()) lines.push_back({start, items.size()});
    }

    // Flexible lengths per line.
    float max_line_main = 0;
    for (auto [a, b] : lines) {
        float gaps = b > a ? gap_main * (b - a - 1) : 0;
        float sum_hyp = 0;
        for (size_t i = a; i < b; ++i) sum_hyp += items[i].hyp + items[i].ms + items[i].me;
        // The line's target is the definite inner main size, or else the content sum limited by a
        // finite available size. A block container without a definite size takes its content sum
        // and never shrinks, and a scrolling main axis never goes below its content.
        float target = inner_main ? *inner_main : std::min(sum_hyp + gaps, std::isfinite(avail_main) ? avail_main : kInf);
        if (!inner_main && !flex) target = sum_hyp + gaps;
        if (scroll_main) target = std::max(target, sum_hyp + gaps);  // scrolled content never shrinks
        bool growing = sum_hyp + gaps < target;
        for (size_t i = a; i < b; ++i) {
            auto& it = items[i];
            it.frozen = false;
            it.target = it.hyp;
            if (!flex) it.frozen = true;
            // Items that cannot flex start frozen at their hypothetical size. When growing, these
            // are items with no grow or those a maximum already holds below base. When shrinking,
            // they are items with no shrink or those a minimum holds above base.
            if (growing && (it.grow == 0 || it.base > it.hyp)) it.frozen = true;
            if (!growing && (it.shrink == 0 || it.base < it.hyp)) it.frozen = true;
        }
        // At most 64 passes. Each pass shares the free space among unfrozen items, clamps them,
        // and freezes some according to the sign of the total clamping. The loop ends once every
        // item is frozen.
        for (int guard = 0; guard < 64; ++guard) {
            bool any = false;
            float used = gaps;
            float sum_grow = 0, sum_scaled = 0;
            for (size_t i = a; i < b; ++i) {
                auto& it = items[i];
                // Frozen items count at their target and unfrozen ones at their base.
                used += it.ms + it.me + (it.frozen ? it.target : it.base);
                if (!it.frozen) {
                    any = true;
                    sum_grow += it.grow;
                    sum_scaled += it.shrink * it.base;
                }
            }
            if (!any) break;
            float free = target - used;
            // Grow factors that sum below 1 hand out only that fraction of the space: with free
            // 100 and two items of grow 0.25, only 50 is shared, 25 each.
            if (growing && sum_grow < 1) free = std::min(free, free * sum_grow);
            float violation = 0;
            for (size_t i = a; i < b; ++i) {
                auto& it = items[i];
                if (it.frozen) continue;
                float t = it.base;
                if (growing && sum_grow > 0) t = it.base + free * it.grow / sum_grow;
                else if (!growing && sum_scaled > 0) t = it.base + free * (it.shrink * it.base) / sum_scaled;
                float c = clampf(t, it.min_main, it.max_main);
                violation += c - t;
                it.target = c;
            }
            for (size_t i = a; i < b; ++i) {
                auto& it = items[i];
                if (it.frozen) continue;
                float t = it.base;
                if (growing && sum_grow > 0) t = it.base + free * it.grow / sum_grow;
                else if (!growing && sum_scaled > 0) t = it.base + free * (it.shrink * it.base) / sum_scaled;
                // No net violation freezes every item. A positive net freezes the items clamped up
                // by their minimum, and a negative net freezes those clamped down by their
                // maximum. The unclamped share is recomputed the same way as above.
                if (violation == 0 || (violation > 0 && it.target > t) || (violation < 0 && it.target < t))
                    it.frozen = true;
            }
        }
        float line_main = gaps;
        for (size_t i = a; i < b; ++i) line_main += items[i].target + items[i].ms + items[i].me;
        max_line_main = std::max(max_line_main, line_main);
    }

    // When the main size is indefinite, the widest line sets it, and the container's own min and
    // max are applied to the outer size. Content 50, padding plus border 10 and a min of 100 give
    // 90.
    float content_main = inner_main ? *inner_main : max_line_main;
    if (!inner_main) {
        const Length& my_min = row ? s.min_width : s.min_height;
        const Length& my_max = row ? s.max_width : s.max_height;
        float pbm = row ? bx.h() : bx.v();
        auto lo = definite(my_min, row ? in.parent_w : in.parent_h, e.rem);
        auto hi = definite(my_max, row ? in.parent_w : in.parent_h, e.rem);
        content_main = std::max(0.f, clampf(content_main + pbm, lo, hi) - pbm);
    }

    // Cross sizes and line crosses.
    std::vector<float> line_cross;
    for (auto [a, b] : lines) {
        float lc = 0;
        for (size_t i = a; i < b; ++i) {
            auto& it = items[i];
            if (it.def_cross) {
                it.cross = *it.def_cross;
            } else {
                // An item with no definite cross size is measured with its main size fixed at its
                // target.
                Size z = layout_node(*it.e, make_input(it.target, std::nullopt, it.target, avail_cross), false, w);
                it.cross = clampf(cross_of(z), it.min_cross, it.max_cross);
            }
            lc = std::max(lc, it.cross + it.cs + it.ce);
        }
        line_cross.push_back(lc);
    }
    // A single line in a container with a definite cross size takes that whole size, so stretch
    // and alignment work against the container.
    if (lines.size() == 1 && inner_cross) line_cross[0] = *inner_cross;
    float total_cross = 0;
    for (size_t l = 0; l < lines.size(); ++l) total_cross += line_cross[l] + (l ? gap_cross : 0);
    float content_cross = inner_cross ? *inner_cross : total_cross;
    if (!inner_cross) {
        const Length& my_min = row ? s.min_height : s.min_width;
        const Length& my_max = row ? s.max_height : s.max_width;
        float pbc = row ? bx.v() : bx.h();
        auto lo = definite(my_min, row ? in.parent_h : in.parent_w, e.rem);
        auto hi = definite(my_max, row ? in.parent_h : in.parent_w, e.rem);
        content_cross = std::max(0.f, clampf(content_cross + pbc, lo, hi) - pbc);
    }
    // Extra cross space goes to lines (stretch) or offsets them.
    float line_offset = 0, line_extra_gap = 0;
    // align_content acts only with several lines, a definite cross size and positive free space.
    // Stretch splits the space evenly: 30 among 3 lines adds 10 to each. Values other than
    // Stretch, Center and End leave the lines packed at the start.
    if (lines.size() > 1 && inner_cross) {
        float free = content_cross - total_cross;
        Align ac = s.align_content == Align::Auto ? Align::Stretch : s.align_content;
        if (free > 0) {
            if (ac == Align::Stretch)
                for (auto& lc : line_cross) lc += free / lines.size();
            else if (ac == Align::Center) line_offset = free / 2;
            else if (ac == Align::End) line_offset = free;
        }
    }
    (void)line_extra_gap;

    Size out;
    float own_main = content_main + (row ? bx.h() : bx.v());
    float own_cross = content_cross + (row ? bx.v() : bx.h());
    // The outer size is content plus padding and border, and own sizes given by the caller
    // override it.
    out = row ? Size{own_main, own_cross} : Size{own_cross, own_main};
    if (has_w) out.width = own_w_def;
    if (has_h) out.height = own_h_def;
    // A measuring call stops here, having placed nothing.
    if (!perform) return out;

    // Positions.
    float cross_cursor = line_offset;
    float extent_main = 0, extent_cross = 0;
    for (size_t l = 0; l < lines.size(); ++l) {
        auto [a, b] = lines[l];
        float lc = line_cross[l];
        float gaps = b > a ? gap_main * (b - a - 1) : 0;
        float used = gaps;
        int auto_margins = 0;
        for (size_t i = a; i < b; ++i) {
            used += items[i].target + items[i].ms + items[i].me;
            auto_margins += items[i].ms_auto + items[i].me_auto;
        }
        float free = content_main - used;
        float start = 0, between = gap_main;
        // Positive free space goes to auto margins and justify is then ignored: 60 with two auto
        // margins gives 30 each. With free space zero or negative, justify applies even when auto
        // margins are present.
        if (auto_margins > 0 && free > 0) {
            float each = free / auto_margins;
            for (size_t i = a; i < b; ++i) {
                if (items[i].ms_auto) items[i].ms += each;
                if (items[i].me_auto) items[i].me += each;
            }
        } else if (free != 0) {
            size_t n = b - a;
            // With negative free space, End and Center move the start backwards, SpaceBetween
            // stays at the start, and SpaceAround and SpaceEvenly center the items.
            switch (s.justify) {
                case Justify::Start: break;
                case Justify::End: start = free; break;
                case Justify::Center: start = free / 2; break;
                case Justify::SpaceBetween:
                    // A single item under SpaceBetween stays at the start.
                    if (n > 1 && free > 0) between += free / (n - 1);
                    break;
                case Justify::SpaceAround:
                    if (free > 0) {
                        start = free / n / 2;
                        between += free / n;
                    } else start = free / 2;
                    break;
                case Justify::SpaceEvenly:
                    if (free > 0) {
                        start = free / (n + 1);
                        between += free / (n + 1);
                    } else start = free / 2;
                    break;
            }
        }
        float cursor = start;
        for (size_t i = a; i < b; ++i) {
            auto& it = items[i];
            // Cross: stretch, auto margins, alignment.
            bool stretchable = it.align == Align::Stretch && !it.cs_auto && !it.ce_auto &&
                               (row ? it.e->style.height.is_auto() : it.e->style.width.is_auto());
            if (stretchable) it.cross = clampf(std::max(0.f, lc - it.cs - it.ce), it.min_cross, it.max_cross);
            float cfree = lc - it.cross - it.cs - it.ce;
            float coff = 0;
            // Auto cross margins take precedence over alignment, and auto margins on both sides
            // center the item.
            if (it.cs_auto && it.ce_auto) coff = cfree / 2;
            else if (it.cs_auto) coff = cfree;
            else if (it.ce_auto) coff = 0;
            else if (it.align == Align::Center) coff = cfree / 2;
            else if (it.align == Align::End) coff = cfree;
            it.main_pos = cursor + it.ms;
            it.cross_pos = cross_cursor + it.cs + coff;
            cursor += it.ms + it.target + it.me + between;
            bool cross_style = !(row ? it.e->style.height : it.e->style.width).is_auto();
            // The final layout fixes both sizes. The main size counts as definite for percentages
            // only in a flex container with a definite main size. The cross size counts as
            // definite when the item sets it or when it was stretched in a container with a
            // definite cross size.
            Size z = layout_node(*it.e,
                                 make_input(it.target, it.cross, it.target, it.cross, main_definite && flex,
                                            cross_style || (stretchable && cross_definite)),
                                 true, w);
            (void)z;
            float ox = row ? it.main_pos : it.cross_pos;
            float oy = row ? it.cross_pos : it.main_pos;
            // rel is measured from the container's border-box corner: border, then padding, then
            // the item's position.
            it.e->rel = {bx.bl + bx.pl + ox, bx.bt + bx.pt + oy};
            // The extents record how far the items reach from the content origin and become
            // content_size, which is used for scrolling.
            extent_main = std::max(extent_main, it.main_pos + it.target + it.me);
            extent_cross = std::max(extent_cross, it.cross_pos + it.cross + it.ce);
        }
        cross_cursor += lc + gap_cross;
    }
    e.content_size = row ? Size{extent_main, extent_cross} : Size{extent_cross, extent_main};

    // Absolute children: the containing block is the padding box.
    float cb_w = out.width - bx.bl - bx.br, cb_h = out.height - bx.bt - bx.bb;
    for (auto& c : e.kids) {
        Element& k = *c;
        if (k.style.position != Position::Absolute) continue;
        const Style& ks = k.style;
        Opt l = ks.inset.left.resolve(cb_w, k.rem), r = ks.inset.right.resolve(cb_w, k.rem);
        Opt t = ks.inset.top.resolve(cb_h, k.rem), bo = ks.inset.bottom.resolve(cb_h, k.rem);
        float ml = res0(ks.margin.left, cb_w, k.rem), mr = res0(ks.margin.right, cb_w, k.rem);
        float mt = res0(ks.margin.top, cb_w, k.rem), mb = res0(ks.margin.bottom, cb_w, k.rem);
        Opt kw = definite(ks.width, cb_w, k.rem), kh = definite(ks.height, cb_h, k.rem);
        // Opposite insets with no set size give the size: cb 200, insets 10 and 20 and margins 5
        // and 5 give a width of 160.
        if (!kw && l && r) kw = std::max(0.f, cb_w - *l - *r - ml - mr);
        if (!kh && t && bo) kh = std::max(0.f, cb_h - *t - *bo - mt - mb);
        Input ai;
        ai.parent_w = cb_w;
        ai.parent_h = cb_h;
        ai.known_w = kw;
        ai.known_h = kh;
        ai.avail_w = std::max(0.f, cb_w - l.value_or(0) - r.value_or(0) - ml - mr);
        ai.avail_h = std::max(0.f, cb_h - t.value_or(0) - bo.value_or(0) - mt - mb);
        // A size still unknown is taken from a measuring pass within the inset-limited space, then
        // fixed for the final pass.
        if (!kw || !kh) {
            Size z = layout_node(k, ai, false, w);
            if (!kw) ai.known_w = z.width;
            if (!kh) ai.known_h = z.height;
        }
        Size z = layout_node(k, ai, true, w);
        float x, y;
        // A left inset wins over a right one, and a top over a bottom. With neither, the child
        // sits at the content-box start. Insets are measured from the padding edge.
        if (l) x = bx.bl + *l + ml;
        else if (r) x = bx.bl + cb_w - *r - z.width - mr;
        else x = bx.bl + bx.pl + ml;
        if (t) y = bx.bt + *t + mt;
        else if (bo) y = bx.bt + cb_h - *bo - z.height - mb;
        else y = bx.bt + bx.pt + mt;
        k.rel = {x, y};
    }
    return out;
}

Size layout_node(Element& e, const Input& in, bool perform, Window& w) {
    if (!perform) {
        // A measuring call returns a stored result when the known sizes, the available sizes and
        // both ignore flags all match. Parent sizes and definiteness flags are not part of the
        // match.
        for (auto& c : e.layout_cache)
            if (c.kw == in.known_w && c.kh == in.known_h && c.aw == in.avail_w && c.ah == in.avail_h &&
                c.flags == (in.ignore_w | in.ignore_h << 1))
                return c.out;
    }
    const Style& s = e.style;
    Box bx = box_of(e, in.parent_w);
    Opt min_w = definite(s.min_width, in.parent_w, e.rem), max_w = definite(s.max_width, in.parent_w, e.rem);
    Opt min_h = definite(s.min_height, in.parent_h, e.rem), max_h = definite(s.max_height, in.parent_h, e.rem);
    // A known size from the caller wins. An ignore flag drops the style size so content alone
    // decides, and otherwise the style size is used.
    Opt ow = in.known_w ? in.known_w : in.ignore_w ? std::nullopt : definite(s.width, in.parent_w, e.rem);
    Opt oh = in.known_h ? in.known_h : in.ignore_h ? std::nullopt : definite(s.height, in.parent_h, e.rem);
    // Style sizes are clamped to min and max, but known sizes from the caller are not.
    if (ow && !in.known_w) ow = clampf(*ow, min_w, max_w);
    if (oh && !in.known_h) oh = clampf(*oh, min_h, max_h);
    // An outer size never falls below the element's padding plus border.
    if (ow) ow = std::max(*ow, bx.h());
    if (oh) oh = std::max(*oh, bx.v());

    Size out;
    if (e.is_leaf()) {
        Opt cw = ow ? Opt(*ow - bx.h()) : std::nullopt;
        Opt ch = oh ? Opt(*oh - bx.v()) : std::nullopt;
        float aw = std::max(0.f, in.avail_w - bx.h());
        // A leaf with a max width and no width is measured within that maximum.
        if (max_w && !ow) aw = std::min(aw, *max_w - bx.h());
        // Measurement is skipped when both content sizes are already fixed.
        Size m = (cw && ch) ? Size{*cw, *ch} : e.measure(cw, ch, aw, std::max(0.f, in.avail_h - bx.v()), w);
        out.width = ow ? *ow : clampf(m.width + bx.h(), min_w, max_w);
        out.height = oh ? *oh : clampf(m.height + bx.v(), min_h, max_h);
        // Text is measured again at its final content width during the final pass, so its wrapping
        // matches the width it was given.
        if (perform && (e.kind() == std::string("text") || dynamic_cast<StyledText*>(&e))) {
            // Re-wrap at the final width.
            e.measure(out.width - bx.h(), std::nullopt, out.width - bx.h(), kInf, w);
        }
    } else {
        // A known size keeps the caller's definiteness flag; otherwise a size counts as definite
        // when the element's own style resolved one.
        bool w_def = in.known_w ? in.def_w : ow.has_value();
        bool h_def = in.known_h ? in.def_h : oh.has_value();
        out = run_container(e, in, perform, w, ow.value_or(0), ow.has_value(), oh.value_or(0), oh.has_value(), bx, w_def,
                            h_def);
        if (!ow) out.width = clampf(out.width, min_w, max_w);
        if (!oh) out.height = clampf(out.height, min_h, max_h);
    }
    // The final pass writes the element's size, while a measuring pass only adds its result to the
    // cache.
    if (perform) e.bounds.size = out;
    else e.layout_cache.push_back({in.known_w, in.known_h, in.avail_w, in.avail_h, out, in.ignore_w | in.ignore_h << 1});
    return out;
}

}  // namespace

// The root is fixed to the viewport size, its percentages resolve against the viewport, and it is
// placed at the origin.
void layout_tree(Element& root, Size viewport, Window& w) {
    Input in;
    in.known_w = viewport.width;
    in.known_h = viewport.height;
    in.avail_w = viewport.width;
    in.avail_h = viewport.height;
    in.parent_w = viewport.width;
    in.parent_h = viewport.height;
    layout_node(root, in, true, w);
    root.rel = {0, 0};
}

// A missing width or height is unbounded and sized from content. The laid-out outer size is
// returned, with the root placed at the origin.
Size layout_subtree(Element& root, std::optional<float> width, std::optional<float> height, Window& w) {
    Input in;
    in.known_w = width;
    in.known_h = height;
    in.avail_w = width.value_or(kInf);
    in.avail_h = height.value_or(kInf);
    in.parent_w = width;
    in.parent_h = height;
    Size out = layout_node(root, in, true, w);
    root.rel = {0, 0};
    return out;
}

}  // namespace uifw::detail
