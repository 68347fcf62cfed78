// Pictures of a Guide question: the game's screens and files as pending shots, their scaling
// for the model, removal, the enlarged view, and the wiki pictures that arrive for answers.

#include "guide/shots.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <stb/stb_image.h>
#include <stb/stb_image_resize.h>
#include <webp/decode.h>

#include "capture/capture.hpp"
#include "emu_guide/pictures.hpp"
#include "guide/mod.hpp"
#include "uifw/async.hpp"
#include "video/video.hpp"
#include "view/dialogs.hpp"

namespace kivrel::guide {

namespace shots {

using emu_core::video::Frame;

Frame for_sending(const Frame& p) {
    const uint32_t m = std::max<uint32_t>(1, std::max(p.width, p.height));
    if (m <= 800) {
        const uint32_t f = std::min<uint32_t>(800 / m, 3);
        if (f <= 1) return p;
        Frame out(static_cast<uint16_t>(p.width * f), static_cast<uint16_t>(p.height * f));
        for (uint32_t y = 0; y < out.height; ++y)
            for (uint32_t x = 0; x < out.width; ++x) out.at(x, y) = p.at(x / f, y / f);
        return out;
    }
    if (m <= 1600) return p;
    const uint32_t q = (m + 1599) / 1600;
    const uint32_t w = std::max<uint32_t>(1, p.width / q), h = std::max<uint32_t>(1, p.height / q);
    Frame out(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint64_t r = 0, g = 0, b = 0, n = 0;
            for (uint32_t sy = y * q; sy < std::min<uint32_t>((y + 1) * q, p.height); ++sy)
                for (uint32_t sx = x * q; sx < std::min<uint32_t>((x + 1) * q, p.width); ++sx) {
                    const uint32_t px = p.at(sx, sy);
                    r += (px >> 16) & 255, g += (px >> 8) & 255, b += px & 255, ++n;
                }
            if (n == 0) n = 1;
            out.at(x, y) = 0xFF000000u | uint32_t(r / n) << 16 | uint32_t(g / n) << 8 | uint32_t(b / n);
        }
    return out;
}

std::optional<Kind> kind_of(const std::filesystem::path& path) {
    std::string ext = path.extension().string();
    if (ext.size() < 2) return std::nullopt;
    ext = ext.substr(1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    static const char* const stb[] = {"png", "apng", "jpg", "jpeg", "jfif", "gif", "bmp", "tga", "hdr"};
    for (const char* e : stb)
        if (ext == e) return Kind::Stb;
    if (ext == "webp") return Kind::WebP;
    if (ext == "ff") return Kind::Farbfeld;
    if (ext == "pbm" || ext == "pgm" || ext == "ppm" || ext == "pnm" || ext == "pam") return Kind::AsciiPnm;
    return std::nullopt;
}

namespace {

struct Rgba {
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> bytes;
};

bool fits(uint64_t w, uint64_t h) { return emu_guide::pictures::fits_limits(w, h); }

std::optional<Rgba> decode_stb(std::span<const uint8_t> bytes) {
    int w = 0, h = 0, channels = 0;
    const int len = static_cast<int>(std::min<size_t>(bytes.size(), INT32_MAX));
    if (!stbi_info_from_memory(bytes.data(), len, &w, &h, &channels)) return std::nullopt;
    if (w <= 0 || h <= 0 || !fits(uint64_t(w), uint64_t(h))) return std::nullopt;
    unsigned char* px = stbi_load_from_memory(bytes.data(), len, &w, &h, &channels, 4);
    if (!px) return std::nullopt;
    Rgba out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(px, px + size_t(w) * size_t(h) * 4)};
    stbi_image_free(px);
    return out;
}

std::optional<Rgba> decode_webp(std::span<const uint8_t> bytes) {
    int w = 0, h = 0;
    if (!WebPGetInfo(bytes.data(), bytes.size(), &w, &h) || !fits(uint64_t(w), uint64_t(h))) return std::nullopt;
    uint8_t* px = WebPDecodeRGBA(bytes.data(), bytes.size(), &w, &h);
    if (!px) return std::nullopt;
    Rgba out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(px, px + size_t(w) * size_t(h) * 4)};
    WebPFree(px);
    return out;
}

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Farbfeld: "farbfeld", width and height big-endian, then 16-bit big-endian RGBA.
std::optional<Rgba> decode_farbfeld(std::span<const uint8_t> bytes) {
    if (bytes.size() < 16 || std::memcmp(bytes.data(), "farbfeld", 8) != 0) return std::nullopt;
    const uint32_t w = be32(&bytes[8]), h = be32(&bytes[12]);
    if (!fits(w, h) || bytes.size() - 16 < uint64_t(w) * h * 8) return std::nullopt;
    Rgba out{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (size_t i = 0; i < out.bytes.size(); ++i) out.bytes[i] = bytes[16 + i * 2];  // high byte of each channel
    return out;
}

// The ASCII and binary PNM family: P1 to P6 and P7 (PAM). Binary PGM and PPM go to stb.
std::optional<Rgba> decode_pnm(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 'P') return std::nullopt;
    const char kind = char(bytes[1]);
    if (kind == '5' || kind == '6') return decode_stb(bytes);
    size_t at = 2;
    auto skip = [&] {
        for (;;) {
            while (at < bytes.size() && std::isspace(bytes[at])) ++at;
            if (at < bytes.size() && bytes[at] == '#') {
                while (at < bytes.size() && bytes[at] != '\n') ++at;
                continue;
            }
            return;
        }
    };
    auto number = [&]() -> std::optional<uint64_t> {
        skip();
        if (at >= bytes.size() || !std::isdigit(bytes[at])) return std::nullopt;
        uint64_t v = 0;
        while (at < bytes.size() && std::isdigit(bytes[at])) {
            v = v * 10 + uint64_t(bytes[at++] - '0');
            if (v > (1ull << 32)) return std::nullopt;
        }
        return v;
    };
    auto word = [&] {
        skip();
        std::string w;
        while (at < bytes.size() && !std::isspace(bytes[at])) w += char(bytes[at++]);
        return w;
    };
    uint64_t w = 0, h = 0, maxval = 1, depth = 0;
    if (kind == '7') {
        std::string tuple;
        for (;;) {
            std::string k = word();
            if (k.empty()) return std::nullopt;
            if (k == "ENDHDR") break;
            if (k == "TUPLTYPE") {
                tuple = word();
                continue;
            }
            auto v = number();
            if (!v) return std::nullopt;
            if (k == "WIDTH") w = *v;
            else if (k == "HEIGHT") h = *v;
            else if (k == "DEPTH") depth = *v;
            else if (k == "MAXVAL") maxval = *v;
        }
        if (at < bytes.size() && bytes[at] == '\n') ++at;
        if (depth < 1 || depth > 4 || maxval < 1 || maxval > 65535 || !fits(w, h)) return std::nullopt;
        const uint64_t sample = maxval > 255 ? 2 : 1;
        if (bytes.size() - at < w * h * depth * sample) return std::nullopt;
        Rgba out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w * h * 4))};
        for (uint64_t i = 0; i < w * h; ++i) {
            uint8_t c[4] = {0, 0, 0, 255};
            for (uint64_t d = 0; d < depth; ++d) {
                const uint8_t* p = &bytes[at + (i * depth + d) * sample];
                uint32_t v = sample == 2 ? uint32_t(p[0]) << 8 | p[1] : p[0];
                c[d] = uint8_t(v * 255 / maxval);
            }
            if (depth <= 2) {  // grey, grey with alpha
                uint8_t a = depth == 2 ? c[1] : 255;
                c[1] = c[2] = c[0];
                c[3] = a;
            }
            std::memcpy(&out.bytes[i * 4], c, 4);
        }
        return out;
    }
    if (kind != '1' && kind != '2' && kind != '3' && kind != '4') return std::nullopt;
    auto ww = number(), hh = number();
    if (!ww || !hh) return std::nullopt;
    w = *ww, h = *hh;
    if (!fits(w, h)) return std::nullopt;
    if (kind == '2' || kind == '3') {
        auto m = number();
        if (!m || *m < 1 || *m > 65535) return std::nullopt;
        maxval = *m;
    }
    Rgba out{uint32_t(w), uint32_t(h), std::vector<uint8_t>(size_t(w * h * 4), 255)};
    if (kind == '4') {  // binary bitmap: rows of bits, 1 is black
        ++at;
        const uint64_t row = (w + 7) / 8;
        if (bytes.size() < at || bytes.size() - at < row * h) return std::nullopt;
        for (uint64_t y = 0; y < h; ++y)
            for (uint64_t x = 0; x < w; ++x) {
                bool black = (bytes[at + y * row + x / 8] >> (7 - x % 8)) & 1;
                uint8_t v = black ? 0 : 255;
                std::memset(&out.bytes[(y * w + x) * 4], v, 3);
            }
        return out;
    }
    for (uint64_t i = 0; i < w * h; ++i) {
        uint8_t c[3];
        if (kind == '1') {
            skip();
            if (at >= bytes.size() || (bytes[at] != '0' && bytes[at] != '1')) return std::nullopt;
            c[0] = c[1] = c[2] = bytes[at++] == '1' ? 0 : 255;
        } else {
            const int n = kind == '3' ? 3 : 1;
            for (int k = 0; k < n; ++k) {
                auto v = number();
                if (!v || *v > maxval) return std::nullopt;
                c[k] = uint8_t(*v * 255 / maxval);
            }
            if (n == 1) c[1] = c[2] = c[0];
        }
        std::memcpy(&out.bytes[i * 4], c, 3);
    }
    return out;
}

Frame to_frame(const Rgba& p) {
    Rgba src = p;
    const uint32_t longest = std::max(p.width, p.height);
    if (longest >= 1601) {
        Rgba out;
        out.width = std::max<uint32_t>(1, uint32_t(uint64_t(p.width) * 1600 / longest));
        out.height = std::max<uint32_t>(1, uint32_t(uint64_t(p.height) * 1600 / longest));
        out.bytes.resize(size_t(out.width) * out.height * 4);
        stbir_resize_uint8_generic(p.bytes.data(), int(p.width), int(p.height), 0, out.bytes.data(), int(out.width),
                                   int(out.height), 0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                   STBIR_COLORSPACE_LINEAR, nullptr);
        src = std::move(out);
    }
    Frame f(uint16_t(src.width), uint16_t(src.height));
    for (size_t i = 0; i < f.pixels.size(); ++i) {
        const uint8_t* c = &src.bytes[i * 4];
        f.pixels[i] = 0xFF000000u | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    }
    return f;
}

}  // namespace

std::optional<Frame> decode_picture(Kind kind, std::span<const uint8_t> bytes) {
    std::optional<Rgba> p;
    switch (kind) {
        case Kind::Stb: p = decode_stb(bytes); break;
        case Kind::WebP: p = decode_webp(bytes); break;
        case Kind::Farbfeld: p = decode_farbfeld(bytes); break;
        case Kind::AsciiPnm: p = decode_pnm(bytes); break;
    }
    if (!p || p->width == 0 || p->height == 0) return std::nullopt;
    return to_frame(*p);
}

std::optional<Frame> read_picture(const std::filesystem::path& path) {
    auto kind = kind_of(path);
    if (!kind) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decode_picture(*kind, bytes);
}

}  // namespace shots

size_t GuidePanel::add_shot(const std::vector<emu_core::video::Frame>& screens, uint32_t columns, Cx& cx) {
    if (screens.empty() || shots.size() >= SHOT_LIMIT) return shots.size();
    const auto composed = capture::compose(screens, columns);
    if (composed.width == 0 || composed.height == 0) return shots.size();
    std::vector<uint8_t> bytes(composed.pixels.size() * 4);
    std::memcpy(bytes.data(), composed.pixels.data(), bytes.size());
    auto image = video::bgra_image(composed.width, composed.height, std::move(bytes));
    if (!image) return shots.size();
    shots.push_back(Shot{shots::for_sending(composed), std::move(*image), cx.app().now()});
    cx.notify();
    // The strip's highlight of a new shot ends 900 ms later, with or without other drawing.
    cx.spawn_after(std::chrono::duration_cast<uifw::Duration>(std::chrono::milliseconds(900)),
                   [](GuidePanel&, Cx& cx) { cx.notify(); })
        .detach();
    return shots.size();
}

void GuidePanel::add_picture(Cx& cx) {
    auto weak = cx.weak_entity();
    uifw::spawn(cx.app(), [weak](uifw::AsyncApp& acx) -> uifw::Async<void> {
        uifw::PathPromptOptions o;
        o.files = true;
        o.directories = false;
        o.multiple = false;
        o.button_label = "Add";
        auto answer = co_await acx.prompt_for_paths(o);
        if (answer.kind == uifw::PromptAnswer::Kind::Error) {
            std::string text = kivrel::view::dialog_failed(answer.error);
            acx.update(weak, [&](GuidePanel&, Cx& cx) { cx.emit(GuideEvent::notice(text)); });
            co_return;
        }
        if (answer.kind != uifw::PromptAnswer::Kind::Paths || answer.paths.empty()) co_return;
        std::filesystem::path path = answer.paths.front();
        auto frame = co_await acx.background<std::optional<emu_core::video::Frame>>(
            [path] { return shots::read_picture(path); });
        if (!frame) co_return;
        acx.update(weak, [&](GuidePanel& p, Cx& cx) { p.add_shot({std::move(*frame)}, 1, cx); });
    }).detach();
}

void GuidePanel::remove_shot(size_t index, Cx& cx) {
    if (index >= shots.size()) return;
    to_release.push_back(shots[index].image);
    shots.erase(shots.begin() + static_cast<std::ptrdiff_t>(index));
    cx.notify();
}

void GuidePanel::enlarge(Enlarged picture, Cx& cx) {
    enlarged = std::move(picture);
    cx.notify();
}

void GuidePanel::fetch_picture(const std::string& target, Cx& cx) {
    if (pictures.contains(target)) return;
    if (!wiki || !emu_guide::pictures::title(target)) {
        pictures[target] = pictures::Failed{};
        return;
    }
    pictures[target] = pictures::Loading{};
    auto [tx, rx] = uifw::ui_channel<std::optional<pictures::Decoded>>(cx.app());
    auto sender = std::make_shared<uifw::UiSender<std::optional<pictures::Decoded>>>(std::move(tx));
    bool started = picture_runner->start([store = pictures_dir, w = *wiki, target, sender]() mutable {
        sender->send(pictures::work(store, w, target));
        sender.reset();
    });
    if (!started) {
        pictures[target] = pictures::Failed{};
        return;
    }
    auto weak = cx.weak_entity();
    const uint64_t gen = generation;
    auto receiver = std::make_shared<uifw::UiReceiver<std::optional<pictures::Decoded>>>(std::move(rx));
    uifw::spawn(cx.app(), [weak, receiver, target, gen](uifw::AsyncApp& acx) -> uifw::Async<void> {
        auto got = co_await receiver->recv(acx);
        std::optional<pictures::Decoded> decoded;
        if (got) decoded = std::move(*got);
        acx.update(weak, [&](GuidePanel& p, Cx& cx) { p.picture_arrived(target, gen, std::move(decoded), cx); });
    }).detach();
}

void GuidePanel::picture_arrived(const std::string& target, uint64_t gen, std::optional<pictures::Decoded> decoded,
                                 Cx& cx) {
    if (gen != generation) {
        if (decoded) to_release.push_back(decoded->image);
        return;
    }
    if (decoded)
        pictures[target] = pictures::Ready{std::move(*decoded), cx.app().now()};
    else
        pictures[target] = pictures::Failed{};
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (r.kind != Row::Kind::Block || r.turn >= documents.size() || r.block >= documents[r.turn].blocks.size())
            continue;
        auto names = pictures::targets(documents[r.turn].blocks[r.block]);
        if (std::find(names.begin(), names.end(), target) != names.end()) list.splice(i, i + 1, 1);
    }
    if (follow_end) list.scroll_to({list.item_count(), 0});
    cx.notify();
}

}  // namespace kivrel::guide
