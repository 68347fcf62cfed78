// Inline content: code spans, emphasis by delimiter runs, links and images, autolinks, raw HTML,
// escapes, entities and breaks.

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#include "emu_core/utf8.hpp"
#include "parser.hpp"

namespace emu_guide::markdown {

namespace utf8 = emu_core::utf8;

namespace detail {

namespace {

// A named character reference: the name between "&" and ";" and the UTF-8 text it stands for.
struct Entity {
    const char* name;
    const char* text;
};
// scan_entity looks names up with std::lower_bound, so the included entries must stay sorted by
// name in plain byte order, or lookups will miss entries that are present.
const Entity ENTITIES[] = {
#include "entities.inc"
};

bool space_tab(char c) { return c == ' ' || c == '\t'; }
bool ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool alnum(char c) { return alpha(c) || digit(c); }
// A backslash escape starts at t[p].
bool escaped(std::string_view t, size_t p);

}  // namespace

// Every printable ASCII character that is neither a letter, a digit nor a space counts, in the
// four ranges around the digits and the two letter ranges.
bool is_ascii_punct(char c) {
    return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

namespace {
// Only a backslash followed by ASCII punctuation counts; a backslash before a letter, a space or
// the end of the text is an ordinary character to the scanners.
bool escaped(std::string_view t, size_t p) { return t[p] == '\\' && p + 1 < t.size() && is_ascii_punct(t[p + 1]); }
}  // namespace

bool is_punct(char32_t c) {
    if (c < 0x80) return is_ascii_punct(static_cast<char>(c));
    // General categories P* (and S* for newer CommonMark) approximated by the common blocks.
    return (c >= 0x2010 && c <= 0x2027) || (c >= 0x2030 && c <= 0x205E) || (c >= 0x3001 && c <= 0x3003) ||
           (c >= 0x3008 && c <= 0x3011) || c == 0xA1 || c == 0xA7 || c == 0xAB || c == 0xB6 || c == 0xB7 ||
           c == 0xBB || c == 0xBF || (c >= 0xFF01 && c <= 0xFF0F) || (c >= 0xFE30 && c <= 0xFE4F) ||
           c == 0x37E || c == 0x387 || (c >= 0x55A && c <= 0x55F) || c == 0x589 || c == 0x5BE || c == 0x5C0 ||
           c == 0x5C3 || c == 0x5C6 || c == 0x5F3 || c == 0x5F4 || (c >= 0x2E00 && c <= 0x2E4F);
}

// Returns the length of the reference starting with "&" at pos and puts its text in out, or
// returns 0 and leaves out untouched. For example "&#x41;" reads hex digits 4 and 1, gives v =
// 0x41 and out = "A", and returns 6.
size_t scan_entity(std::string_view t, size_t pos, std::string& out) {
    size_t p = pos + 1;
    if (p < t.size() && t[p] == '#') {
        ++p;
        bool hex = p < t.size() && (t[p] == 'x' || t[p] == 'X');
        if (hex) ++p;
        size_t b = p;
        uint32_t v = 0;
        // At most six hex or seven decimal digits are read; a longer run leaves p on a digit
        // rather than ";", so the reference is rejected instead of overflowing v.
        while (p < t.size() && (hex ? std::isxdigit(static_cast<unsigned char>(t[p])) : digit(t[p])) &&
               p - b < (hex ? 6u : 7u)) {
            char c = t[p];
            v = v * (hex ? 16 : 10) + static_cast<uint32_t>(digit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
            ++p;
        }
        if (p == b || p >= t.size() || t[p] != ';') return 0;
        // Zero, values above the Unicode range and surrogate halves all become U+FFFD rather than
        // being rejected.
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
        out.clear();
        utf8::append(out, v);
        return p + 1 - pos;
    }
    size_t b = p;
    while (p < t.size() && alnum(t[p]) && p - b < 32) ++p;
    if (p == b || p >= t.size() || t[p] != ';') return 0;
    std::string_view name = t.substr(b, p - b);
    auto it = std::lower_bound(std::begin(ENTITIES), std::end(ENTITIES), name,
                               [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
    if (it == std::end(ENTITIES) || it->name != name) return 0;
    out = it->text;
    return p + 1 - pos;
}

// Decodes backslash escapes and character references in one pass; anything else, including an "&"
// that starts no valid reference, is copied unchanged.
std::string unescape(std::string_view t) {
    std::string out;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] == '\\' && i + 1 < t.size() && is_ascii_punct(t[i + 1])) {
            out += t[++i];
        } else if (t[i] == '&') {
            std::string e;
            size_t n = scan_entity(t, i, e);
            if (n) {
                out += e;
                // Skips the rest of the reference; the loop's own increment moves past its last
                // byte.
                i += n - 1;
            } else {
                out += '&';
            }
        } else {
            out += t[i];
        }
    }
    return out;
}

// Reads a bracketed label starting at "[". It fails on an unescaped "[" inside, on a label of only
// whitespace, on more than 999 characters, or when no "]" comes soon enough. On success label
// holds the raw text between the brackets and end is just past "]".
bool scan_label(std::string_view t, size_t pos, size_t& end, std::string& label) {
    if (pos >= t.size() || t[pos] != '[') return false;
    size_t p = pos + 1;
    bool content = false;
    while (p < t.size() && p - pos <= 1000) {
        char c = t[p];
        // An escaped bracket neither ends nor nests the label, and it counts as content.
        if (escaped(t, p)) {
            p += 2;
            content = true;
            continue;
        }
        if (c == '[') return false;
        if (c == ']') {
            if (!content || p - pos - 1 > 999) return false;
            label = std::string(t.substr(pos + 1, p - pos - 1));
            end = p + 1;
            return true;
        }
        if (!ws(c)) content = true;
        ++p;
    }
    return false;
}

// Two forms. "<...>" may hold spaces but no line break or unescaped "<". A bare destination runs
// until a space or control character, or until a ")" that closes no "(" of its own. The escapes
// stay in dest; the caller unescapes it.
bool scan_destination(std::string_view t, size_t pos, size_t& end, std::string& dest) {
    if (pos < t.size() && t[pos] == '<') {
        size_t p = pos + 1;
        while (p < t.size()) {
            char c = t[p];
            if (escaped(t, p)) {
                p += 2;
                continue;
            }
            if (c == '\n' || c == '\r' || c == '<') return false;
            if (c == '>') {
                dest = std::string(t.substr(pos + 1, p - pos - 1));
                end = p + 1;
                return true;
            }
            ++p;
        }
        return false;
    }
    size_t p = pos;
    int depth = 0;
    while (p < t.size()) {
        char c = t[p];
        if (escaped(t, p)) {
            p += 2;
            continue;
        }
        // Space, every control character and DEL end a bare destination.
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7F) break;
        if (c == '(') {
            // More than 32 open parentheses at once fail the whole destination.
            if (++depth > 32) return false;
        } else if (c == ')') {
            if (depth == 0) break;
            --depth;
        }
        ++p;
    }
    // An unclosed "(" fails the destination; it is not cut back to the last balanced point.
    if (depth != 0) return false;
    dest = std::string(t.substr(pos, p - pos));
    end = p;
    return true;
}

// A title in double quotes, single quotes or parentheses; the parenthesised form may not hold an
// unescaped "(". The returned title is already unescaped.
bool scan_title(std::string_view t, size_t pos, size_t& end, std::string& title) {
    if (pos >= t.size()) return false;
    char open = t[pos];
    char close = open == '(' ? ')' : open;
    if (open != '"' && open != '\'' && open != '(') return false;
    size_t p = pos + 1;
    while (p < t.size()) {
        char c = t[p];
        if (escaped(t, p)) {
            p += 2;
            continue;
        }
        if (c == close) {
            title = unescape(t.substr(pos + 1, p - pos - 1));
            end = p + 1;
            return true;
        }
        if (open == '(' && c == '(') return false;
        ++p;
    }
    return false;
}

// Matches an open or close HTML tag at "<" and returns its length, or 0. Tag names start with a
// letter and go on with letters, digits and "-".
size_t scan_tag(std::string_view t, size_t pos) {
    size_t p = pos + 1;
    auto skip_ws = [&](bool& any) {
        any = false;
        while (p < t.size() && ws(t[p])) ++p, any = true;
    };
    // A closing tag may have whitespace only between the name and ">", never attributes.
    if (p < t.size() && t[p] == '/') {
        ++p;
        if (p >= t.size() || !alpha(t[p])) return 0;
        while (p < t.size() && (alnum(t[p]) || t[p] == '-')) ++p;
        bool any;
        skip_ws(any);
        if (p < t.size() && t[p] == '>') return p + 1 - pos;
        return 0;
    }
    if (p >= t.size() || !alpha(t[p])) return 0;
    while (p < t.size() && (alnum(t[p]) || t[p] == '-')) ++p;
    for (;;) {
        bool any;
        skip_ws(any);
        if (p >= t.size()) return 0;
        if (t[p] == '>') return p + 1 - pos;
        if (t[p] == '/' && p + 1 < t.size() && t[p + 1] == '>') return p + 2 - pos;
        // Every attribute must be set apart from what precedes it by whitespace, so "<a b=1c=2>"
        // fails at "c".
        if (!any) return 0;
        // attribute name
        if (!(alpha(t[p]) || t[p] == '_' || t[p] == ':')) return 0;
        while (p < t.size() && (alnum(t[p]) || t[p] == '_' || t[p] == '.' || t[p] == ':' || t[p] == '-')) ++p;
        // If no "=" follows, p goes back to before the whitespace, so the next round still sees
        // that whitespace as the separator in front of the next attribute.
        size_t save = p;
        skip_ws(any);
        if (p < t.size() && t[p] == '=') {
            ++p;
            skip_ws(any);
            if (p >= t.size()) return 0;
            if (t[p] == '"' || t[p] == '\'') {
                char q = t[p];
                // A quoted value runs to the next matching quote, wherever it is.
                size_t e = t.find(q, p + 1);
                if (e == std::string_view::npos) return 0;
                p = e + 1;
            } else {
                size_t b = p;
                while (p < t.size() && !ws(t[p]) && std::strchr("\"'=<>`", t[p]) == nullptr) ++p;
                if (p == b) return 0;
            }
        } else {
            p = save;
        }
    }
}

// Comments, processing instructions, CDATA and declarations are matched here; anything else goes
// to scan_tag. find does the searches for closing strings and returns absolute offsets, so
// different callers can plug in their own search.
size_t scan_inline_html(std::string_view t, size_t pos, const std::function<size_t(std::string_view, size_t)>& find) {
    std::string_view s = t.substr(pos);
    auto found = [&](std::string_view what, size_t from) {
        size_t e = find(what, pos + from);
        // Turns the absolute offset from find into one relative to pos, which is what the returned
        // lengths are measured from.
        return e == std::string_view::npos ? e : e - pos;
    };
    if (s.starts_with("<!--")) {
        // "<!-->" and "<!--->" are rejected outright instead of being read as empty comments.
        if (s.starts_with("<!-->") ) return 0;
        if (s.starts_with("<!--->")) return 0;
        size_t e = found("--", 4);
        if (e == std::string_view::npos) return 0;
        // The first "--" after the opener must be followed directly by ">"; for "<!-- a -- b -->"
        // the first "--" is followed by a space, so the whole thing is not a comment.
        if (e + 2 < s.size() && s[e + 2] == '>') return e + 3;
        return 0;
    }
    if (s.starts_with("<?")) {
        size_t e = found("?>", 2);
        return e == std::string_view::npos ? 0 : e + 2;
    }
    if (s.starts_with("<![CDATA[")) {
        size_t e = found("]]>", 9);
        return e == std::string_view::npos ? 0 : e + 3;
    }
    if (s.starts_with("<!") && s.size() > 2 && alpha(s[2])) {
        size_t e = found(">", 2);
        return e == std::string_view::npos ? 0 : e + 1;
    }
    return scan_tag(t, pos);
}

// The same scan with a plain search of t on each call and no caching between calls.
size_t scan_inline_html(std::string_view t, size_t pos) {
    return scan_inline_html(t, pos, [t](std::string_view what, size_t from) { return t.find(what, from); });
}

namespace {

// ---- the inline tree ----

enum class T { Root, Text, Code, Html, Soft, Hard, Emph, Strong, Strike, Link, Image };

// A node of the inline tree. Nodes live in nodes_ and link to each other by index, with -1 for
// none. cs and ce are content offsets; text is the literal text of Text, Code and Html nodes and
// of delimiter runs.
struct Node {
    T t;
    std::string text;
    size_t cs = 0, ce = 0;
    int first = -1, last = -1, next = -1, prev = -1, parent = -1;
    int link = -1;  // a link or image: its entry in the parser's links
};

// What an event needs for a link or image. Autolinks leave title and label empty.
struct LinkData {
    LinkType type = LinkType::Inline;
    std::string dest, title, label;
};

// An entry in the emphasis delimiter list, linked through prev and next in delims_. num is what
// remains of the run after matches, orig is its length when scanned (the rule of three uses it),
// and node is the Text node holding the run, or -2 once the entry is removed.
struct Delim {
    int node;
    char c;
    int num, orig;
    bool open, close;
    int prev, next;
};

// An unclosed "[" or "![". delim_bottom is the last delimiter before it; emphasis inside the link
// is processed only above that entry.
struct Bracket {
    int node;
    bool image;
    bool active;
    int delim_bottom;
    size_t after;  // content position just after "[" or "!["
};

class InlineParser {
public:
    // Node 0 is the root and spans the whole content; top-level nodes are appended to it in scan
    // order.
    InlineParser(const Content& c, const Parsed& refs) : c_(c), t_(c.text), refs_(refs) {
        nodes_.push_back(Node{T::Root, {}, 0, t_.size()});
    }

    // Scans in three phases: a left-to-right scan that builds nodes and the delimiter and bracket
    // lists, emphasis matching for all delimiters still left, then the events. stopped() is polled
    // once every 4096 steps; when it reports true, run returns before any event is written.
    void run(std::vector<Event>& out) {
        for (size_t n = 0; pos_ < t_.size(); ++n) {
            if (n % 4096 == 0 && stopped()) return;
            step();
        }
        process_emphasis(-1);
        emit(out);
    }

private:
    const Content& c_;
    std::string_view t_;
    const Parsed& refs_;
    size_t pos_ = 0;
    std::vector<Node> nodes_;
    std::vector<LinkData> links_;
    std::vector<Delim> delims_;
    int last_delim_ = -1;
    std::vector<Bracket> brackets_;
    // Where each end of raw HTML was last looked for and found: a later look from between the two
    // finds the same, so many openers without an end cost one scan.
    struct Found {
        size_t from = std::string_view::npos, at = 0;
    };
    std::array<Found, 4> found_{};
    // Backtick run lengths with no closing run after the last opener of that length.
    std::vector<bool> no_closing_run_;

    // A search for the same string from a point between a previous start and its hit finds that
    // same hit, and a miss stays a miss for any later start. This avoids rescanning the text after
    // each "<" when one terminator is absent. Slot 3 holds any other string; here that is ">".
    size_t next(std::string_view what, size_t from) {
        size_t k = what == "--" ? 0 : what == "?>" ? 1 : what == "]]>" ? 2 : 3;
        Found& f = found_[k];
        if (f.from != std::string_view::npos && from >= f.from && (f.at == std::string_view::npos || from <= f.at))
            return f.at;
        f = {from, t_.find(what, from)};
        return f.at;
    }

    int add_link(LinkData l) {
        links_.push_back(std::move(l));
        return static_cast<int>(links_.size() - 1);
    }
    int make(T t, size_t cs, size_t ce, std::string text = {}) {
        Node n{t, std::move(text), cs, ce};
        nodes_.push_back(std::move(n));
        return static_cast<int>(nodes_.size() - 1);
    }
    // Makes n the last child of parent. n must already be detached, or its old siblings keep
    // pointing at it.
    void append(int parent, int n) {
        nodes_[n].parent = parent;
        nodes_[n].prev = nodes_[parent].last;
        nodes_[n].next = -1;
        if (nodes_[parent].last >= 0) nodes_[nodes_[parent].last].next = n;
        else nodes_[parent].first = n;
        nodes_[parent].last = n;
    }
    // Detaches n and fixes its parent's first or last child when n was at an end. The node stays
    // in nodes_ and only leaves the tree.
    void unlink(int n) {
        Node& x = nodes_[n];
        if (x.prev >= 0) nodes_[x.prev].next = x.next;
        else if (x.parent >= 0) nodes_[x.parent].first = x.next;
        if (x.next >= 0) nodes_[x.next].prev = x.prev;
        else if (x.parent >= 0) nodes_[x.parent].last = x.prev;
        x.prev = x.next = x.parent = -1;
    }
    // Puts n right after anchor under the same parent; anchor must have a parent.
    void insert_after(int anchor, int n) {
        Node& a = nodes_[anchor];
        nodes_[n].parent = a.parent;
        nodes_[n].prev = anchor;
        nodes_[n].next = a.next;
        if (a.next >= 0) nodes_[a.next].prev = n;
        else nodes_[a.parent].last = n;
        nodes_[anchor].next = n;
    }
    // Moves the siblings strictly between a and b under `into`.
    void adopt_between(int a, int b, int into) {
        int x = nodes_[a].next;
        while (x >= 0 && x != b) {
            int nx = nodes_[x].next;
            unlink(x);
            append(into, x);
            x = nx;
        }
    }
    // Every node the scan makes is appended to the root; links and emphasis move nodes under
    // themselves afterwards.
    int text(size_t cs, size_t ce, std::string s) {
        int n = make(T::Text, cs, ce, std::move(s));
        append(0, n);
        return n;
    }

    void step() {
        char c = t_[pos_];
        switch (c) {
        case '\n': case '\r': newline(); break;
        case '`': backticks(); break;
        case '\\': backslash(); break;
        case '&': entity(); break;
        case '<': pointy(); break;
        case '*': case '_': case '~': delim(c); break;
        case '[':
            // The bracket also becomes a plain "[" text node, so it stays as literal text if no
            // link closes it.
            brackets_.push_back({text(pos_, pos_ + 1, "["), false, true, last_delim_, pos_ + 1});
            ++pos_;
            break;
        case '!':
            if (pos_ + 1 < t_.size() && t_[pos_ + 1] == '[') {
                brackets_.push_back({text(pos_, pos_ + 2, "!["), true, true, last_delim_, pos_ + 2});
                pos_ += 2;
            } else {
                text(pos_, pos_ + 1, "!");
                ++pos_;
            }
            break;
        case ']': close_bracket(); break;
        default: plain(); break;
        }
    }

    void plain() {
        size_t b = pos_;
        // Marks the bytes at which another handler in step takes over; a plain run stops before
        // any of them.
        static const auto special = [] {
            std::array<bool, 256> t{};
            for (const char* c = "\n\r`\\&<*_~[]!"; *c; ++c) t[static_cast<unsigned char>(*c)] = true;
            t[0] = true;  // a NUL byte
            return t;
        }();
        while (pos_ < t_.size() && !special[static_cast<unsigned char>(t_[pos_])]) ++pos_;
        // Only a NUL byte can stop the run before it starts, since every other marked byte has its
        // own case in step; the byte is skipped and produces no text.
        if (pos_ == b) ++pos_;  // a NUL byte
        size_t e = pos_;
        // Spaces at the end of a line are dropped from the text. For "ab  \n" the text is "ab",
        // and newline counts the two spaces and makes a hard break that starts at them.
        if (pos_ >= t_.size() || t_[pos_] == '\n' || t_[pos_] == '\r')
            while (e > b && t_[e - 1] == ' ') --e;
        if (e > b) text(b, e, std::string(t_.substr(b, e - b)));
    }

    void newline() {
        size_t nl = pos_;
        size_t sp = nl;
        while (sp > 0 && t_[sp - 1] == ' ') --sp;
        // Two or more spaces before the line end make a hard break that covers those spaces;
        // otherwise it is a soft break covering only the line ending.
        bool hard = nl - sp >= 2;
        // "\r", "\n" and "\r\n" each count as one line ending.
        if (t_[pos_] == '\r') ++pos_;
        if (pos_ < t_.size() && t_[pos_] == '\n') ++pos_;
        append(0, make(hard ? T::Hard : T::Soft, hard ? sp : nl, pos_));
        while (pos_ < t_.size() && space_tab(t_[pos_])) ++pos_;
    }

    void backticks() {
        size_t b = pos_;
        while (pos_ < t_.size() && t_[pos_] == '`') ++pos_;
        size_t n = pos_ - b;
        // If an earlier run of this length found no closer, none can follow a later run either, so
        // the search is skipped. This keeps the cost linear when the same unmatched run appears
        // many times.
        if (n < no_closing_run_.size() && no_closing_run_[n]) {
            text(b, pos_, std::string(t_.substr(b, n)));
            return;
        }
        size_t p = pos_;
        while (p < t_.size()) {
            if (t_[p] != '`') {
                ++p;
                continue;
            }
            size_t rb = p;
            while (p < t_.size() && t_[p] == '`') ++p;
            // Only a run of exactly the opener's length closes; longer or shorter runs are passed
            // over as content.
            if (p - rb == n) {
                std::string code(t_.substr(pos_, rb - pos_));
                for (char& ch : code)
                    if (ch == '\n' || ch == '\r') ch = ' ';
                bool all_space = std::all_of(code.begin(), code.end(), [](char ch) { return ch == ' '; });
                // One space is cut from each end only when both ends have one and the content is
                // not all spaces. For "`` `a` ``" the content " `a` " becomes "`a`".
                if (!all_space && code.size() >= 2 && code.front() == ' ' && code.back() == ' ')
                    code = code.substr(1, code.size() - 2);
                append(0, make(T::Code, b, p, std::move(code)));
                pos_ = p;
                return;
            }
        }
        // Remembered for later runs of length n only; runs of other lengths still search.
        if (no_closing_run_.size() <= n) no_closing_run_.resize(n + 1);
        no_closing_run_[n] = true;
        text(b, pos_, std::string(t_.substr(b, n)));
    }

    void backslash() {
        if (pos_ + 1 < t_.size() && is_ascii_punct(t_[pos_ + 1])) {
            text(pos_, pos_ + 2, std::string(1, t_[pos_ + 1]));
            pos_ += 2;
        } else if (pos_ + 1 < t_.size() && (t_[pos_ + 1] == '\n' || t_[pos_ + 1] == '\r')) {
            size_t b = pos_;
            ++pos_;
            if (t_[pos_] == '\r') ++pos_;
            if (pos_ < t_.size() && t_[pos_] == '\n') ++pos_;
            append(0, make(T::Hard, b, pos_));
            while (pos_ < t_.size() && space_tab(t_[pos_])) ++pos_;
        } else {
            text(pos_, pos_ + 1, "\\");
            ++pos_;
        }
    }

    void entity() {
        std::string out;
        size_t n = scan_entity(t_, pos_, out);
        if (n) {
            text(pos_, pos_ + n, out);
            pos_ += n;
        } else {
            text(pos_, pos_ + 1, "&");
            ++pos_;
        }
    }

    void pointy() {
        // autolink
        size_t p = pos_ + 1;
        // A URI autolink: a scheme of 2 to 32 characters that starts with a letter, then ":", then
        // characters above space other than "<" and ">" until ">".
        if (p < t_.size() && alpha(t_[p])) {
            size_t s = p;
            while (p < t_.size() && (alnum(t_[p]) || t_[p] == '+' || t_[p] == '.' || t_[p] == '-')) ++p;
            if (p < t_.size() && t_[p] == ':' && p - s >= 2 && p - s <= 32) {
                size_t q = p + 1;
                while (q < t_.size() && t_[q] != '>' && t_[q] != '<' && static_cast<unsigned char>(t_[q]) > 0x20) ++q;
                if (q < t_.size() && t_[q] == '>') {
                    autolink(pos_ + 1, q, LinkType::Autolink);
                    return;
                }
            }
        }
        {
            size_t q = pos_ + 1;
            auto local = [](char c) { return alnum(c) || std::strchr(".!#$%&'*+/=?^_`{|}~-", c) != nullptr; };
            size_t s = q;
            while (q < t_.size() && local(t_[q])) ++q;
            if (q > s && q < t_.size() && t_[q] == '@') {
                ++q;
                bool ok = true;
                for (;;) {
                    size_t ls = q;
                    while (q < t_.size() && (alnum(t_[q]) || t_[q] == '-') && q - ls < 63) ++q;
                    if (q == ls || t_[ls] == '-' || t_[q - 1] == '-') {
                        ok = false;
                        break;
                    }
                    if (q < t_.size() && t_[q] == '.') {
                        ++q;
                        continue;
                    }
                    break;
                }
                if (ok && q < t_.size() && t_[q] == '>') {
                    autolink(pos_ + 1, q, LinkType::Email);
                    return;
                }
            }
        }
        // Terminators are searched through next so that repeated "<" openers reuse earlier
        // results.
        size_t n = scan_inline_html(t_, pos_, [this](std::string_view what, size_t from) { return next(what, from); });
        if (n) {
            append(0, make(T::Html, pos_, pos_ + n, std::string(t_.substr(pos_, n))));
            pos_ += n;
            return;
        }
        // A "<" that opens nothing is plain text.
        text(pos_, pos_ + 1, "<");
        ++pos_;
    }

    void autolink(size_t b, size_t e, LinkType type) {
        // The Link node spans the angle brackets; its destination and its single Text child hold
        // the text between them, unescaped.
        int link = make(T::Link, b - 1, e + 1);
        nodes_[link].link = add_link({type, std::string(t_.substr(b, e - b)), {}, {}});
        append(0, link);
        int inner = make(T::Text, b, e, std::string(t_.substr(b, e - b)));
        append(link, inner);
        pos_ = e + 1;
    }

    // The start and end of the content count as a newline, which is whitespace, for deciding how
    // delimiter runs flank.
    char32_t before(size_t i) const {
        if (i == 0) return U'\n';
        size_t j = utf8::char_start(t_, i - 1);
        return utf8::decode(t_, j);
    }
    char32_t after(size_t i) const {
        if (i >= t_.size()) return U'\n';
        return utf8::decode(t_, i);
    }

    void delim(char c) {
        size_t b = pos_;
        while (pos_ < t_.size() && t_[pos_] == c) ++pos_;
        int n = static_cast<int>(pos_ - b);
        char32_t pc = before(b), nc = after(pos_);
        bool p_ws = utf8::is_space(pc), n_ws = utf8::is_space(nc);
        bool p_pu = is_punct(pc), n_pu = is_punct(nc);
        // Left-flanking means no whitespace after the run, and either no punctuation after it or
        // whitespace or punctuation before it. Right-flanking is the mirror image.
        bool left = !n_ws && (!n_pu || p_ws || p_pu);
        bool right = !p_ws && (!p_pu || n_ws || n_pu);
        bool can_open, can_close;
        // Underscores inside words neither open nor close. In "a_b" the run is both left and right
        // flanking with letters around it, so it can do neither and is never listed.
        if (c == '_') {
            can_open = left && (!right || p_pu);
            can_close = right && (!left || n_pu);
        } else {
            can_open = left;
            can_close = right;
        }
        // The run is always text; it is listed as a delimiter only when it might open or close.
        int node = text(b, pos_, std::string(t_.substr(b, pos_ - b)));
        // Tilde runs longer than two never make strikethrough and stay text.
        if (c == '~' && n > 2) return;
        if (!can_open && !can_close) return;
        delims_.push_back({node, c, n, n, can_open, can_close, last_delim_, -1});
        int idx = static_cast<int>(delims_.size() - 1);
        if (last_delim_ >= 0) delims_[last_delim_].next = idx;
        last_delim_ = idx;
    }

    // Unlinks the entry from the delimiter list and marks it removed. Its slot in delims_ stays,
    // so indices held elsewhere remain valid.
    void remove_delim(int d) {
        Delim& x = delims_[d];
        if (x.prev >= 0) delims_[x.prev].next = x.next;
        if (x.next >= 0) delims_[x.next].prev = x.prev;
        else last_delim_ = x.prev;
        x.prev = x.next = -1;
        x.node = -2;
    }

    // Matches closers with openers above bottom, which is -1 for the whole list, and turns each
    // match into Emph, Strong or Strike. Every entry above bottom is gone from the list
    // afterwards.
    void process_emphasis(int bottom) {
        // openers_bottom per character, length modulo 3 and whether the closer can open
        std::array<std::array<std::array<int, 2>, 3>, 3> floor;
        for (auto& a : floor)
            for (auto& b : a) b = {bottom, bottom};
        auto ci = [](char c) { return c == '*' ? 0 : c == '_' ? 1 : 2; };
        int closer = bottom >= 0 ? delims_[bottom].next : -1;
        if (bottom < 0) {
            // the first delimiter of the list
            closer = last_delim_;
            while (closer >= 0 && delims_[closer].prev >= 0) closer = delims_[closer].prev;
        }
        while (closer >= 0) {
            Delim& cl = delims_[closer];
            if (!cl.close) {
                closer = cl.next;
                continue;
            }
            // The lowest opener still worth searching for closers of this character, length class
            // and open-ability. Once a search fails, later closers of the same class stop there
            // instead of walking down again.
            int& lower = floor[ci(cl.c)][cl.orig % 3][cl.open ? 1 : 0];
            int opener = cl.prev;
            bool found = false;
            while (opener >= 0 && opener != bottom && opener != lower) {
                Delim& op = delims_[opener];
                if (op.c == cl.c && op.open) {
                    // The rule of three: when either side can both open and close, lengths whose
                    // sum is a multiple of 3 do not match unless both are. An opener of 1 that can
                    // also close and a closer of 2 sum to 3, so they are skipped.
                    bool odd = (op.close || cl.open) && (op.orig + cl.orig) % 3 == 0 && !(op.orig % 3 == 0 && cl.orig % 3 == 0);
                    if (cl.c == '~') {
                        if (op.num == cl.num) {
                            found = true;
                            break;
                        }
                    } else if (!odd) {
                        found = true;
                        break;
                    }
                }
                opener = op.prev;
            }
            int next = cl.next;
            if (found) {
                Delim& op = delims_[opener];
                // Strikethrough uses the whole closer and matches only an opener of equal length;
                // "*" and "_" take two characters when both sides have two, else one.
                int use = cl.c == '~' ? cl.num : (cl.num >= 2 && op.num >= 2 ? 2 : 1);
                Node& on = nodes_[op.node];
                Node& cn = nodes_[cl.node];
                op.num -= use;
                cl.num -= use;
                on.ce -= static_cast<size_t>(use);
                on.text.resize(on.text.size() - static_cast<size_t>(use));
                cn.cs += static_cast<size_t>(use);
                // A run is one character repeated: cut from its end, not moved down on every match.
                cn.text.resize(cn.text.size() - static_cast<size_t>(use));
                T kind = cl.c == '~' ? T::Strike : use == 2 ? T::Strong : T::Emph;
                // The new node spans the content between what is left of the two runs; it adopts
                // the siblings between them and sits right after the opener.
                int em = make(kind, nodes_[op.node].ce, nodes_[cl.node].cs);
                adopt_between(op.node, cl.node, em);
                insert_after(op.node, em);
                // delimiters between go
                int d = op.next;
                while (d >= 0 && d != closer) {
                    int nd = delims_[d].next;
                    remove_delim(d);
                    d = nd;
                }
                if (delims_[opener].num == 0) {
                    unlink(delims_[opener].node);
                    remove_delim(opener);
                }
                if (delims_[closer].num == 0) {
                    unlink(delims_[closer].node);
                    remove_delim(closer);
                    // While the closer still has characters left, closer is not advanced, so the
                    // same closer is tried again against openers further down.
                    closer = next;
                }
            } else {
                lower = cl.prev;
                // A closer that cannot open will never be needed as an opener, so it leaves the
                // list.
                if (!cl.open) remove_delim(closer);
                closer = next;
            }
        }
        // everything above the bottom goes
        while (last_delim_ >= 0 && last_delim_ != bottom) remove_delim(last_delim_);
    }

    // Parses "(destination title)" after "]" at p. Whitespace, including line endings, may
    // surround the parts; "()" gives an empty destination and title. On failure end, dest and
    // title are left untouched.
    bool inline_tail(size_t p, size_t& end, std::string& dest, std::string& title) {
        auto skip = [&](size_t& i) {
            while (i < t_.size() && ws(t_[i])) ++i;
        };
        if (p >= t_.size() || t_[p] != '(') return false;
        size_t i = p + 1;
        skip(i);
        size_t de;
        std::string d;
        if (i < t_.size() && t_[i] == ')') {
            end = i + 1;
            dest.clear();
            title.clear();
            return true;
        }
        if (!scan_destination(t_, i, de, d)) return false;
        bool pointy = t_[i] == '<';
        // Only the "<>" form may give an empty destination.
        if (de == i && !pointy) return false;
        i = de;
        size_t before_ws = i;
        skip(i);
        std::string ti;
        // A title must be set apart from the destination by whitespace.
        if (i > before_ws && i < t_.size() && t_[i] != ')') {
            size_t te;
            if (!scan_title(t_, i, te, ti)) return false;
            i = te;
            skip(i);
        }
        if (i >= t_.size() || t_[i] != ')') return false;
        end = i + 1;
        dest = unescape(d);
        title = ti;
        return true;
    }

    // Handles "]" against the innermost open bracket. The forms tried in order are inline "(...)",
    // full reference "[label]", collapsed "[]" and shortcut, which uses the bracket's own text as
    // the label.
    void close_bracket() {
        size_t close_at = pos_;
        ++pos_;
        if (brackets_.empty()) {
            text(close_at, pos_, "]");
            return;
        }
        Bracket br = brackets_.back();
        // An inactive bracket is dropped and this "]" stays text.
        if (!br.active) {
            brackets_.pop_back();
            text(close_at, pos_, "]");
            return;
        }
        std::string dest, title, label;
        LinkType type = LinkType::Inline;
        size_t end = pos_;
        bool ok = inline_tail(pos_, end, dest, title);
        if (!ok) {
            size_t le;
            std::string l;
            const Definition* def = nullptr;
            if (scan_label(t_, pos_, le, l)) {
                label = l;
                type = LinkType::Reference;
                // A syntactically valid full reference claims this form even when the lookup
                // fails, so the collapsed and shortcut forms are not tried then.
                def = refs_.find(l);
                end = le;
            } else {
                std::string_view raw = t_.substr(br.after, close_at - br.after);
                bool collapsed = pos_ + 1 < t_.size() && t_[pos_] == '[' && t_[pos_ + 1] == ']';
                type = collapsed ? LinkType::Collapsed : LinkType::Shortcut;
                end = collapsed ? pos_ + 2 : pos_;
                // a longer label names no definition; copying it for every bracket would cost the
                // square of a run of nested brackets
                if (raw.size() <= 999) {
                    label = std::string(raw);
                    def = refs_.find(raw);
                }
            }
            if (def) {
                dest = def->dest;
                title = def->title;
                ok = true;
            }
        }
        // With no inline destination and no definition found, only the bracket is dropped; its "["
        // stays as text and the delimiters after it stay in the list.
        if (!ok) {
            brackets_.pop_back();
            text(close_at, pos_, "]");
            return;
        }
        int opener_node = br.node;
        int link = make(br.image ? T::Image : T::Link, nodes_[opener_node].cs, end);
        nodes_[link].link = add_link({type, std::move(dest), std::move(title), std::move(label)});
        // inner content: everything after the opener text
        int x = nodes_[opener_node].next;
        while (x >= 0) {
            int nx = nodes_[x].next;
            unlink(x);
            append(link, x);
            x = nx;
        }
        // Emphasis inside the link text is settled now, against delimiters above the bracket's
        // bottom only, so it cannot pair with delimiters outside the brackets.
        process_emphasis(br.delim_bottom);
        insert_after(opener_node, link);
        unlink(opener_node);
        brackets_.pop_back();
        // Links do not nest: the link openers before this one go inactive. An inactive one has only
        // inactive ones before it, so the walk stops there.
        if (!br.image)
            for (auto it = brackets_.rbegin(); it != brackets_.rend(); ++it) {
                if (it->image) continue;
                if (!it->active) break;
                it->active = false;
            }
        pos_ = end;
    }

    // Maps a content offset to a source offset, never past end_at.
    size_t src_start(size_t cs) const { return std::min(c_.source_start(cs), c_.end_at); }
    // Also clamped to end_at, and never before the start, so an event's span is never reversed.
    size_t src_end(size_t cs, size_t ce) const {
        size_t s = src_start(cs);
        return std::max(s, std::min(c_.source_end(ce), c_.end_at));
    }

    // The tree in document order; nested emphasis and links are walked with a stack of their own,
    // however deep they go.
    void emit(std::vector<Event>& out) {
        // When a container's children run out, its End event is written and the walk goes on with
        // the container's next sibling.
        std::vector<std::pair<int, Event>> open;  // elements entered: node and its end event
        int x = nodes_[0].first;
        for (;;) {
            if (x < 0) {
                if (open.empty()) return;
                out.push_back(std::move(open.back().second));
                x = nodes_[open.back().first].next;
                open.pop_back();
                continue;
            }
            Node& nd = nodes_[x];
            Event e;
            e.start = src_start(nd.cs);
            e.end = src_end(nd.cs, nd.ce);
            switch (nd.t) {
            case T::Text:
                // A text node left with no text gives no event.
                if (!nd.text.empty()) {
                    e.kind = EventKind::Text;
                    e.text = std::move(nd.text);
                    out.push_back(std::move(e));
                }
                break;
            case T::Code: e.kind = EventKind::Code; e.text = std::move(nd.text); out.push_back(std::move(e)); break;
            case T::Html: e.kind = EventKind::InlineHtml; e.text = std::move(nd.text); out.push_back(std::move(e)); break;
            case T::Soft: e.kind = EventKind::SoftBreak; out.push_back(std::move(e)); break;
            case T::Hard: e.kind = EventKind::HardBreak; out.push_back(std::move(e)); break;
            default: {
                e.kind = EventKind::Start;
                e.tag.tag = nd.t == T::Emph ? Tag::Emphasis : nd.t == T::Strong ? Tag::Strong
                          : nd.t == T::Strike ? Tag::Strikethrough : nd.t == T::Link ? Tag::Link : Tag::Image;
                if (nd.link >= 0) {
                    const LinkData& l = links_[static_cast<size_t>(nd.link)];
                    e.tag.link_type = l.type;
                    e.tag.dest = l.dest;
                    e.tag.title = l.title;
                    e.tag.label = l.label;
                }
                Event end = e;
                end.kind = EventKind::End;
                out.push_back(std::move(e));
                open.emplace_back(x, std::move(end));
                x = nd.first;
                continue;
            }
            }
            x = nd.next;
        }
    }
};

}  // namespace

// Runs one parser over one block's inline content and appends that block's events to out.
void parse_inlines(const Content& content, const Parsed& refs, std::vector<Event>& out) {
    InlineParser(content, refs).run(out);
}

}  // namespace detail

// Trims the label, lowercases it, turns each run of whitespace into one space and writes both
// forms of sharp s as "ss". For example "  Foo\t Bar " gives "foo bar".
std::string normalize_label(std::string_view label) {
    std::string lower = utf8::to_lower(utf8::trim(label));
    std::string out;
    bool space = false;
    for (size_t i = 0; i < lower.size();) {
        size_t at = i;
        char32_t c = utf8::decode(lower, i);
        if (utf8::is_space(c)) {
            space = true;
            continue;
        }
        // A pending space is written only between two non-space characters, so the result never
        // begins or ends with a space.
        if (space && !out.empty()) out += ' ';
        space = false;
        if (c == U'ß' || c == U'ẞ') out += "ss";
        else out.append(lower, at, i - at);
    }
    return out;
}

}  // namespace emu_guide::markdown
