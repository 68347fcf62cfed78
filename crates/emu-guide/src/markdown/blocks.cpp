// Block structure of CommonMark with GitHub tables, line by line, then events for the tree.

#include <algorithm>
#include <cstring>
#include <memory>

#include "emu_core/utf8.hpp"
#include "parser.hpp"

namespace emu_guide::markdown {

using detail::Content;

namespace {

// Splits Markdown source into lines and builds a block tree following CommonMark with GitHub-style
// tables, then turns the tree into start, end and leaf events for the inline stage. For each line,
// BlockParser::process_line first matches the line against the chain of open blocks
// (check_open_blocks), then opens new containers or leaves (open_new_blocks), then adds the rest
// of the line to the deepest block or lazily to an open paragraph. Blocks are closed through
// finalize, which also pulls out reference definitions, reads fence info strings and decides list
// tightness. After the last line, run closes everything still open and emits events, either all at
// once or one top-level block at a time through a sink. The thread-local stop flag is polled
// between lines and between emitted blocks. TAB is the tab stop width used for all column
// arithmetic.
constexpr int TAB = 4;

// Block kinds of the tree; Document is only the root, and Heading also covers setext headings,
// which are paragraphs converted in place.
enum class Kind { Document, Quote, List, Item, Paragraph, Heading, Code, Html, Rule, Table };

// One table cell: its text for inline parsing and its source range after surrounding spaces are
// trimmed.
struct Cell {
    Content content;
    size_t start = 0, end = 0;
};
// One table row; start and end cover the row's line from the first non-space character.
struct Row {
    std::vector<Cell> cells;
    size_t start = 0, end = 0;
};

// A tree node that carries the fields of every block kind; only those of its kind are meaningful,
// and children are owned through unique_ptr, so parent pointers stay valid while the tree lives.
struct Node {
    Kind kind;
    Node* parent = nullptr;
    std::vector<std::unique_ptr<Node>> children;
    bool open = true;
    bool last_line_blank = false;
    // Removed nodes stay in the tree but emit nothing; tables also set this on a paragraph whose
    // only line became the header.
    bool removed = false;  // a paragraph that held only definitions
    size_t line = 0;
    // Byte range in src_; end grows as lines are added to the block.
    size_t start = 0, end = 0;
    Content content;
    int level = 0;
    bool setext = false;
    bool fenced = false;
    char fence_char = 0;
    // fence_offset is the indentation of the opening fence, stripped from each content line.
    int fence_len = 0, fence_offset = 0;
    std::string info;
    // HTML block kind 1 to 7 as returned by html_start; it decides when the block ends.
    int html_kind = 0;
    bool ordered = false;
    char marker = 0;
    uint64_t number = 0;
    bool tight = true;
    // marker_offset is the marker's indentation and padding the columns from the marker's start to
    // the item content, so continuation lines need indent of at least marker_offset + padding.
    int marker_offset = 0, padding = 0, marker_width = 0;
    std::vector<Align> aligns;
    Row head;
    std::vector<Row> rows;

    explicit Node(Kind k) : kind(k) {}
    // The last child is the only one that can still be open, so the open chain is found by
    // following last() down.
    Node* last() const { return children.empty() ? nullptr : children.back().get(); }
};

bool space_tab(char c) { return c == ' ' || c == '\t'; }
bool line_end(char c) { return c == '\n' || c == '\r'; }

// ASCII case-insensitive match of a lowercase word at s[pos]; false when the word would run past
// the end.
bool ieq_prefix(std::string_view s, size_t pos, std::string_view word) {
    if (pos + word.size() > s.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
        char c = s[pos + i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        if (c != word[i]) return false;
    }
    return true;
}

// Lowercase tag names that start an HTML block of kind 6, opening or closing.
const char* const BLOCK_TAGS[] = {
    "address", "article", "aside", "base", "basefont", "blockquote", "body", "caption", "center", "col",
    "colgroup", "dd", "details", "dialog", "dir", "div", "dl", "dt", "fieldset", "figcaption", "figure",
    "footer", "form", "frame", "frameset", "h1", "h2", "h3", "h4", "h5", "h6", "head", "header", "hr", "html",
    "iframe", "legend", "li", "link", "main", "menu", "menuitem", "nav", "noframes", "ol", "optgroup", "option",
    "p", "param", "section", "source", "summary", "table", "tbody", "td", "tfoot", "th", "thead", "title", "tr",
    "track", "ul"};

// Kind 1 to 7 of an HTML block starting at s[pos] == '<', or 0.
int html_start(std::string_view s, size_t pos, bool in_paragraph) {
    // Kind 1 needs the raw tag name followed by a space, tab, '>', a line end or the end of the
    // input, so "<prefix" does not match "pre".
    if (pos >= s.size() || s[pos] != '<') return 0;
    for (std::string_view w : {"script", "pre", "style", "textarea"}) {
        if (ieq_prefix(s, pos + 1, w)) {
            size_t e = pos + 1 + w.size();
            if (e >= s.size() || space_tab(s[e]) || s[e] == '>' || line_end(s[e])) return 1;
        }
    }
    if (s.substr(pos).starts_with("<!--")) return 2;
    if (s.substr(pos).starts_with("<?")) return 3;
    if (s.substr(pos).starts_with("<![CDATA[")) return 5;
    // OR with 0x20 folds ASCII upper case to lower, so "<!" followed by any letter, as in a
    // doctype, gives kind 4.
    if (pos + 2 < s.size() && s[pos + 1] == '!' && ((s[pos + 2] | 0x20) >= 'a' && (s[pos + 2] | 0x20) <= 'z'))
        return 4;
    size_t p = pos + 1;
    // A leading '/' lets closing tags such as "</div>" start a kind 6 block as well.
    if (p < s.size() && s[p] == '/') ++p;
    size_t name_start = p;
    while (p < s.size() && std::isalnum(static_cast<unsigned char>(s[p]))) ++p;
    if (p > name_start) {
        std::string name(s.substr(name_start, p - name_start));
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        bool block = std::any_of(std::begin(BLOCK_TAGS), std::end(BLOCK_TAGS), [&](const char* t) { return name == t; });
        // The name must end at whitespace, '>' or "/>", so "<divx>" is not taken as "div".
        if (block && (p >= s.size() || space_tab(s[p]) || line_end(s[p]) || s[p] == '>' ||
                      s.substr(p).starts_with("/>")))
            return 6;
    }
    // Kind 7 (any complete tag alone on its line) cannot interrupt a paragraph, so it is not tried
    // there.
    if (!in_paragraph) {
        size_t n = detail::scan_tag(s, pos);
        if (n) {
            std::string_view rest = s.substr(pos + n);
            bool only_space = std::all_of(rest.begin(), rest.end(), [](char c) { return space_tab(c) || line_end(c); });
            std::string_view inner = s.substr(pos + 1);
            // Raw tag names are left out of kind 7 because they were only accepted as kind 1,
            // where their name is followed by whitespace or '>'.
            bool raw = ieq_prefix(inner, 0, "script") || ieq_prefix(inner, 0, "pre") || ieq_prefix(inner, 0, "style") ||
                       ieq_prefix(inner, 0, "textarea");
            if (only_space && !raw) return 7;
        }
    }
    return 0;
}

// Whether a line closes an open HTML block of this kind; kinds 6 and 7 give false here because
// they end at a blank line, checked in check_open_blocks.
bool html_ends(int kind, std::string_view line) {
    auto has = [&](std::string_view w) {
        // Case-insensitive search at every position, so "</SCRIPT>" also ends kind 1.
        for (size_t i = 0; i + w.size() <= line.size(); ++i)
            if (ieq_prefix(line, i, w)) return true;
        return false;
    };
    switch (kind) {
    case 1: return has("</script>") || has("</pre>") || has("</style>") || has("</textarea>");
    case 2: return line.find("-->") != std::string_view::npos;
    case 3: return line.find("?>") != std::string_view::npos;
    case 4: return line.find('>') != std::string_view::npos;
    case 5: return line.find("]]>") != std::string_view::npos;
    default: return false;
    }
}

// Cells of a table row line; false when it is not one.
bool split_row(std::string_view line, size_t base, std::vector<std::pair<size_t, size_t>>& cells) {
    // Offsets in cells are relative to line plus base, letting callers map them into the source or
    // into paragraph text.
    cells.clear();
    size_t b = 0, e = line.size();
    while (b < e && space_tab(line[b])) ++b;
    while (e > b && (space_tab(line[e - 1]) || line_end(line[e - 1]))) --e;
    // Only a line that is empty after trimming is rejected; a line without any pipe gives one
    // cell.
    if (b == e) return false;
    bool lead = line[b] == '|';
    if (lead) ++b;
    bool trail = false;
    if (e > b && line[e - 1] == '|') {
        // A trailing pipe is dropped only when preceded by an even number of backslashes; in "a
        // \|" it is escaped and stays cell text.
        size_t k = e - 1, slashes = 0;
        while (k > b && line[k - 1] == '\\') --k, ++slashes;
        if (slashes % 2 == 0) {
            --e;
            trail = true;
        }
    }
    (void)trail;
    size_t cell = b;
    for (size_t i = b; i <= e; ++i) {
        // A backslash skips the next character, so an escaped pipe never splits cells.
        if (i < e && line[i] == '\\' && i + 1 < e) {
            ++i;
            continue;
        }
        // i == e closes the final cell; for "| a | b |" the cells are "a" and "b", with spaces
        // trimmed.
        if (i == e || line[i] == '|') {
            size_t cb = cell, ce = i;
            while (cb < ce && space_tab(line[cb])) ++cb;
            while (ce > cb && space_tab(line[ce - 1])) --ce;
            cells.emplace_back(base + cb, base + ce);
            cell = i + 1;
        }
    }
    return true;
}

// Parses a delimiter row such as "| :-- | :-: | --: |" into Left, Center and Right; a pipe is
// required so that a bare "---" stays a rule or setext underline.
bool delimiter_row(std::string_view line, std::vector<Align>& aligns) {
    if (line.find('|') == std::string_view::npos) return false;
    std::vector<std::pair<size_t, size_t>> cells;
    if (!split_row(line, 0, cells)) return false;
    aligns.clear();
    for (auto [b, e] : cells) {
        std::string_view c = line.substr(b, e - b);
        if (c.empty()) return false;
        bool left = c.front() == ':', right = c.back() == ':';
        // Each cell is an optional colon, one or more dashes and an optional colon; ":" alone
        // leaves no dashes and is rejected.
        std::string_view dashes = c.substr(left ? 1 : 0);
        if (right && !dashes.empty()) dashes.remove_suffix(1);
        if (dashes.empty() || dashes.find_first_not_of('-') != std::string_view::npos) return false;
        aligns.push_back(left && right ? Align::Center : left ? Align::Left : right ? Align::Right : Align::None);
    }
    return true;
}

// Drives the whole parse for one source text; one instance serves one run call, since the tree and
// definitions are moved out or dropped.
class BlockParser {
public:
    explicit BlockParser(std::string_view src) : src_(src), root_(Kind::Document) { current_ = &root_; }

    // With stop, the offsets where each line starts with no open block are recorded, along with
    // the open chain at the end for resuming; with sink, events go out one top-level block at a
    // time.
    Parsed run(detail::ParseStop* stop, const detail::BlockSink* sink = nullptr) {
        size_t pos = 0;
        while (pos < src_.size() && !detail::stopped()) {
            // The offset is recorded before the line is processed, so it marks a point where a
            // later parse could begin afresh.
            if (stop && nothing_open()) stop->safe.push_back(pos);
            size_t e = pos;
            while (e < src_.size() && !line_end(src_[e])) ++e;
            size_t next = e;
            // "\r\n" counts as one line end, while a lone '\r' or '\n' ends a line by itself.
            if (next < src_.size()) next += (src_[next] == '\r' && next + 1 < src_.size() && src_[next + 1] == '\n') ? 2 : 1;
            process_line(pos, e, next);
            pos = next;
        }
        if (stop) {
            stop->resumable = open_chain(stop->open);
            stop->end_safe = nothing_open();
        }
        while (current_) current_ = finalize(current_);
        Parsed out;
        out.definitions = std::move(defs_);
        if (!sink) {
            emit(root_, out, false);
            return out;
        }
        // one top-level block at a time, its part of the tree dropped once emitted
        for (auto& child : root_.children) {
            if (detail::stopped()) break;
            emit(*child, out, false);
            // Resetting each child frees its subtree once its events are handed to the sink, which
            // bounds memory to one top-level block.
            child.reset();
            if (!out.events.empty()) (*sink)(out.events);
            out.events.clear();
        }
        root_.children.clear();
        return out;
    }

private:
    // The source must outlive the parser; all ranges are byte offsets into it.
    std::string_view src_;
    Node root_;
    // The deepest block that received text from the previous line; lazy paragraph continuation and
    // closing of unmatched blocks start from here.
    Node* current_;
    std::vector<Definition> defs_;
    // current line
    std::string_view ln_;
    // base_ is the line's offset in src_, eol_ the offset of its line end and next_ the offset of
    // the next line.
    size_t base_ = 0, eol_ = 0, next_ = 0, line_no_ = 0;
    // offset_ is a byte index into ln_, while column_ counts columns with tabs expanded; they
    // differ after tabs.
    size_t offset_ = 0, first_nonspace_ = 0;
    int column_ = 0, first_nonspace_column_ = 0, indent_ = 0;
    // partial_tab_ marks that advance consumed only part of a tab's columns, leaving offset_ on
    // the tab.
    bool blank_ = false, partial_tab_ = false;

    // Past the end of the line, peek returns '\n', so scanners stop without bounds checks.
    char peek(size_t i) const { return i < ln_.size() ? ln_[i] : '\n'; }

    // No block is open that a later line could still change (a heading or rule ends at the next line).
    bool nothing_open() const {
        // Only the root's last child is inspected, since every other top-level block is already
        // closed.
        const Node* n = root_.last();
        return !n || !n->open || n->kind == Kind::Heading || n->kind == Kind::Rule;
    }

    // The blocks open now, outermost first; false when they cannot be opened again from made-up lines.
    bool open_chain(std::vector<OpenBlock>& out) const {
        using K = OpenBlock::Kind;
        out.clear();
        // The walk descends through last children while they are open; a leaf ends it with a
        // return.
        for (const Node* n = root_.last(); n && n->open; n = n->last()) {
            OpenBlock b;
            switch (n->kind) {
            case Kind::Quote: b.kind = K::Quote; break;
            case Kind::List:
                if (!n->last() || !n->last()->open) return false;
                b.kind = K::List;
                break;
            case Kind::Item:
                if (n->children.empty()) return false;
                b.kind = K::Item;
                b.marker = n->marker;
                b.marker_width = n->marker_width;
                b.marker_offset = n->marker_offset;
                b.padding = n->padding;
                break;
            case Kind::Paragraph: {
                b.kind = K::Paragraph;
                std::string_view t = n->content.text;
                // The paragraph text ends with the '\n' added by add_line; removing it makes rfind
                // find the start of the last real line.
                if (t.ends_with('\n')) t.remove_suffix(1);
                size_t nl = t.rfind('\n');
                std::string_view line = nl == std::string_view::npos ? t : t.substr(nl + 1);
                b.line_first = line.empty() ? 0 : line.front();
                // Two trailing spaces or a trailing backslash on the last line would make a hard
                // break if another line followed.
                b.hard_break = line.ends_with("  ") || line.ends_with('\\');
                out.push_back(b);
                return true;
            }
            case Kind::Code: {
                b.kind = K::Code;
                b.fenced = n->fenced;
                b.fence_char = n->fence_char;
                b.fence_len = n->fence_len;
                b.fence_offset = n->fence_offset;
                const std::string& t = n->content.text;
                size_t nl = t.find('\n');
                // Fenced code still holds its info string as the first line before finalize, so it
                // has lines only when text follows the first '\n'.
                b.has_lines = !n->fenced ? !t.empty() : (nl != std::string::npos && nl + 1 < t.size());
                out.push_back(b);
                return true;
            }
            case Kind::Html:
                b.kind = K::Html;
                b.html_kind = n->html_kind;
                out.push_back(b);
                return true;
            case Kind::Table:
                b.kind = K::Table;
                b.columns = n->aligns.size();
                out.push_back(b);
                return true;
            // Paragraph, Code, Html and Table return above, so the kinds reaching here are
            // Document, Heading and Rule.
            default: return true;  // a heading or rule: ends at the next line
            }
            out.push_back(b);
        }
        return true;
    }

    // Measures indentation from offset_ in columns: a space moves one column, a tab moves to the
    // next multiple of TAB; from column 2 a tab reaches column 4, giving indent_ 2.
    void find_first_nonspace() {
        int to_tab = TAB - column_ % TAB;
        first_nonspace_ = offset_;
        first_nonspace_column_ = column_;
        char c;
        while ((c = peek(first_nonspace_)) == ' ' || c == '\t') {
            if (c == ' ') {
                ++first_nonspace_;
                ++first_nonspace_column_;
                if (--to_tab == 0) to_tab = TAB;
            } else {
                ++first_nonspace_;
                first_nonspace_column_ += to_tab;
                to_tab = TAB;
            }
        }
        indent_ = first_nonspace_column_ - column_;
        // A line of only spaces and tabs, or an empty one, is blank.
        blank_ = first_nonspace_ >= ln_.size();
    }

    // Consumes count characters, or with columns set count columns; a tab then may be split, as
    // from column 1 where advance(1, true) moves to column 2 but leaves offset_ on the tab.
    void advance(int count, bool columns) {
        while (count > 0 && offset_ < ln_.size()) {
            if (ln_[offset_] == '\t') {
                int to_tab = TAB - column_ % TAB;
                if (columns) {
                    partial_tab_ = to_tab > count;
                    int n = std::min(count, to_tab);
                    column_ += n;
                    offset_ += partial_tab_ ? 0 : 1;
                    // count drops by the columns taken, so a tab worth 3 columns with count 4
                    // leaves 1 for the following character.
                    count -= n;
                } else {
                    partial_tab_ = false;
                    column_ += to_tab;
                    ++offset_;
                    --count;
                }
            } else {
                partial_tab_ = false;
                ++offset_;
                ++column_;
                --count;
            }
        }
    }

    void add_line(Node* n) {
        // When a tab was split, the tab byte is skipped and its remaining columns are added as
        // spaces, keeping the indentation a container did not use.
        if (partial_tab_) {
            ++offset_;
            int to_tab = TAB - column_ % TAB;
            for (int i = 0; i < to_tab; ++i) n->content.add_made(' ', base_ + offset_ - 1);
        }
        n->content.add(src_, base_ + std::min(offset_, ln_.size()), eol_);
        n->content.add_made('\n', eol_);
        // end_at records where the content's source ends, so mapped ranges reach past the line
        // end.
        n->content.end_at = next_;
    }

    // Lists hold only items, items are only held by lists, and only the document, quotes and items
    // hold other blocks; leaves hold none.
    static bool can_contain(Kind parent, Kind child) {
        if (parent == Kind::List) return child == Kind::Item;
        // Item is excluded so that an item is never placed directly in a document, quote or
        // another item.
        return (parent == Kind::Document || parent == Kind::Quote || parent == Kind::Item) && child != Kind::Item;
    }

    // Whether a list item continues the open list `container`.
    static bool same_list(const Node* container, const Node& item) {
        // Bullets must match in character and ordered markers in delimiter ('.' or ')'); a change
        // starts a new list.
        return container->kind == Kind::List && container->ordered == item.ordered && container->marker == item.marker;
    }

    // Whether a container of this kind still fits under `at`, once the blocks it closes are closed.
    static bool room_for(const Node* at, Kind kind) {
        while (!can_contain(at->kind, kind)) at = at->parent;
        int depth = kind == Kind::List ? 2 : 1;  // a new list brings its first item
        for (; at; at = at->parent)
            if (at->kind == Kind::Quote || at->kind == Kind::List || at->kind == Kind::Item) ++depth;
        return depth <= MAX_NESTING;
    }

    // Closes blocks upward until one can hold the new kind, so a new heading inside a list item's
    // paragraph closes the paragraph first.
    Node* add_child(Node* parent, Kind kind, size_t at) {
        while (!can_contain(parent->kind, kind)) parent = finalize(parent);
        auto n = std::make_unique<Node>(kind);
        n->parent = parent;
        n->line = line_no_;
        // at is an index into the line; start becomes an offset into src_, and end covers this
        // line including its terminator.
        n->start = base_ + at;
        n->end = next_;
        Node* raw = n.get();
        parent->children.push_back(std::move(n));
        return raw;
    }

    // Follows last children through lists and items, so a blank line at the end of a nested item
    // counts for the outer list.
    bool ends_with_blank(const Node* n) const {
        while (n) {
            if (n->last_line_blank) return true;
            if (n->kind != Kind::List && n->kind != Kind::Item) return false;
            n = n->last();
        }
        return false;
    }

    // Reference definitions at the start of a paragraph's content; true when text remains.
    bool take_definitions(Node* n) {
        Content& c = n->content;
        size_t pos = 0;
        std::string_view t = c.text;
        // Each loop takes one definition starting at pos; any mismatch breaks out and leaves the
        // rest as paragraph text.
        while (pos < t.size() && t[pos] == '[') {
            size_t p, q;
            std::string label, dest, title;
            if (!detail::scan_label(t, pos, p, label) || p >= t.size() || t[p] != ':') break;
            ++p;
            // Skips spaces and tabs with at most one line end, since a definition's parts may be
            // split over lines but not by a blank line.
            auto skip_ws = [&](size_t& i) {
                bool nl = false;
                while (i < t.size() && (space_tab(t[i]) || (t[i] == '\n' && !nl))) {
                    if (t[i] == '\n') nl = true;
                    ++i;
                }
            };
            skip_ws(p);
            if (!detail::scan_destination(t, p, q, dest)) break;
            // The destination must be followed by whitespace or the end; "[a]: b<c" is not a
            // definition.
            if (q < t.size() && !space_tab(t[q]) && t[q] != '\n') break;
            // An empty destination is allowed only in angle brackets, as "[a]: <>".
            if (q == p && !(t[p] == '<')) break;
            size_t dest_end = q;
            size_t after = q;
            bool ws_before_title = after < t.size() && (space_tab(t[after]) || t[after] == '\n');
            skip_ws(after);
            size_t def_end = dest_end, line_after = std::string::npos;
            std::string got_title;
            size_t te;
            // A title needs whitespace before it and only spaces or tabs after it on its line; if
            // not, the definition ends after the destination.
            if (ws_before_title && detail::scan_title(t, after, te, got_title)) {
                size_t k = te;
                while (k < t.size() && space_tab(t[k])) ++k;
                if (k >= t.size() || t[k] == '\n') {
                    def_end = te;
                    line_after = k < t.size() ? k + 1 : k;
                    title = got_title;
                }
            }
            if (line_after == std::string::npos) {
                size_t k = dest_end;
                while (k < t.size() && space_tab(t[k])) ++k;
                // Without a valid title, the destination must end its line; otherwise nothing more
                // is taken, including this attempt.
                if (k < t.size() && t[k] != '\n') break;
                line_after = k < t.size() ? k + 1 : k;
            }
            std::string key = normalize_label(label);
            // A label that normalizes to empty defines nothing and stops the scan.
            if (key.empty()) break;
            bool known = std::any_of(defs_.begin(), defs_.end(), [&](const Definition& d) { return normalize_label(d.label) == key; });
            // Only the first definition of a label is kept; later duplicates are consumed but
            // ignored.
            if (!known)
                defs_.push_back(Definition{label, detail::unescape(dest), title, c.source_start(pos), c.source_end(def_end)});
            pos = line_after;
        }
        if (pos > 0) {
            c.drop_front(pos);
            // Once definitions are removed, the paragraph starts at the source line of its first
            // remaining character.
            if (!c.text.empty()) n->start = line_start(src_, c.offset(0));
        }
        return std::any_of(c.text.begin(), c.text.end(), [](char ch) { return !space_tab(ch) && !line_end(ch); });
    }

    static void remove(Node* n) { n->removed = true; }

    // Closes n at most once and returns its parent, so callers can walk upward by assigning the
    // result; closing an already closed node just moves up.
    Node* finalize(Node* n) {
        Node* parent = n->parent;
        if (!n->open) return parent;
        n->open = false;
        switch (n->kind) {
        case Kind::Paragraph:
            // A paragraph made only of definitions is removed from output.
            if (!take_definitions(n)) remove(n);
            break;
        case Kind::Code:
            if (n->fenced) {
                std::string& t = n->content.text;
                size_t nl = t.find('\n');
                // The first line of fenced content is the rest of the opening fence line, so it
                // becomes the trimmed, unescaped info string and is dropped from the text.
                n->info = detail::unescape(emu_core::utf8::trim(std::string_view(t).substr(0, nl)));
                n->content.drop_front(nl == std::string::npos ? t.size() : nl + 1);
            } else {
                // trailing blank lines go
                std::string& t = n->content.text;
                size_t keep = t.size();
                while (keep > 0) {
                    // Searches back from keep - 2 so the '\n' ending the current last line is not
                    // found; for "a\n\n" the blank line is cut, keeping "a\n".
                    size_t line_begin = t.rfind('\n', keep >= 2 ? keep - 2 : 0);
                    line_begin = (line_begin == std::string::npos || keep < 2) ? 0 : line_begin + 1;
                    std::string_view l = std::string_view(t).substr(line_begin, keep - line_begin);
                    if (std::all_of(l.begin(), l.end(), [](char c) { return space_tab(c) || c == '\n'; })) keep = line_begin;
                    else break;
                }
                n->content.keep_front(keep);
            }
            break;
        case Kind::List: {
            // A list is loose if any item except the last ends with a blank line, or any child of
            // an item ends with one unless it is the last child of the last item.
            n->tight = true;
            for (size_t i = 0; i < n->children.size() && n->tight; ++i) {
                Node* item = n->children[i].get();
                bool last_item = i + 1 == n->children.size();
                if (item->last_line_blank && !last_item) n->tight = false;
                for (size_t k = 0; k < item->children.size(); ++k) {
                    bool last_child = k + 1 == item->children.size();
                    if (ends_with_blank(item->children[k].get()) && (!last_item || !last_child)) n->tight = false;
                }
            }
            break;
        }
        default: break;
        }
        return parent;
    }

    // Matches the line against each open block from the outermost in, consuming the prefix each
    // needs; returns the deepest block matched, or the parent of the first that fails.
    Node* check_open_blocks(bool& all_matched, bool& line_done) {
        Node* container = &root_;
        all_matched = false;
        while (Node* child = container->last()) {
            if (!child->open) break;
            container = child;
            find_first_nonspace();
            bool ok = true;
            switch (container->kind) {
            case Kind::Quote:
                // A quote continues on '>' indented at most three columns; one space or tab after
                // it is part of the marker.
                ok = indent_ <= 3 && peek(first_nonspace_) == '>';
                if (ok) {
                    advance(indent_ + 1, true);
                    if (space_tab(peek(offset_))) advance(1, true);
                }
                break;
            case Kind::Item:
                // For "- foo", marker_offset 0 plus padding 2 means a continuation needs an indent
                // of 2 columns.
                if (indent_ >= container->marker_offset + container->padding) {
                    advance(container->marker_offset + container->padding, true);
                } else if (blank_ && !container->children.empty()) {
                    advance(static_cast<int>(first_nonspace_ - offset_), false);
                } else {
                    ok = false;
                }
                break;
            case Kind::Code:
                if (!container->fenced) {
                    // Indented code keeps lines with 4 columns of indent and blank lines; the
                    // blank lines are trimmed at finalize if none follow.
                    if (indent_ >= 4) advance(4, true);
                    else if (blank_) advance(static_cast<int>(first_nonspace_ - offset_), false);
                    else ok = false;
                } else {
                    size_t p = first_nonspace_;
                    size_t run = 0;
                    while (peek(p + run) == container->fence_char) ++run;
                    size_t k = p + run;
                    while (space_tab(peek(k))) ++k;
                    // A closing fence uses the same character, is at least as long as the opener,
                    // has at most 3 columns of indent and nothing but spaces after it.
                    if (indent_ <= 3 && run >= static_cast<size_t>(container->fence_len) && k >= ln_.size()) {
                        container->end = next_;
                        current_ = finalize(container);
                        line_done = true;
                        // The closing fence line adds nothing, so processing of this line stops
                        // here.
                        return nullptr;
                    }
                    // Removes up to the opening fence's indentation from content lines.
                    for (int i = container->fence_offset; i > 0 && space_tab(peek(offset_)); --i) advance(1, true);
                }
                break;
            case Kind::Heading:
            // Headings and rules hold one line, so the next line never continues them.
            case Kind::Rule: ok = false; break;
            case Kind::Html: ok = !(blank_ && (container->html_kind == 6 || container->html_kind == 7)); break;
            case Kind::Paragraph:
            // Paragraphs and tables end at a blank line.
            case Kind::Table: ok = !blank_; break;
            default: break;
            }
            if (!ok) return container->parent;
        }
        all_matched = true;
        return container;
    }

    // Tries a list marker at pos, filling data with its type, character and number; returns the
    // marker's width in bytes, or nullopt.
    std::optional<int> list_marker(size_t pos, bool interrupts, Node& data) {
        char c = peek(pos);
        auto rest_blank = [&](size_t from) {
            size_t k = from;
            while (space_tab(peek(k))) ++k;
            return k >= ln_.size();
        };
        if (c == '*' || c == '-' || c == '+') {
            char n = peek(pos + 1);
            if (!space_tab(n) && !line_end(n)) return std::nullopt;
            // A marker interrupting a paragraph must be followed by text, so "foo\n-" keeps "-" in
            // the paragraph.
            if (interrupts && rest_blank(pos + 1)) return std::nullopt;
            data.ordered = false;
            data.marker = c;
            return 1;
        }
        if (c >= '0' && c <= '9') {
            size_t k = pos;
            uint64_t v = 0;
            while (k - pos < 9 && peek(k) >= '0' && peek(k) <= '9') v = v * 10 + static_cast<uint64_t>(peek(k++) - '0');
            char d = peek(k);
            if ((d != '.' && d != ')') || (peek(k) >= '0' && peek(k) <= '9')) return std::nullopt;
            char n = peek(k + 1);
            if (!space_tab(n) && !line_end(n)) return std::nullopt;
            // An ordered list interrupts a paragraph only when it starts at 1.
            if (interrupts && (v != 1 || rest_blank(k + 1))) return std::nullopt;
            data.ordered = true;
            data.marker = d;
            data.number = v;
            return static_cast<int>(k + 1 - pos);
        }
        return std::nullopt;
    }

    // Three or more of one character among '*', '-' and '_', with only spaces or tabs between
    // them, as "- - -".
    bool thematic_break(size_t pos) const {
        char c = peek(pos);
        if (c != '*' && c != '-' && c != '_') return false;
        int count = 0;
        for (size_t k = pos; k < ln_.size(); ++k) {
            if (ln_[k] == c) ++count;
            else if (!space_tab(ln_[k])) return false;
        }
        return count >= 3;
    }

    // Returns 1 for a line of '=' or 2 for '-', allowing trailing spaces only; 0 otherwise.
    int setext_line(size_t pos) const {
        char c = peek(pos);
        if (c != '=' && c != '-') return 0;
        size_t k = pos;
        while (peek(k) == c) ++k;
        while (space_tab(peek(k))) ++k;
        if (k < ln_.size()) return 0;
        return c == '=' ? 1 : 2;
    }

    // Returns the heading level for 1 to 6 '#' followed by space, tab or end, with after at the
    // first byte past them; seven '#' give 0.
    int atx(size_t pos, size_t& after) const {
        int n = 0;
        while (peek(pos + static_cast<size_t>(n)) == '#' && n < 7) ++n;
        if (n < 1 || n > 6) return 0;
        char c = peek(pos + static_cast<size_t>(n));
        if (!space_tab(c) && !line_end(c)) return 0;
        after = pos + static_cast<size_t>(n);
        return n;
    }

    bool fence_open(size_t pos, char& ch, int& len) const {
        char c = peek(pos);
        if (c != '`' && c != '~') return false;
        size_t k = pos;
        while (peek(k) == c) ++k;
        if (k - pos < 3) return false;
        // A backtick fence may not have a backtick in its info string, so "```a`b" is not a fence.
        if (c == '`' && ln_.substr(k).find('`') != std::string_view::npos) return false;
        ch = c;
        len = static_cast<int>(k - pos);
        return true;
    }

    // A table whose header is the paragraph's last line and whose delimiter row is this line.
    bool try_table(Node*& container) {
        // A table can only start under a paragraph, whose last line is the header row.
        if (container->kind != Kind::Paragraph) return false;
        std::vector<Align> aligns;
        if (!delimiter_row(ln_.substr(first_nonspace_), aligns)) return false;
        Content& c = container->content;
        std::string_view t = c.text;
        if (t.empty()) return false;
        // Searches back from before the final '\n' for the previous line end; for "x\n| a |\n" the
        // header starts at offset 2.
        size_t last_nl = t.rfind('\n', t.size() - 2 < t.size() ? t.size() - 2 : 0);
        size_t head_begin = (t.size() >= 2 && last_nl != std::string_view::npos && last_nl < t.size() - 1) ? last_nl + 1 : 0;
        if (t.size() < 2) head_begin = 0;
        std::string_view head = t.substr(head_begin, t.size() - head_begin - 1);
        std::vector<std::pair<size_t, size_t>> cells;
        // The header must have exactly as many cells as the delimiter row.
        if (!split_row(head, head_begin, cells) || cells.size() != aligns.size()) return false;
        Row row;
        for (auto [b, e] : cells) {
            Cell cell;
            // Cell text is copied char by char with each char's own source offset, since paragraph
            // text may not be contiguous in the source.
            for (size_t i = b; i < e; ++i) cell.content.add_made(c.text[i], c.offset(i));
            cell.start = c.source_start(b);
            cell.end = e > b ? c.source_end(e) : cell.start;
            cell.content.end_at = cell.end;
            row.cells.push_back(std::move(cell));
        }
        row.start = c.source_start(head_begin);
        // The row ends just after its last character, before the line end.
        row.end = c.source_start(t.size() - 1) + 1;
        Node* para = container;
        Node* parent = para->parent;
        size_t table_start = line_start(src_, row.start);
        // the lines before the header stay a paragraph, unless nothing but definitions is left
        if (head_begin > 0) {
            para->content.keep_front(head_begin);
            para->content.end_at = table_start;
            para->end = table_start;
            current_ = finalize(para);
        } else {
            // A paragraph whose only line was the header is closed and removed without running
            // finalize.
            para->open = false;
            remove(para);
        }
        auto n = std::make_unique<Node>(Kind::Table);
        n->parent = parent;
        // line is set to this line, which stops process_line from adding the delimiter line as a
        // body row.
        n->line = line_no_;
        n->start = table_start;
        n->end = next_;
        n->aligns = aligns;
        n->head = std::move(row);
        container = n.get();
        parent->children.push_back(std::move(n));
        // The whole delimiter line is consumed.
        advance(static_cast<int>(ln_.size() - offset_), false);
        return true;
    }

    // Starts new blocks at offset_ one after another, in priority order, until a leaf is opened or
    // nothing matches; container ends as the block that receives the line.
    void open_new_blocks(Node*& container, bool all_matched) {
        // When the last line went to a paragraph, an indented line here continues it instead of
        // starting indented code.
        bool maybe_lazy = current_->kind == Kind::Paragraph;
        Kind k = container->kind;
        // Nothing starts inside code or HTML blocks; their lines are raw content.
        while (k != Kind::Code && k != Kind::Html) {
            find_first_nonspace();
            bool indented = indent_ >= 4;
            size_t fn = first_nonspace_;
            size_t after = 0;
            int level;
            char fch;
            int flen;
            int hk;
            Node data(Kind::Item);
            std::optional<int> marker;
            if (!indented && peek(fn) == '>' && room_for(container, Kind::Quote)) {
                advance(static_cast<int>(fn + 1 - offset_), false);
                if (space_tab(peek(offset_))) advance(1, true);
                container = add_child(container, Kind::Quote, fn);
            } else if (!indented && (level = atx(fn, after))) {
                advance(static_cast<int>(after - offset_), false);
                container = add_child(container, Kind::Heading, fn);
                container->level = level;
            } else if (!indented && fence_open(fn, fch, flen)) {
                container = add_child(container, Kind::Code, fn);
                container->fenced = true;
                container->fence_char = fch;
                container->fence_len = flen;
                container->fence_offset = indent_;
                advance(static_cast<int>(fn + static_cast<size_t>(flen) - offset_), false);
            } else if (!indented && (hk = html_start(ln_, fn, k == Kind::Paragraph)) &&
                       !(hk == 7 && (k == Kind::Paragraph || (maybe_lazy && !all_matched)))) {
                container = add_child(container, Kind::Html, fn);
                container->html_kind = hk;
            } else if (!indented && k == Kind::Paragraph && (level = setext_line(fn))) {
                // Definitions are taken out first; when nothing remains, the line is not taken as
                // an underline.
                if (take_definitions(container)) {
                    container->kind = Kind::Heading;
                    container->level = level;
                    container->setext = true;
                    container->end = next_;
                    advance(static_cast<int>(ln_.size() - offset_), false);
                } else {
                    break;
                }
            } else if (!indented && !(k == Kind::Paragraph && !all_matched) && thematic_break(fn)) {
                container = add_child(container, Kind::Rule, fn);
                advance(static_cast<int>(ln_.size() - offset_), false);
            } else if ((!indented || k == Kind::List) && indent_ < 4 &&
                       (marker = list_marker(fn, k == Kind::Paragraph, data)) &&
                       room_for(container, same_list(container, data) ? Kind::Item : Kind::List)) {
                int matched = *marker;
                advance(static_cast<int>(fn + static_cast<size_t>(matched) - offset_), false);
                bool save_partial = partial_tab_;
                size_t save_offset = offset_;
                int save_column = column_;
                while (column_ - save_column <= 5 && space_tab(peek(offset_))) advance(1, true);
                int i = column_ - save_column;
                // With 5 or more columns, none, or nothing after the marker, padding is the marker
                // plus one space; "-      code" gives padding 2 and the rest becomes indented
                // code.
                if (i >= 5 || i < 1 || line_end(peek(offset_))) {
                    data.padding = matched + 1;
                    offset_ = save_offset;
                    column_ = save_column;
                    partial_tab_ = save_partial;
                    if (i > 0) advance(1, true);
                } else {
                    // With 1 to 4 columns, they join the padding, so "-   foo" gives padding 4.
                    data.padding = matched + i;
                }
                data.marker_offset = indent_;
                data.marker_width = matched;
                if (!same_list(container, data)) {
                    container = add_child(container, Kind::List, fn);
                    container->ordered = data.ordered;
                    container->marker = data.marker;
                    container->number = data.number;
                }
                container = add_child(container, Kind::Item, fn);
                container->ordered = data.ordered;
                container->marker = data.marker;
                container->padding = data.padding;
                container->marker_offset = data.marker_offset;
                container->marker_width = data.marker_width;
            } else if (indented && !maybe_lazy && !blank_) {
                advance(4, true);
                container = add_child(container, Kind::Code, offset_);
                // The code node's content starts past the 4 columns, but its range starts at the
                // first non-space character.
                container->start = base_ + fn;
            } else if (!indented && try_table(container)) {
                // the table takes its rows from the lines that follow
            } else {
                break;
            }
            k = container->kind;
            // Leaves hold no further blocks, so the search for starts ends.
            if (k == Kind::Paragraph || k == Kind::Heading || k == Kind::Code || k == Kind::Table) break;
            // Lazy continuation only applies to the first block tried; a new container ends it.
            maybe_lazy = false;
        }
    }

    // Adds one table body row from the line; cells past the column count are dropped, and a short
    // row keeps fewer cells.
    void add_row(Node* table) {
        std::vector<std::pair<size_t, size_t>> cells;
        std::string_view line = ln_.substr(std::min(first_nonspace_, ln_.size()));
        size_t at = base_ + first_nonspace_;
        if (!split_row(line, at, cells)) return;
        Row row;
        row.start = at;
        row.end = eol_;
        for (auto [b, e] : cells) {
            if (row.cells.size() == table->aligns.size()) break;
            Cell cell;
            cell.content.add(src_, b, e);
            cell.content.end_at = e;
            cell.start = b;
            cell.end = e;
            row.cells.push_back(std::move(cell));
        }
        table->rows.push_back(std::move(row));
        table->end = next_;
    }

    // Processes one line: set up line state, match open blocks, open new blocks, update blank
    // flags, then add text where it belongs.
    void process_line(size_t begin, size_t eol, size_t next) {
        ln_ = src_.substr(begin, eol - begin);
        base_ = begin;
        eol_ = eol;
        next_ = next;
        ++line_no_;
        offset_ = 0;
        column_ = 0;
        partial_tab_ = false;
        blank_ = false;
        first_nonspace_ = 0;

        bool all_matched = false, line_done = false;
        Node* last_matched = check_open_blocks(all_matched, line_done);
        if (line_done) return;
        Node* container = last_matched;
        open_new_blocks(container, all_matched);

        find_first_nonspace();
        // The flag goes on the container's last child so a blank line after a nested item is seen
        // by the list.
        if (blank_ && container->last()) container->last()->last_line_blank = true;
        Kind k = container->kind;
        container->last_line_blank =
            blank_ && k != Kind::Quote && k != Kind::Heading && k != Kind::Rule && !(k == Kind::Code && container->fenced) &&
            !(k == Kind::Item && container->children.empty() && container->line == line_no_);
        // Only the deepest block keeps the blank flag; ancestors are cleared.
        for (Node* p = container->parent; p; p = p->parent) p->last_line_blank = false;

        // Lazy continuation: some open block failed to match, nothing new opened and the line is
        // not blank, so it joins the open paragraph.
        if (current_ != last_matched && container == last_matched && !blank_ && current_->kind == Kind::Paragraph &&
            current_->open) {
            add_line(current_);
        } else {
            auto holds = [&](const Node* outer) {
                for (const Node* p = container; p; p = p->parent)
                    if (p == outer) return true;
                return false;
            };
            while (current_ && current_ != last_matched && !holds(current_)) current_ = finalize(current_);
            if (k == Kind::Code) {
                add_line(container);
            } else if (k == Kind::Html) {
                add_line(container);
                if (html_ends(container->html_kind, ln_.substr(std::min(first_nonspace_, ln_.size())))) {
                    container->end = next_;
                    // The closing line is part of the HTML block, which closes right after it.
                    container = finalize(container);
                }
            } else if (blank_) {
                // nothing to add
            } else if (k == Kind::Heading && !container->setext) {
                // the closing run of "#" goes, with the spaces before it
                size_t e = ln_.size();
                while (e > first_nonspace_ && space_tab(ln_[e - 1])) --e;
                size_t h = e;
                while (h > first_nonspace_ && ln_[h - 1] == '#') --h;
                // A closing "#" run is removed only when preceded by a space or is the whole text,
                // so "# foo ##" gives "foo" but "# foo#" keeps "foo#".
                if (h < e && (h == first_nonspace_ || space_tab(ln_[h - 1]))) e = h;
                while (e > first_nonspace_ && space_tab(ln_[e - 1])) --e;
                container->content.add(src_, base_ + first_nonspace_, base_ + std::max(e, first_nonspace_));
                container->content.end_at = next_;
                container->end = next_;
            } else if (k == Kind::Table) {
                // The delimiter line started the table on this line and is not a body row.
                if (container->line != line_no_) add_row(container);
            } else if (k == Kind::Paragraph || (k == Kind::Heading && container->setext)) {
                // The setext underline adds no text to the heading.
                if (!container->setext) {
                    advance(static_cast<int>(first_nonspace_ - offset_), false);
                    add_line(container);
                }
            } else if (k != Kind::Rule) {
                // Any other container gets a new paragraph for the text; a rule's line is already
                // used.
                container = add_child(container, Kind::Paragraph, first_nonspace_);
                advance(static_cast<int>(first_nonspace_ - offset_), false);
                add_line(container);
            }
            current_ = container;
        }
        // On a non-blank line, every open block along the chain extends its end to this line.
        if (!blank_)
            for (Node* n = &root_; n; n = n->last()) {
                if (n != &root_) n->end = std::max(n->end, next_);
                if (!n->last() || !n->last()->open) break;
            }
    }

    // ---- events ----

    static Event tag_event(EventKind kind, TagData tag, size_t start, size_t end) {
        Event e;
        e.kind = kind;
        e.tag = std::move(tag);
        e.start = start;
        e.end = end;
        return e;
    }

    // Emits a Start event, the events made by inside, then an End event with the same tag and
    // range.
    void wrap(Parsed& out, TagData tag, size_t start, size_t end, const std::function<void()>& inside) {
        out.events.push_back(tag_event(EventKind::Start, tag, start, end));
        inside();
        out.events.push_back(tag_event(EventKind::End, std::move(tag), start, end));
    }

    // One row's events: a row tag around one TableCell per cell, each with inline events.
    void cells(Parsed& out, const Row& row, Tag tag) {
        TagData t;
        t.tag = tag;
        wrap(out, t, row.start, row.end, [&] {
            for (const auto& c : row.cells) {
                TagData ct;
                ct.tag = Tag::TableCell;
                wrap(out, ct, c.start, c.end, [&] { detail::parse_inlines(c.content, out, out.events); });
            }
        });
    }

    // Length without trailing spaces, tabs and line ends.
    static size_t trimmed_size(std::string_view t) {
        size_t n = t.size();
        while (n > 0 && (space_tab(t[n - 1]) || line_end(t[n - 1]))) --n;
        return n;
    }

    // Emits the tree (its leaves' content is cut to what the events need on the way).
    void emit(Node& n, Parsed& out, bool tight) {
        if (n.removed) return;
        TagData t;
        // Ranges are clamped to the source, with e never below s.
        size_t s = std::min(n.start, src_.size()), e = std::max(s, std::min(n.end, src_.size()));
        switch (n.kind) {
        case Kind::Document:
            for (const auto& c : n.children) emit(*c, out, false);
            break;
        case Kind::Quote:
            t.tag = Tag::BlockQuote;
            wrap(out, t, s, e, [&] { for (const auto& c : n.children) emit(*c, out, false); });
            break;
        case Kind::List:
            t.tag = Tag::List;
            if (n.ordered) t.start = n.number;
            // The list passes its tightness to its items and from them to their children.
            wrap(out, t, s, e, [&] { for (const auto& c : n.children) emit(*c, out, n.tight); });
            break;
        case Kind::Item:
            t.tag = Tag::Item;
            wrap(out, t, s, e, [&] { for (const auto& c : n.children) emit(*c, out, tight); });
            break;
        case Kind::Paragraph: {
            Content& c = n.content;
            c.keep_front(trimmed_size(c.text));
            // In a tight list, paragraph text is emitted without Paragraph tags around it.
            if (tight) {
                detail::parse_inlines(c, out, out.events);
            } else {
                t.tag = Tag::Paragraph;
                wrap(out, t, s, e, [&] { detail::parse_inlines(c, out, out.events); });
            }
            break;
        }
        case Kind::Heading: {
            Content& c = n.content;
            c.keep_front(trimmed_size(c.text));
            t.tag = Tag::Heading;
            t.level = static_cast<uint8_t>(n.level);
            wrap(out, t, s, e, [&] { detail::parse_inlines(c, out, out.events); });
            break;
        }
        case Kind::Code:
        case Kind::Html: {
            t.tag = n.kind == Kind::Code ? Tag::CodeBlock : Tag::HtmlBlock;
            t.fenced = n.fenced;
            t.info = n.info;
            wrap(out, t, s, e, [&] {
                const std::string& text = n.content.text;
                size_t i = 0;
                // One Text or Html event per content line, each with its own mapped source range.
                while (i < text.size()) {
                    size_t nl = text.find('\n', i);
                    size_t j = nl == std::string::npos ? text.size() : nl + 1;
                    Event ev;
                    ev.kind = n.kind == Kind::Code ? EventKind::Text : EventKind::Html;
                    ev.text = text.substr(i, j - i);
                    ev.start = std::min(n.content.source_start(i), src_.size());
                    ev.end = std::min(std::max(ev.start, n.content.source_end(j)), src_.size());
                    out.events.push_back(std::move(ev));
                    i = j;
                }
            });
            break;
        }
        case Kind::Rule: {
            Event ev;
            ev.kind = EventKind::Rule;
            ev.start = s;
            ev.end = e;
            out.events.push_back(std::move(ev));
            break;
        }
        case Kind::Table:
            t.tag = Tag::Table;
            t.alignments = n.aligns;
            wrap(out, t, s, e, [&] {
                cells(out, n.head, Tag::TableHead);
                for (const auto& r : n.rows) cells(out, r, Tag::TableRow);
            });
            break;
        }
    }
};

}  // namespace

// Emphasis, strong, strikethrough, link and image are the tags treated as inline.
bool is_inline(Tag tag) {
    return tag == Tag::Emphasis || tag == Tag::Strong || tag == Tag::Strikethrough || tag == Tag::Link ||
           tag == Tag::Image;
}

// Linear search by normalized label; take_definitions keeps one definition per label, so the first
// match is the only one.
const Definition* Parsed::find(std::string_view label) const {
    std::string key = normalize_label(label);
    for (const auto& d : definitions)
        if (normalize_label(d.label) == key) return &d;
    return nullptr;
}

// A plain parse with no stop record and all events returned at once.
Parsed parse(std::string_view text) { return BlockParser(text).run(nullptr); }

namespace detail {

Parsed parse(std::string_view text, ParseStop* stop) { return BlockParser(text).run(stop); }

Parsed parse_blocks(std::string_view text, const BlockSink& sink) { return BlockParser(text).run(nullptr, &sink); }

namespace {
// The stop flag of the current thread; null means parsing never stops early.
thread_local const std::atomic<bool>* stop_flag = nullptr;
}

// Scopes nest: each saves the previous flag and puts it back on destruction.
StopScope::StopScope(const std::atomic<bool>* flag) : before_(stop_flag) { stop_flag = flag; }
StopScope::~StopScope() { stop_flag = before_; }
// A relaxed load, polled between lines and between emitted blocks.
bool stopped() { return stop_flag && stop_flag->load(std::memory_order_relaxed); }

}  // namespace detail

}  // namespace emu_guide::markdown
