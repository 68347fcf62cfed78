// Font look-up (fontconfig), shaping (HarfBuzz), glyph rasterisation (FreeType), wrapping and truncation.

#include "uifw/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <list>
#include <map>
#include <optional>
#include <unordered_map>

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include <hb-ot.h>
#include <hb.h>

namespace uifw {

namespace {

// Decodes one UTF-8 sequence at i; advances i. Invalid bytes read as U+FFFD.
uint32_t next_cp(std::string_view s, size_t& i) {
    unsigned char c = s[i];
    // n is the sequence length read from the lead byte. It is 0 for a continuation byte or a byte
    // of 0xF8 and above. Continuation bytes are masked rather than checked. For example, C3 A9
    // gives (0x03 << 6) | 0x29 = 0xE9.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // A bad lead byte, or a sequence that would run past the end, consumes one byte and yields
    // U+FFFD, so the caller's loop always advances.
    if (n == 0 || i + n > s.size()) {
        ++i;
        return 0xfffd;
    }
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1f) : n == 3 ? (c & 0x0f) : (c & 0x07);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3f);
    i += n;
    return cp;
}

bool is_cjk(uint32_t cp) {
    // Covers CJK unified ideographs and extension A, hiragana and katakana, Hangul syllables,
    // compatibility ideographs and the supplementary ideograph planes. break_rows allows a line
    // break before and after any of these.
    return (cp >= 0x4e00 && cp <= 0x9fff) || (cp >= 0x3400 && cp <= 0x4dbf) || (cp >= 0x3040 && cp <= 0x30ff) ||
           (cp >= 0xac00 && cp <= 0xd7af) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0x20000 && cp <= 0x2fa1f);
}

std::string font_key(const Font& f) {
    // Builds family|weight then 'i' or 'r', the features, '#', then the fallbacks. Inter at weight
    // 400, upright, with no features or fallbacks gives "Inter|400r#". The '#' keeps a feature
    // list apart from a fallback list that holds the same strings.
    std::string k = f.family + "|" + std::to_string(f.weight) + (f.italic ? "i" : "r");
    for (auto& x : f.features) k += "|" + x;
    k += "#";
    for (auto& x : f.fallbacks) k += "|" + x;
    return k;
}

}  // namespace

// Every face id handed out is an index into faces. The vector only grows, so an id stays valid for
// the lifetime of Impl. face_by_file dedups (path, index) pairs, face_by_style caches each
// family/weight/italic look-up, and fallback_by_cp caches the fallback face chosen for a code
// point, keyed by code point alone.
struct TextSystem::Impl {
    struct Face {
        std::string path;
        int index = 0;
        hb_face_t* hb_face = nullptr;
        hb_font_t* hb_font = nullptr;
        FT_Face ft = nullptr;
        // Replaced by the font's real units-per-em in load_file. All metrics and positions are in
        // font units until scaled by size / upem.
        float upem = 1000;
        float ascender = 0, descender = 0;  // font units, descender positive
        // A value of -1 means FreeType has no size set yet, so the first rasterize call always
        // sets one.
        float ft_size = -1;
    };
    FT_Library ft = nullptr;
    std::vector<Face> faces;
    std::map<std::pair<std::string, int>, uint32_t> face_by_file;
    std::map<std::string, uint32_t> face_by_style;
    std::unordered_map<uint32_t, uint32_t> fallback_by_cp;
    struct CacheEntry {
        std::shared_ptr<const ShapedLine> line;
        // Set back to 0 on each cache hit and raised by end_frame; see age().
        int age = 0;
    };
    std::unordered_map<std::string, CacheEntry> cache;
    // Styled texts laid out at a width, and their narrowest width: a long text that is drawn again
    // unchanged is not shaped and broken into rows again on every frame.
    struct TextEntry {
        std::vector<ShapedText> texts;
        int age = 0;
    };
    struct WidthEntry {
        float width = 0;
        int age = 0;
    };
    std::unordered_map<std::string, TextEntry> texts;
    std::unordered_map<std::string, WidthEntry> min_widths;

    Impl() {
        // Fontconfig and the FreeType library must be initialised before match and load_file can
        // run.
        FcInit();
        FT_Init_FreeType(&ft);
    }
    ~Impl() {
        for (auto& f : faces) {
            hb_font_destroy(f.hb_font);
            hb_face_destroy(f.hb_face);
            if (f.ft) FT_Done_Face(f.ft);
        }
        FT_Done_FreeType(ft);
    }

    // Returns the existing id when this file and face index were loaded before. Otherwise it loads
    // the face into both HarfBuzz (shaping and metrics) and FreeType (rasterising). The HarfBuzz
    // face holds its own reference to the blob, so the blob is released immediately.
    uint32_t load_file(const std::string& path, int index) {
        auto key = std::make_pair(path, index);
        if (auto it = face_by_file.find(key); it != face_by_file.end()) return it->second;
        Face f;
        f.path = path;
        f.index = index;
        hb_blob_t* blob = hb_blob_create_from_file(path.c_str());
        f.hb_face = hb_face_create(blob, index);
        hb_blob_destroy(blob);
        f.upem = (float)hb_face_get_upem(f.hb_face);
        f.hb_font = hb_font_create(f.hb_face);
        // The scale is set to upem, so HarfBuzz reports positions in font units; shape multiplies
        // them by size / upem.
        hb_font_set_scale(f.hb_font, (int)f.upem, (int)f.upem);
        hb_position_t asc = 0, desc = 0;
        hb_ot_metrics_get_position_with_fallback(f.hb_font, HB_OT_METRICS_TAG_HORIZONTAL_ASCENDER, &asc);
        hb_ot_metrics_get_position_with_fallback(f.hb_font, HB_OT_METRICS_TAG_HORIZONTAL_DESCENDER, &desc);
        f.ascender = (float)asc;
        // HarfBuzz gives the descender as a negative value; it is stored positive, matching the
        // field's note.
        f.descender = (float)-desc;
        // If FreeType cannot open the file, ft stays null. The face can still shape, but rasterize
        // returns an empty bitmap for it.
        if (FT_New_Face(ft, path.c_str(), index, &f.ft) != 0) f.ft = nullptr;
        faces.push_back(f);
        uint32_t id = (uint32_t)faces.size() - 1;
        face_by_file[key] = id;
        return id;
    }

    static std::string real_family(const std::string& family) {
        // Maps ".SystemUIFont" and the empty name to Inter, and Menlo to DejaVu Sans Mono; any
        // other name passes through unchanged.
        if (family == ".SystemUIFont" || family.empty()) return "Inter";
        if (family == "Menlo") return "DejaVu Sans Mono";
        return family;
    }

    uint32_t match(const std::string& family, int weight, bool italic, std::optional<uint32_t> cp = std::nullopt) {
        FcPattern* pat = FcPatternCreate();
        // An empty family adds no family at all, leaving the choice to weight, slant and any
        // charset.
        if (!family.empty()) FcPatternAddString(pat, FC_FAMILY, (const FcChar8*)real_family(family).c_str());
        // Weight arrives on the OpenType scale (400 regular, 700 bold) and is converted to
        // fontconfig's own scale.
        FcPatternAddInteger(pat, FC_WEIGHT, FcWeightFromOpenType(weight));
        FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
        // With a code point, the charset steers fontconfig toward a font that contains it.
        // FcFontMatch still returns its best match when none does, so callers check coverage with
        // covers().
        if (cp) {
            FcCharSet* cs = FcCharSetCreate();
            FcCharSetAddChar(cs, *cp);
            FcPatternAddCharSet(pat, FC_CHARSET, cs);
            FcCharSetDestroy(cs);
        }
        // Config and default substitutions must run on the pattern before FcFontMatch, as
        // fontconfig requires.
        FcConfigSubstitute(nullptr, pat, FcMatchPattern);
        FcDefaultSubstitute(pat);
        FcResult r;
        FcPattern* m = FcFontMatch(nullptr, pat, &r);
        // This fixed path is used only when fontconfig returns no match at all.
        std::string path = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        int index = 0;
        if (m) {
            FcChar8* file = nullptr;
            if (FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) path = (const char*)file;
            FcPatternGetInteger(m, FC_INDEX, 0, &index);
            FcPatternDestroy(m);
        }
        FcPatternDestroy(pat);
        return load_file(path, index);
    }

    uint32_t primary(const Font& f) {
        // The key leaves out features and fallbacks because they do not change which face is
        // primary.
        std::string k = f.family + "|" + std::to_string(f.weight) + (f.italic ? "i" : "r");
        if (auto it = face_by_style.find(k); it != face_by_style.end()) return it->second;
        uint32_t id = match(f.family, f.weight, f.italic);
        face_by_style[k] = id;
        return id;
    }

    bool covers(uint32_t face, uint32_t cp) {
        hb_codepoint_t g;
        // A face covers a code point when its character map has a glyph for it; substitutions made
        // during shaping are not considered.
        return hb_font_get_nominal_glyph(faces[face].hb_font, cp, &g);
    }

    uint32_t face_for(const Font& f, uint32_t primary_face, uint32_t cp) {
        // Control characters below 0x20, such as tab and newline, always stay in the primary face
        // so they never split a run. The search order after the primary face is: the font's own
        // fallbacks in order, the per-code-point cache, DejaVu Sans, then any font fontconfig
        // finds for the character. If none covers it, the primary face is used, and the result is
        // cached for that code point.
        if (cp < 0x20 || covers(primary_face, cp)) return primary_face;
        for (auto& fam : f.fallbacks) {
            uint32_t id = match(fam, f.weight, f.italic);
            if (covers(id, cp)) return id;
        }
        if (auto it = fallback_by_cp.find(cp); it != fallback_by_cp.end()) return it->second;
        uint32_t id = match("DejaVu Sans", f.weight, f.italic);
        if (!covers(id, cp)) {
            uint32_t any = match("", f.weight, f.italic, cp);
            if (covers(any, cp)) id = any;
            else id = primary_face;
        }
        fallback_by_cp[cp] = id;
        return id;
    }

    std::shared_ptr<ShapedLine> shape(std::string_view text, const Font& font, float size) {
        auto line = std::make_shared<ShapedLine>();
        line->text = std::string(text);
        line->font_size = size;
        uint32_t pf = primary(font);
        auto& pface = faces[pf];
        // Line metrics come from the primary face only. An ascender of 800 with upem 1000 at size
        // 20 gives an ascent of 16.
        line->ascent = pface.ascender * size / pface.upem;
        line->descent = pface.descender * size / pface.upem;
        // Contextual alternates stay off unless a font asks for them: they turn the "x" of "0x200" into a
        // multiplication sign and "->" into an arrow, which code, addresses and numbers must not show.
        std::vector<hb_feature_t> feats;
        // -calt is pushed first so that a later "calt" or "+calt" in font.features overrides it.
        if (hb_feature_t off; hb_feature_from_string("-calt", -1, &off)) feats.push_back(off);
        for (auto& s : font.features) {
            hb_feature_t ft;
            if (hb_feature_from_string(s.c_str(), (int)s.size(), &ft)) feats.push_back(ft);
        }
        // Runs of one face.
        struct Run {
            size_t start, end;
            uint32_t face;
        };
        std::vector<Run> runs;
        // Splits the text into runs of consecutive characters that resolve to the same face. Each
        // run is shaped separately with its face's HarfBuzz font.
        for (size_t i = 0; i < text.size();) {
            size_t at = i;
            uint32_t cp = next_cp(text, i);
            uint32_t face = face_for(font, pf, cp);
            if (!runs.empty() && runs.back().face == face && runs.back().end == at) runs.back().end = i;
            else runs.push_back({at, i, face});
        }
        float pen = 0;
        hb_buffer_t* buf = hb_buffer_create();
        for (auto& r : runs) {
            hb_buffer_reset(buf);
            // The whole text is passed as context but only the run's bytes are shaped. Cluster
            // values are therefore byte offsets into the whole text, and shaping can see the
            // neighbouring characters.
            hb_buffer_add_utf8(buf, text.data(), (int)text.size(), (unsigned)r.start, (int)(r.end - r.start));
            hb_buffer_set_direction(buf, HB_DIRECTION_LTR);
            hb_buffer_guess_segment_properties(buf);
            auto& face = faces[r.face];
            hb_shape(face.hb_font, buf, feats.data(), (unsigned)feats.size());
            unsigned n = 0;
            auto* info = hb_buffer_get_glyph_infos(buf, &n);
            auto* pos = hb_buffer_get_glyph_positions(buf, &n);
            // k converts font units to the requested size. y is negated because HarfBuzz offsets
            // point up, while line coordinates point down.
            float k = size / face.upem;
            for (unsigned g = 0; g < n; ++g) {
                ShapedGlyph sg;
                sg.face = r.face;
                sg.glyph = info[g].codepoint;
                sg.x = pen + pos[g].x_offset * k;
                sg.y = -pos[g].y_offset * k;
                sg.index = info[g].cluster;
                line->glyphs.push_back(sg);
                pen += pos[g].x_advance * k;
            }
        }
        hb_buffer_destroy(buf);
        line->width = pen;
        // Cluster boundaries: first glyph x of each cluster.
        std::map<size_t, float> starts;
        for (size_t g = 0; g < line->glyphs.size(); ++g) {
            auto& gl = line->glyphs[g];
            float x = gl.x - (g < line->glyphs.size() ? 0 : 0);
            auto it = starts.find(gl.index);
            // pen position at the glyph start (without offset)
            float pen_x = x;
            if (it == starts.end()) starts[gl.index] = pen_x;
        }
        for (auto& [i, x] : starts) line->boundaries.push_back({i, x});
        line->boundaries.push_back({text.size(), pen});
        return line;
    }
};

float ShapedLine::x_for_index(size_t byte) const {
    if (boundaries.empty()) return 0;
    // Finds the first boundary at or after the byte. A byte inside a cluster therefore maps to the
    // start of the next cluster: with an "fi" ligature boundaries (0,0), (2,10), byte 1 gives 10.
    auto it = std::lower_bound(boundaries.begin(), boundaries.end(), byte,
                               [](const std::pair<size_t, float>& b, size_t v) { return b.first < v; });
    // A byte past the last boundary gives the full line width.
    if (it == boundaries.end()) return width;
    return it->second;
}

size_t ShapedLine::index_for_x(float x) const {
    size_t best = 0;
    float bd = 1e30f;
    // A linear scan for the boundary closest to x; on a tie the earlier one wins.
    for (auto& [i, bx] : boundaries) {
        float d = std::fabs(bx - x);
        if (d < bd) {
            bd = d;
            best = i;
        }
    }
    return best;
}

TextSystem::TextSystem() : impl_(std::make_unique<Impl>()) {}
TextSystem::~TextSystem() = default;

std::shared_ptr<const ShapedLine> TextSystem::shape_line(std::string_view text, const Font& font, float size) {
    // std::to_string prints the size with six decimals, so sizes that differ only after that share
    // an entry.
    std::string key = font_key(font) + "@" + std::to_string(size) + ":" + std::string(text);
    auto it = impl_->cache.find(key);
    if (it != impl_->cache.end()) {
        it->second.age = 0;
        return it->second.line;
    }
    auto line = impl_->shape(text, font, size);
    impl_->cache[key] = {line, 0};
    return line;
}

namespace {

// Ages every entry of a cache by a frame; those unused for more than two frames go.
template <class Cache>
void age(Cache& cache) {
    // An entry used in a frame has age 0. It reaches 1 and 2 on the next two end_frame calls and
    // is erased on the third if no hit resets it.
    for (auto it = cache.begin(); it != cache.end();) {
        if (++it->second.age > 2) it = cache.erase(it);
        else ++it;
    }
}

}  // namespace

// Must be called once per frame; without it none of the three caches ever shrinks.
void TextSystem::end_frame() {
    age(impl_->cache);
    age(impl_->texts);
    age(impl_->min_widths);
}

float TextSystem::ascent(const Font& font, float size) {
    // Uses only the primary face, so fallback faces with taller glyphs do not change the result.
    auto& f = impl_->faces[impl_->primary(font)];
    return f.ascender * size / f.upem;
}
float TextSystem::descent(const Font& font, float size) {
    auto& f = impl_->faces[impl_->primary(font)];
    return f.descender * size / f.upem;
}

std::vector<WrappedLine> TextSystem::wrap(std::string_view text, const Font& font, float size, float wrap_width) {
    return wrap_impl(text, font, size, wrap_width, true);
}

namespace {

size_t trim_end(std::string_view para, size_t a, size_t b) {
    while (b > a && (para[b - 1] == ' ' || para[b - 1] == '\t')) --b;
    return b;
}

// Rows [start, next start) of one paragraph broken at `wrap_width` (negative: no limit): after white space and
// '-', around CJK ideographs, and between clusters inside pieces longer than the row when `break_words`.
std::vector<std::pair<size_t, size_t>> break_rows(std::string_view para, const ShapedLine& shaped, float wrap_width,
                                                  bool break_words) {
    std::vector<std::pair<size_t, size_t>> rows;
    auto xat = [&](size_t i) { return shaped.x_for_index(i); };
    // With no limit, or when the whole paragraph fits, the result is a single row covering all of
    // it, and no break points are computed.
    if (wrap_width < 0 || shaped.width <= wrap_width) {
        rows.push_back({0, para.size()});
        return rows;
    }
    std::vector<size_t> breaks;
    size_t i = 0;
    uint32_t prev = 0;
    while (i < para.size()) {
        size_t at = i;
        uint32_t cp = next_cp(para, i);
        // Allows a break before a CJK character and after one, but not right after a space, where
        // the whitespace rule below already supplies the break.
        if (at > 0 && (is_cjk(cp) || is_cjk(prev)) && prev != ' ') breaks.push_back(at);
        // Allows a break after the last space or tab of a whitespace run, and after a '-' that is
        // followed by something other than a space. In "ab cd" the candidates are 3 and 5 (the
        // end).
        if ((cp == ' ' || cp == '\t') && (i >= para.size() || (para[i] != ' ' && para[i] != '\t')))
            breaks.push_back(i);
        else if (cp == '-' && i < para.size() && para[i] != ' ')
            breaks.push_back(i);
        prev = cp;
    }
    breaks.push_back(para.size());
    // The CJK rule and the other rules can add the same offset twice, so candidates are sorted and
    // deduped.
    std::sort(breaks.begin(), breaks.end());
    breaks.erase(std::unique(breaks.begin(), breaks.end()), breaks.end());
    size_t start = 0;
    size_t bi = 0;
    while (start < para.size()) {
        size_t last_fit = start;
        // Greedy fill: moves to the furthest break whose row width, trailing whitespace excluded,
        // fits within wrap_width plus a 0.01 rounding margin. bi is shared across rows and never
        // rewinds.
        while (bi < breaks.size()) {
            size_t b = breaks[bi];
            if (b <= start) {
                ++bi;
                continue;
            }
            float wdt = xat(trim_end(para, start, b)) - xat(start);
            if (wdt <= wrap_width + 0.01f) {
                last_fit = b;
                ++bi;
            } else
                break;
        }
        // The row ends at the last fitting break, so its trailing spaces stay inside it; callers
        // trim them with trim_end.
        if (last_fit > start) {
            rows.push_back({start, last_fit});
            start = last_fit;
            continue;
        }
        // The next piece is longer than the row: break it between clusters.
        size_t piece_end = bi < breaks.size() ? breaks[bi] : para.size();
        // Without word breaking, an overlong piece becomes its own row. With wrap width 0 this
        // makes every piece a row, which is how the min_content_width methods find the widest
        // unbreakable piece.
        if (!break_words) {
            rows.push_back({start, piece_end});
            start = piece_end;
            continue;
        }
        size_t cut = start;
        // Scans cluster boundaries after start and keeps the furthest one that fits. The first one
        // is always taken, so each row holds at least one cluster. With clusters 4 wide and a
        // width of 10, x values 4, 8 and 12 give a cut after two clusters.
        auto from = std::upper_bound(shaped.boundaries.begin(), shaped.boundaries.end(), start,
                                     [](size_t v, const std::pair<size_t, float>& b) { return v < b.first; });
        for (auto it = from; it != shaped.boundaries.end(); ++it) {
            auto [idx, x] = *it;
            if (idx > piece_end) break;
            if (x - xat(start) <= wrap_width + 0.01f || cut == start) cut = idx;
            else break;
        }
        // If no boundary lies past start, the whole piece is taken so the loop still advances.
        if (cut == start) cut = piece_end;
        while (cut < piece_end && (para[cut] == ' ' || para[cut] == '\t')) ++cut;  // spaces hang
        rows.push_back({start, cut});
        start = cut;
    }
    // Keeps at least one row, so every paragraph produces output.
    if (rows.empty()) rows.push_back({0, 0});
    return rows;
}

}  // namespace

std::vector<WrappedLine> TextSystem::wrap_impl(std::string_view text, const Font& font, float size, float wrap_width,
                                               bool break_words) {
    std::vector<WrappedLine> out;
    size_t para_start = 0;
    // Each '\n'-separated paragraph is shaped on its own through the line cache. Row offsets are
    // made absolute by adding para_start. The newline byte belongs to no row, and a trailing '\n'
    // yields a final empty row.
    while (true) {
        size_t nl = text.find('\n', para_start);
        size_t para_end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view para = text.substr(para_start, para_end - para_start);
        auto shaped = shape_line(para, font, size);
        for (auto [a, b] : break_rows(para, *shaped, wrap_width, break_words)) {
            size_t e = trim_end(para, a, b);
            // Row widths come from boundary positions after trimming trailing whitespace.
            out.push_back({para_start + a, para_start + e, shaped->x_for_index(e) - shaped->x_for_index(a)});
        }
        if (nl == std::string_view::npos) break;
        para_start = nl + 1;
    }
    return out;
}

const TextRun* ShapedLine::run_at(size_t byte) const {
    if (runs.empty()) return nullptr;
    // Runs are sorted by start, so this finds the last run starting at or before the byte. A byte
    // before the first run maps to the first run.
    auto it = std::upper_bound(runs.begin(), runs.end(), byte,
                               [](size_t v, const std::pair<size_t, TextRun>& r) { return v < r.first; });
    if (it == runs.begin()) return &runs.front().second;
    return &std::prev(it)->second;
}

std::shared_ptr<const ShapedLine> TextSystem::shape_line(std::string_view text, float size,
                                                         const std::vector<TextRun>& runs) {
    auto line = std::make_shared<ShapedLine>();
    line->text = std::string(text);
    line->font_size = size;
    // Runs clipped to the text; the last one stretches over any rest.
    size_t at = 0;
    for (size_t r = 0; r < runs.size() && at < text.size(); ++r) {
        size_t len = std::min(runs[r].len, text.size() - at);
        if (r + 1 == runs.size()) len = text.size() - at;
        if (len == 0) continue;
        line->runs.push_back({at, runs[r]});
        line->runs.back().second.len = len;
        at += len;
    }
    // When no run was kept (empty text, or no runs given), one run spans the whole text. It uses
    // the last run's style, or a default TextRun if there are none.
    if (line->runs.empty()) {
        TextRun r = runs.empty() ? TextRun{} : runs.back();
        r.len = text.size();
        line->runs.push_back({0, r});
    }
    float pen = 0;
    // Each run is shaped separately through the cached single-font shape_line, so shaping never
    // crosses a style change. Glyph x and cluster indices are shifted by the run's pen and start.
    // Each part's closing boundary is dropped because the next part's first boundary, or the final
    // one added below, takes its place.
    for (auto& [start, run] : line->runs) {
        auto part = shape_line(text.substr(start, run.len), run.font, size);
        line->ascent = std::max(line->ascent, part->ascent);
        line->descent = std::max(line->descent, part->descent);
        for (auto g : part->glyphs) {
            g.x += pen;
            g.index += start;
            line->glyphs.push_back(g);
        }
        for (size_t b = 0; b + 1 < part->boundaries.size(); ++b)
            line->boundaries.push_back({part->boundaries[b].first + start, part->boundaries[b].second + pen});
        pen += part->width;
    }
    // For empty text the metrics are assigned directly from the first run's font, so an empty line
    // still has a height.
    if (text.empty()) {
        line->ascent = ascent(line->runs.front().second.font, size);
        line->descent = descent(line->runs.front().second.font, size);
    }
    line->width = pen;
    line->boundaries.push_back({text.size(), pen});
    return line;
}

namespace {

template <typename T>
void put(std::string& k, const T& v) {
    // Appends the raw bytes of v, so keys compare values bit for bit; for example 0.0f and -0.0f
    // give different keys.
    k.append(reinterpret_cast<const char*>(&v), sizeof v);
}
void put_color(std::string& k, const std::optional<Rgba>& c) {
    // A presence flag precedes the components, so a missing colour and a present colour never
    // produce the same bytes.
    put(k, c.has_value());
    if (c) put(k, std::array<float, 4>{c->r, c->g, c->b, c->a});
}

// Everything that shapes a styled text and paints it.
std::string text_key(std::string_view text, float size, const std::vector<TextRun>& runs) {
    std::string k;
    // The run count and each run's length come before the text, so the same bytes split into
    // different runs give different keys.
    k.reserve(text.size() + runs.size() * 48 + 16);
    put(k, size);
    put(k, runs.size());
    for (const auto& r : runs) {
        put(k, r.len);
        k += font_key(r.font);
        put_color(k, r.color);
        put_color(k, r.background);
        put(k, r.underline.has_value());
        if (r.underline) {
            put(k, r.underline->thickness);
            put_color(k, r.underline->color);
            put(k, r.underline->wavy);
        }
        put(k, r.strikethrough.has_value());
        if (r.strikethrough) {
            put(k, r.strikethrough->thickness);
            put_color(k, r.strikethrough->color);
        }
    }
    k += text;
    return k;
}

}  // namespace

std::vector<ShapedText> TextSystem::shape_text(std::string_view text, float size, const std::vector<TextRun>& runs,
                                               std::optional<float> wrap_width) {
    std::string key = text_key(text, size, runs);
    // Unwrapped and wrapped layouts, and layouts at each wrap width, are cached separately. A hit
    // returns a copy of the cached vector; the shaped lines inside it are shared pointers.
    put(key, wrap_width.has_value());
    if (wrap_width) put(key, *wrap_width);
    auto it = impl_->texts.find(key);
    if (it != impl_->texts.end()) {
        it->second.age = 0;
        return it->second.texts;
    }
    auto out = shape_text_now(text, size, runs, wrap_width);
    impl_->texts[std::move(key)].texts = out;
    return out;
}

std::vector<ShapedText> TextSystem::shape_text_now(std::string_view text, float size, const std::vector<TextRun>& runs,
                                                   std::optional<float> wrap_width) {
    std::vector<ShapedText> out;
    // Run boundaries over the whole text.
    std::vector<std::pair<size_t, const TextRun*>> starts;
    // starts holds each run's absolute start offset, paired with the run.
    size_t at = 0;
    for (auto& r : runs) {
        starts.push_back({at, &r});
        at += r.len;
    }
    size_t para_start = 0;
    size_t first_run = 0;  // runs ending before the paragraph are passed for good
    while (true) {
        size_t nl = text.find('\n', para_start);
        size_t para_end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view para = text.substr(para_start, para_end - para_start);
        std::vector<TextRun> local;
        const TextRun* at_start = nullptr;
        // The last run is treated as reaching at least to the end of the text, matching how
        // shape_line stretches it.
        auto run_end = [&](size_t i) {
            size_t re = starts[i].first + starts[i].second->len;
            return i + 1 == starts.size() ? std::max(re, text.size()) : re;
        };
        while (first_run < starts.size() && run_end(first_run) < para_start) ++first_run;
        for (size_t i = first_run; i < starts.size(); ++i) {
            size_t rs = starts[i].first, re = run_end(i);
            if (rs > para_end) break;
            // at_start remembers the first run touching the paragraph's start. An empty paragraph
            // uses it, so it keeps the style in force at that point.
            if (rs <= para_start && para_start <= re && !at_start) at_start = starts[i].second;
            size_t a = std::max(rs, para_start), b = std::min(re, para_end);
            if (b <= a) continue;
            TextRun r = *starts[i].second;
            r.len = b - a;
            local.push_back(std::move(r));
        }
        // An empty paragraph gets a zero-length run with that style, or the last run's style, so
        // its line metrics come from the right font. If runs is empty, local stays empty and
        // shape_line uses a default TextRun.
        if (local.empty() && (at_start || !runs.empty())) {
            local.push_back(at_start ? *at_start : runs.back());
            local.back().len = 0;
        }
        ShapedText st;
        st.line = shape_line(para, size, local);
        // No wrap width maps to -1 (no limit), and a negative width is raised to 0. Each row after
        // the first records its start byte, its x, and the index of the first glyph at or after
        // that byte. Rows (0,6) and (6,11) give one boundary at byte 6.
        auto rows = break_rows(para, *st.line, wrap_width ? std::max(0.f, *wrap_width) : -1.f, true);
        size_t g = 0;  // rows and glyphs both run forward through the line
        for (size_t r = 1; r < rows.size(); ++r) {
            WrapBoundary wb;
            wb.index = rows[r].first;
            wb.x = st.line->x_for_index(wb.index);
            while (g < st.line->glyphs.size() && st.line->glyphs[g].index < wb.index) ++g;
            wb.glyph = g;
            st.wrap_boundaries.push_back(wb);
        }
        out.push_back(std::move(st));
        if (nl == std::string_view::npos) break;
        para_start = nl + 1;
    }
    return out;
}

float TextSystem::min_content_width(std::string_view text, float size, const std::vector<TextRun>& runs) {
    std::string key = text_key(text, size, runs);
    auto it = impl_->min_widths.find(key);
    if (it != impl_->min_widths.end()) {
        it->second.age = 0;
        return it->second.width;
    }
    float m = 0;
    // Reuses the unwrapped shape_text cache. A break width of 0 with word breaking off makes every
    // break opportunity end a row, so the widest trimmed row is the widest unbreakable piece.
    for (auto& st : shape_text(text, size, runs, std::nullopt)) {
        std::string_view para = st.line->text;
        for (auto [a, b] : break_rows(para, *st.line, 0, false)) {
            size_t e = trim_end(para, a, b);
            m = std::max(m, st.line->x_for_index(e) - st.line->x_for_index(a));
        }
    }
    impl_->min_widths[std::move(key)] = {m, 0};
    return m;
}

std::pair<size_t, size_t> ShapedText::row_range(size_t r) const {
    // Row 0 starts at 0 and the last row ends at len(). An r past the last row gives (len(),
    // len()).
    size_t start = r == 0 ? 0 : (r - 1 < wrap_boundaries.size() ? wrap_boundaries[r - 1].index : len());
    size_t end = r < wrap_boundaries.size() ? wrap_boundaries[r].index : len();
    return {start, end};
}

float ShapedText::width() const {
    // The widest row, with trailing whitespace excluded; 0 when there is no line.
    if (!line) return 0;
    float m = 0;
    for (size_t r = 0; r < rows(); ++r) {
        auto [a, b] = row_range(r);
        b = trim_end(line->text, a, b);
        m = std::max(m, line->x_for_index(b) - line->x_for_index(a));
    }
    return m;
}

std::optional<size_t> ShapedText::index_for_position(Point p, float line_height, bool exact) const {
    if (!line) return std::nullopt;
    // p is relative to the left edge of the row it falls in. The row is floor(y / line_height), so
    // y 45 with height 20 gives row 2.
    float row_f = std::floor(p.y / line_height);
    if (exact && (row_f < 0 || row_f >= (float)rows())) return std::nullopt;
    size_t r = (size_t)std::clamp(row_f, 0.f, (float)rows() - 1);
    auto [a, b] = row_range(r);
    float x0 = line->x_for_index(a);
    float x = p.x + x0;
    float row_end_x = line->x_for_index(trim_end(line->text, a, b));
    // In exact mode a point left of the row, past its trimmed end, or outside all rows gives
    // nullopt.
    if (exact && (p.x < 0 || x > row_end_x)) return std::nullopt;
    // The cluster under x (exact) or the nearest boundary.
    size_t best = a;
    // Exact mode picks the cluster that contains x: the last cluster start at or before x within
    // the row's half-open range.
    if (exact) {
        for (auto& [idx, bx] : line->boundaries) {
            if (idx < a) continue;
            if (idx >= b) break;
            if (bx <= x) best = idx;
        }
        return best;
    }
    float bd = 1e30f;
    // Otherwise the nearest boundary wins, with the row end included, so a caret can land after
    // the last character.
    for (auto& [idx, bx] : line->boundaries) {
        if (idx < a || idx > b) continue;
        float d = std::fabs(bx - x);
        if (d < bd) {
            bd = d;
            best = idx;
        }
    }
    return best;
}

std::string TextSystem::truncate(std::string_view text, const Font& font, float size, float width,
                                 std::string_view ellipsis) {
    auto shaped = shape_line(text, font, size);
    // Text that already fits is returned unchanged, with no ellipsis.
    if (shaped->width <= width + 0.01f) return std::string(text);
    float ew = shape_line(ellipsis, font, size)->width;
    size_t cut = 0;
    // Keeps the longest prefix ending on a cluster boundary where that boundary's x plus the
    // ellipsis width fits. With width 50 and an ellipsis 10 wide, boundaries (4,38) and (5,42) cut
    // at 4, since 42 + 10 > 50. Trailing spaces before the cut are dropped. If nothing fits, only
    // the ellipsis remains.
    for (auto& [idx, x] : shaped->boundaries)
        if (x + ew <= width + 0.01f) cut = idx;
        else break;
    while (cut > 0 && text[cut - 1] == ' ') --cut;
    return std::string(text.substr(0, cut)) + std::string(ellipsis);
}

float TextSystem::min_content_width(std::string_view text, const Font& font, float size) {
    float m = 0;
    // Word breaking is off at width 0, so each row is one unbreakable piece, and row widths from
    // wrap_impl are already trimmed.
    for (auto& l : wrap_impl(text, font, size, 0, false)) m = std::max(m, l.width);
    return m;
}

float TextSystem::max_content_width(std::string_view text, const Font& font, float size) {
    float m = 0;
    // A limit of -1 means no wrapping, so this is the widest paragraph.
    for (auto& l : wrap(text, font, size, -1)) m = std::max(m, l.width);
    return m;
}

TextSystem::GlyphBitmap TextSystem::rasterize(uint32_t face, uint32_t glyph, float device_size, float x_offset) {
    GlyphBitmap out;
    // An unknown face id, or a face FreeType could not open, gives an empty bitmap.
    if (face >= impl_->faces.size()) return out;
    auto& f = impl_->faces[face];
    if (!f.ft) return out;
    // The FreeType size is stored on the face and reset only when it changes. At 72 dpi in 26.6
    // fixed point, device_size is in pixels: 13.5 becomes 864.
    if (f.ft_size != device_size) {
        FT_Set_Char_Size(f.ft, 0, (FT_F26Dot6)std::lround(device_size * 64), 72, 72);
        f.ft_size = device_size;
    }
    if (FT_Load_Glyph(f.ft, glyph, FT_LOAD_TARGET_LIGHT) != 0) return out;
    // A sub-pixel shift is applied to the outline before rendering, in 26.6 units (0.25 becomes
    // 16). Bitmap-format glyphs are not shifted.
    if (x_offset != 0 && f.ft->glyph->format == FT_GLYPH_FORMAT_OUTLINE)
        FT_Outline_Translate(&f.ft->glyph->outline, (FT_Pos)std::lround(x_offset * 64), 0);
    if (FT_Render_Glyph(f.ft->glyph, FT_RENDER_MODE_NORMAL) != 0) return out;
    auto& bm = f.ft->glyph->bitmap;
    out.width = (int)bm.width;
    out.height = (int)bm.rows;
    out.left = f.ft->glyph->bitmap_left;
    out.top = f.ft->glyph->bitmap_top;
    out.coverage.resize((size_t)out.width * out.height);
    // Rows are copied one at a time because FreeType's pitch can differ from the width; coverage
    // is packed as width × height bytes.
    for (int y = 0; y < out.height; ++y)
        if (bm.buffer) memcpy(&out.coverage[(size_t)y * out.width], bm.buffer + (ptrdiff_t)y * bm.pitch, out.width);
    return out;
}

std::string TextSystem::face_path(uint32_t face) const {
    // Returns an empty string for an id that is not a loaded face.
    return face < impl_->faces.size() ? impl_->faces[face].path : std::string();
}

}  // namespace uifw
