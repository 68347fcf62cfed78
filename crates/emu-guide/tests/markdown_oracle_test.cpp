// The parser against cmark-gfm: a test-only HTML rendering of our events must match its output,
// and the block lines must match its source positions.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "emu_guide/markdown.hpp"

using namespace emu_guide::markdown;

namespace {

// One corpus entry: the name from its separator line and the Markdown body that is given to both
// the parser and cmark-gfm.
struct Case {
    std::string name;
    std::string text;
};

// Splits the fixture file into cases, one at each line that starts with "~~~~~~~~ ". A header
// ending in " noeol" drops the body's last newline, so a case can end without one. If the file
// can't be read the list comes back empty, and the first test's size check then fails.
std::vector<Case> corpus() {
    std::ifstream in(std::string(GUIDE_FIXTURES) + "/markdown/corpus.md", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string all = ss.str();
    std::vector<Case> out;
    const std::string sep = "~~~~~~~~ ";
    size_t at = all.find(sep);
    while (at != std::string::npos) {
        size_t eol = all.find('\n', at);
        // The header runs from just after the separator to the end of its line.
        std::string head = all.substr(at + sep.size(), eol - at - sep.size());
        size_t next = all.find("\n" + sep, eol);
        // The body starts on the line after the header and ends with the newline before the next
        // separator, or at the end of the file for the last case. For example, "~~~~~~~~
        // a\nx\n~~~~~~~~ b\n" gives case a the body "x\n".
        std::string body = all.substr(eol + 1, next == std::string::npos ? std::string::npos : next + 1 - eol - 1);
        bool noeol = head.ends_with(" noeol");
        if (noeol) {
            // 6 is the length of " noeol".
            head.resize(head.size() - 6);
            if (body.ends_with('\n')) body.pop_back();
        }
        out.push_back({head, body});
        // next points at the newline before the separator, so adding 1 starts the next case on the
        // separator itself.
        at = next == std::string::npos ? next : next + 1;
    }
    return out;
}

// Writes the text to a temporary file, runs the cmark-gfm command on it and returns its standard
// output. --unsafe keeps raw HTML in that output, matching render, which passes Html events
// through. The table and strikethrough extensions match the parser's Table and Strikethrough tags.
// With sourcepos set, block tags carry the data-sourcepos attributes that the second test reads.
std::string run_oracle(const std::string& text, bool sourcepos) {
    char path[] = "/tmp/guide-md-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return "mkstemp failed";
    FILE* f = fdopen(fd, "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    std::string cmd = fmt::format("cmark-gfm --unsafe --extension table --extension strikethrough {} {}",
                                  sourcepos ? "--sourcepos" : "", path);
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    size_t n;
    while (p && (n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    if (p) pclose(p);
    // The temporary file is removed only after the tool has finished reading it.
    std::remove(path);
    return out;
}

// Escapes &, <, > and " in text and attribute values; apostrophes pass through unchanged. For
// example, a<b & "c" becomes a&lt;b &amp; &quot;c&quot;.
std::string esc(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Encodes link and image addresses. ASCII letters, digits and the listed punctuation are kept. &
// becomes &amp; and an apostrophe becomes &#x27;. Any other byte becomes % plus two uppercase hex
// digits, so a space gives %20 and é (UTF-8 C3 A9) gives %C3%A9. Because % is in the kept set, an
// address that is already encoded is not encoded twice.
std::string href(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || std::strchr("-_.+!*(),%#@?=;:/$~[]", c)) out += static_cast<char>(c);
        else if (c == '&') out += "&amp;";
        else if (c == '\'') out += "&#x27;";
        else out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Turns parser events into HTML laid out like cmark-gfm's output, so the comparison checks the
// events themselves. alt counts the images that are open, aligns, col, head and body track the
// current table, and image_titles is a stack of the open images' titles.
std::string render(const std::vector<Event>& events) {
    std::string out;
    // Starts a block tag on a fresh line unless the output is empty or already ends in a newline.
    auto cr = [&] {
        if (!out.empty() && out.back() != '\n') out += '\n';
    };
    int alt = 0;
    std::vector<Align> aligns;
    size_t col = 0;
    bool head = false, body = false;
    std::vector<std::string> image_titles;
    for (const auto& e : events) {
        const TagData& t = e.tag;
        // Inside an image, every non-tag event becomes escaped alt text and breaks become a plain
        // newline, so ![a *b*](x) gives alt="a b".
        if (alt > 0 && e.kind != EventKind::Start && e.kind != EventKind::End) {
            if (e.kind == EventKind::SoftBreak || e.kind == EventKind::HardBreak) out += "\n";
            else out += esc(e.text);
            continue;
        }
        // Start and End events of any other tag inside an image are dropped, so only text reaches
        // the alt attribute.
        if (alt > 0 && t.tag != Tag::Image) continue;
        switch (e.kind) {
        case EventKind::Start:
            switch (t.tag) {
            case Tag::Paragraph: cr(); out += "<p>"; break;
            case Tag::Heading: cr(); out += fmt::format("<h{}>", t.level); break;
            case Tag::BlockQuote: cr(); out += "<blockquote>\n"; break;
            case Tag::CodeBlock: {
                cr();
                // Only the first word of the info string becomes the language class: "rust ignore"
                // gives language-rust, and an empty info string gives a bare <code>.
                std::string lang = t.info.substr(0, t.info.find_first_of(" \t"));
                out += lang.empty() ? "<pre><code>" : fmt::format("<pre><code class=\"language-{}\">", esc(lang));
                break;
            }
            case Tag::HtmlBlock: cr(); break;
            case Tag::List:
                cr();
                // An ordered list that starts at 1 gets no start attribute; a list that starts at
                // 3 gets <ol start="3">.
                if (!t.start) out += "<ul>\n";
                else if (*t.start == 1) out += "<ol>\n";
                else out += fmt::format("<ol start=\"{}\">\n", *t.start);
                break;
            case Tag::Item: cr(); out += "<li>"; break;
            // The alignments are copied per table, and body is reset so that <tbody> opens only at
            // the table's first body row.
            case Tag::Table: cr(); out += "<table>\n"; aligns = t.alignments; body = false; break;
            case Tag::TableHead: out += "<thead>\n<tr>\n"; head = true; col = 0; break;
            case Tag::TableRow:
                if (!body) out += "<tbody>\n";
                body = true;
                head = false;
                out += "<tr>\n";
                col = 0;
                break;
            case Tag::TableCell: {
                const char* a[] = {"", " align=\"left\"", " align=\"center\"", " align=\"right\""};
                // The attribute is picked by the integer value of the column's Align. A cell
                // beyond the alignment list gets Align::None's entry.
                out += fmt::format("<{}{}>", head ? "th" : "td", a[static_cast<int>(col < aligns.size() ? aligns[col] : Align::None)]);
                break;
            }
            case Tag::Emphasis: out += "<em>"; break;
            case Tag::Strong: out += "<strong>"; break;
            case Tag::Strikethrough: out += "<del>"; break;
            case Tag::Link:
                out += fmt::format("<a href=\"{}\"", href(t.link_type == LinkType::Email ? "mailto:" + t.dest : t.dest));
                if (!t.title.empty()) out += fmt::format(" title=\"{}\"", esc(t.title));
                out += ">";
                break;
            case Tag::Image:
                // Only the outermost image writes <img>; nested images add only alt text. Every
                // image pushes its title, so each End event pops in step.
                if (alt++ == 0) out += fmt::format("<img src=\"{}\" alt=\"", href(t.dest));
                image_titles.push_back(t.title);
                break;
            }
            break;
        case EventKind::End:
            switch (t.tag) {
            case Tag::Paragraph: out += "</p>\n"; break;
            case Tag::Heading: out += fmt::format("</h{}>\n", t.level); break;
            case Tag::BlockQuote: cr(); out += "</blockquote>\n"; break;
            case Tag::CodeBlock: out += "</code></pre>\n"; break;
            case Tag::HtmlBlock: cr(); break;
            // The End event's own start field picks the closing tag, so it must carry the same
            // start as its Start event.
            case Tag::List: out += t.start ? "</ol>\n" : "</ul>\n"; break;
            case Tag::Item: out += "</li>\n"; break;
            // A table with only a header row gets no <tbody>, matching the Start logic.
            case Tag::Table: out += body ? "</tbody>\n</table>\n" : "</table>\n"; break;
            case Tag::TableHead: out += "</tr>\n</thead>\n"; break;
            case Tag::TableRow:
                // Pads a short row with empty cells up to the column count, keeping each column's
                // alignment. A three-column table whose row has one cell gets two empty <td>
                // elements.
                for (; col < aligns.size(); ++col) {
                    const char* a[] = {"", " align=\"left\"", " align=\"center\"", " align=\"right\""};
                    out += fmt::format("<td{}></td>\n", a[static_cast<int>(aligns[col])]);
                }
                out += "</tr>\n";
                break;
            // col moves on once per closed cell; the next cell's alignment and the row padding
            // both depend on it.
            case Tag::TableCell: out += head ? "</th>\n" : "</td>\n"; ++col; break;
            case Tag::Emphasis: out += "</em>"; break;
            case Tag::Strong: out += "</strong>"; break;
            case Tag::Strikethrough: out += "</del>"; break;
            case Tag::Link: out += "</a>"; break;
            case Tag::Image: {
                std::string title = image_titles.back();
                image_titles.pop_back();
                // The title popped last belongs to the outermost image. For ![a ![b](y "t2")](x
                // "t1") the tag gets title t1, and t2 is dropped.
                if (--alt == 0) out += title.empty() ? "\" />" : fmt::format("\" title=\"{}\" />", esc(title));
                break;
            }
            }
            break;
        case EventKind::Text: out += esc(e.text); break;
        case EventKind::Code: out += "<code>" + esc(e.text) + "</code>"; break;
        case EventKind::Html:
        case EventKind::InlineHtml: out += e.text; break;
        case EventKind::SoftBreak: out += "\n"; break;
        case EventKind::HardBreak: out += "<br />\n"; break;
        case EventKind::Rule: cr(); out += "<hr />\n"; break;
        }
    }
    return out;
}

// Line breaks between tags don't matter for the comparison.
std::string normalized(std::string html) {
    std::string out;
    for (size_t i = 0; i < html.size(); ++i) {
        // A newline is removed only between a '>' and a following '<' or the end of the text. So
        // "</p>\n<p>" becomes "</p><p>", while newlines inside text and code blocks stay.
        if (html[i] == '\n' && i > 0 && html[i - 1] == '>' && (i + 1 == html.size() || html[i + 1] == '<')) continue;
        out += html[i];
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Cases where the packaged cmark-gfm follows an older CommonMark than the parser.
const std::set<std::string> OLDER_SPEC = {};

}  // namespace

// For each case, compares the normalized renderings and checks that every event's byte range lies
// within the input.
TEST(MarkdownOracle, HtmlMatchesCmarkGfm) {
    // Stops at once when the tool is absent, instead of failing every case.
    ASSERT_EQ(std::system("cmark-gfm --version >/dev/null 2>&1"), 0) << "cmark-gfm is missing (scripts/install-deps)";
    auto cases = corpus();
    // The size bound catches a fixture that was unreadable or split wrongly, either of which
    // yields few or no cases.
    ASSERT_GT(cases.size(), 60u);
    size_t rendered = 0;
    for (const auto& c : cases) {
        if (OLDER_SPEC.count(c.name)) continue;
        Parsed p = parse(c.text);
        std::string oracle = normalized(run_oracle(c.text, false));
        // Counts the cases for which cmark-gfm produced any output.
        rendered += !oracle.empty();
        EXPECT_EQ(normalized(render(p.events)), oracle) << "case " << c.name;
        for (const auto& e : p.events) {
            EXPECT_LE(e.start, e.end) << c.name;
            EXPECT_LE(e.end, c.text.size()) << c.name;
        }
    }
    EXPECT_GE(rendered, cases.size() - 3);  // only the empty, blank and definition-only cases render nothing
}

// Compares, in document order, the start line of each block as cmark-gfm's data-sourcepos reports
// it with the line of the parser's event offset.
TEST(MarkdownOracle, BlockLinesMatchSourcePositions) {
    auto line_of = [](const std::string& text, size_t at) {
        return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(at, text.size())), '\n'));
    };
    // Captures the tag name and the first number of data-sourcepos, which is the start line. Other
    // attributes, such as an ol start, may come before it.
    std::regex pos_re("<(p|h[1-6]|blockquote|ul|ol|li|pre|hr|table)(?: [a-z]+=\"[^\"]*\")* data-sourcepos=\"(\\d+):");
    for (const auto& c : corpus()) {
        // cmark-gfm reports line 0 for a paragraph that a table split off
        if (OLDER_SPEC.count(c.name) || c.name == "table-after-para" || c.text.find('\r') != std::string::npos) continue;
        std::string html = run_oracle(c.text, true);
        std::vector<std::string> want;
        for (std::sregex_iterator it(html.begin(), html.end(), pos_re), end; it != end; ++it) {
            std::string tag = (*it)[1];
            // Turns h1 to h6 into "h" to match the parser side, which records any heading as "h";
            // "hr" is kept because its second letter is 'r'.
            if (tag.size() == 2 && tag[0] == 'h' && tag[1] != 'r') tag = "h";
            want.push_back(tag + ":" + (*it)[2].str());
        }
        std::vector<std::string> got;
        for (const auto& e : parse(c.text).events) {
            // A rule is a single event, not a Start/End pair, so its line is recorded here from
            // its start offset.
            if (e.kind == EventKind::Rule) {
                got.push_back("hr:" + std::to_string(line_of(c.text, e.start)));
                continue;
            }
            if (e.kind != EventKind::Start) continue;
            std::string tag;
            switch (e.tag.tag) {
            case Tag::Paragraph: tag = "p"; break;
            case Tag::Heading: tag = "h"; break;
            case Tag::BlockQuote: tag = "blockquote"; break;
            case Tag::List: tag = e.tag.start ? "ol" : "ul"; break;
            case Tag::Item: tag = "li"; break;
            case Tag::CodeBlock: tag = "pre"; break;
            case Tag::Table: tag = "table"; break;
            // Inline tags, HTML blocks and the table parts below the table have no match in the
            // regex, so they are skipped.
            default: continue;
            }
            got.push_back(tag + ":" + std::to_string(line_of(c.text, e.start)));
        }
        EXPECT_EQ(got, want) << "case " << c.name;
    }
}
