// Pictures of a Guide question: the game's screens and files as pending shots, their scaling
// for the model, removal, the enlarged view, and the wiki pictures that arrive for answers.

#include "guide/shots.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>

#include <stb/stb_image_resize.h>

#include "capture/capture.hpp"
#include "emu_guide/pictures.hpp"
#include "guide/mod.hpp"
#include "picture_file/picture_file.hpp"
#include "uifw/async.hpp"
#include "video/video.hpp"
#include "view/dialogs.hpp"

namespace kivrel::guide {

namespace shots {

using emu_core::video::Frame;

Frame for_sending(const Frame& p) {
    // Returns the longest side, or 1 for an empty frame, so the divisions below never divide by
    // zero.
    const uint32_t m = std::max<uint32_t>(1, std::max(p.width, p.height));
    // Small frames are enlarged by a whole factor of at most 3 with nearest-neighbour copying: a
    // 256 × 224 frame gets f = 800 / 256 = 3 and becomes 768 × 672, while a 500 px side gets f = 1
    // and is returned unchanged.
    if (m <= 800) {
        const uint32_t f = std::min<uint32_t>(800 / m, 3);
        if (f <= 1) return p;
        Frame out(static_cast<uint16_t>(p.width * f), static_cast<uint16_t>(p.height * f));
        for (uint32_t y = 0; y < out.height; ++y)
            for (uint32_t x = 0; x < out.width; ++x) out.at(x, y) = p.at(x / f, y / f);
        return out;
    }
    // Frames whose longest side is 801 to 1600 are sent as they are.
    if (m <= 1600) return p;
    // q is the longest side over 1600, rounded up, and each output pixel averages a q × q block:
    // 3200 × 1800 gives q = 2 and 1600 × 900, and 1601 also gives q = 2.
    const uint32_t q = (m + 1599) / 1600;
    const uint32_t w = std::max<uint32_t>(1, p.width / q), h = std::max<uint32_t>(1, p.height / q);
    Frame out(static_cast<uint16_t>(w), static_cast<uint16_t>(h));
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            uint64_t r = 0, g = 0, b = 0, n = 0;
            // Blocks at the right and bottom edge are cut at the frame's size, so they average
            // fewer pixels.
            for (uint32_t sy = y * q; sy < std::min<uint32_t>((y + 1) * q, p.height); ++sy)
                for (uint32_t sx = x * q; sx < std::min<uint32_t>((x + 1) * q, p.width); ++sx) {
                    const uint32_t px = p.at(sx, sy);
                    r += (px >> 16) & 255, g += (px >> 8) & 255, b += px & 255, ++n;
                }
            if (n == 0) n = 1;
            // Alpha is always set opaque; only the three colour channels are averaged.
            out.at(x, y) = 0xFF000000u | uint32_t(r / n) << 16 | uint32_t(g / n) << 8 | uint32_t(b / n);
        }
    return out;
}

namespace {

// Decoded files with a longest side of 1601 or more are first scaled to exactly 1600 on that side,
// keeping the aspect: 3200 × 1000 becomes 1600 × 500.
Frame to_frame(picture_file::Pixels p) {
    const picture_file::Pixels* src = &p;
    picture_file::Pixels out;
    const uint32_t longest = std::max(p.width, p.height);
    if (longest >= 1601) {
        out.width = std::max<uint32_t>(1, uint32_t(uint64_t(p.width) * 1600 / longest));
        out.height = std::max<uint32_t>(1, uint32_t(uint64_t(p.height) * 1600 / longest));
        out.rgba.resize(size_t(out.width) * out.height * 4);
        // Four channels with alpha at index 3, triangle filter, clamped edges, linear colour
        // space; the strides of 0 mean tightly packed rows.
        stbir_resize_uint8_generic(p.rgba.data(), int(p.width), int(p.height), 0, out.rgba.data(), int(out.width),
                                   int(out.height), 0, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE,
                                   STBIR_COLORSPACE_LINEAR, nullptr);
        // src now points at the scaled copy instead of the original, which stays as it is.
        src = &out;
    }
    Frame f(uint16_t(src->width), uint16_t(src->height));
    for (size_t i = 0; i < f.pixels.size(); ++i) {
        const uint8_t* c = &src->rgba[i * 4];
        // RGBA bytes are packed as 0xAARRGGBB with the file's alpha dropped and replaced by
        // opaque.
        f.pixels[i] = 0xFF000000u | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    }
    return f;
}

}  // namespace

std::optional<Frame> read_picture(const std::filesystem::path& path) {
    auto pixels = picture_file::read(path);
    if (!pixels) return std::nullopt;
    return to_frame(std::move(pixels).value());
}

}  // namespace shots

// Returns the shot count whether or not a shot was added, so callers cannot tell a refusal from
// the returned number alone.
size_t GuidePanel::add_shot(const std::vector<emu_core::video::Frame>& screens, uint32_t columns, Cx& cx) {
    // Nothing is added for no screens, or once SHOT_LIMIT shots are held.
    if (screens.empty() || shots.size() >= SHOT_LIMIT) return shots.size();
    const auto composed = capture::compose(screens, columns);
    if (composed.width == 0 || composed.height == 0) return shots.size();
    std::vector<uint8_t> bytes(composed.pixels.size() * 4);
    // The 32-bit pixels are copied as bytes in memory order, four per pixel, for the strip's
    // image.
    std::memcpy(bytes.data(), composed.pixels.data(), bytes.size());
    auto image = video::bgra_image(composed.width, composed.height, std::move(bytes));
    if (!image) return shots.size();
    // A shot keeps the model's scaled frame, the strip image and the time it was added, which the
    // strip's highlight is measured from.
    shots.push_back(Shot{shots::for_sending(composed), std::move(*image), cx.app().now()});
    cx.notify();
    // The strip's highlight of a new shot ends 900 ms later, with or without other drawing.
    cx.spawn_after(std::chrono::duration_cast<uifw::Duration>(std::chrono::milliseconds(900)),
                   [](GuidePanel&, Cx& cx) { cx.notify(); })
        .detach();
    return shots.size();
}

void GuidePanel::add_picture(Cx& cx) {
    // The panel is held weakly, so the prompt and the read do not keep a closed panel alive.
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
        // A cancelled prompt, or one with no paths, adds nothing and shows no notice.
        if (answer.kind != uifw::PromptAnswer::Kind::Paths || answer.paths.empty()) co_return;
        // The reading is made a named awaiter first: GCC 12 destroys a lambda's captures twice when
        // the lambda is a temporary of the co_await expression.
        using Read = std::optional<emu_core::video::Frame>;
        std::function<Read()> work = [path = answer.paths.front()] { return shots::read_picture(path); };
        auto reading = acx.background<Read>(std::move(work));
        auto frame = co_await reading;
        // A file that cannot be read, has no known extension, does not decode or is too large adds
        // nothing, silently.
        if (!frame) co_return;
        // The file becomes one shot with a single column.
        acx.update(weak, [&](GuidePanel& p, Cx& cx) { p.add_shot({std::move(*frame)}, 1, cx); });
    }).detach();
}

void GuidePanel::remove_shot(size_t index, Cx& cx) {
    if (index >= shots.size()) return;
    // The image is moved to to_release instead of being dropped with the shot.
    to_release.push_back(shots[index].image);
    shots.erase(shots.begin() + static_cast<std::ptrdiff_t>(index));
    cx.notify();
}

void GuidePanel::enlarge(Enlarged picture, Cx& cx) {
    enlarged = std::move(picture);
    cx.notify();
}

void GuidePanel::fetch_picture(const std::string& target, Cx& cx) {
    // Each target is fetched once: any entry, whether loading, ready or failed, stops another
    // fetch.
    if (pictures.contains(target)) return;
    if (!wiki || !emu_guide::pictures::title(target)) {
        pictures[target] = pictures::Failed{};
        return;
    }
    // Loading is stored before the work starts, so a second call while it runs returns early.
    pictures[target] = pictures::Loading{};
    auto [tx, rx] = uifw::ui_channel<std::optional<pictures::Decoded>>(cx.app());
    auto sender = std::make_shared<uifw::UiSender<std::optional<pictures::Decoded>>>(std::move(tx));
    bool started = picture_runner->start([store = pictures_dir, w = *wiki, target, sender]() mutable {
        sender->send(pictures::work(store, w, target));
        // The worker gives up its sender once it has sent its one result.
        sender.reset();
    });
    // If the runner does not take the work, the target is marked failed and no receiver is waited
    // on.
    if (!started) {
        pictures[target] = pictures::Failed{};
        return;
    }
    auto weak = cx.weak_entity();
    // The generation at request time goes with the result, so picture_arrived can tell results
    // from an earlier generation.
    const uint64_t gen = generation;
    auto receiver = std::make_shared<uifw::UiReceiver<std::optional<pictures::Decoded>>>(std::move(rx));
    uifw::spawn(cx.app(), [weak, receiver, target, gen](uifw::AsyncApp& acx) -> uifw::Async<void> {
        // A closed channel with no value arrives as an empty decode and becomes a failure.
        auto got = co_await receiver->recv(acx);
        std::optional<pictures::Decoded> decoded;
        if (got) decoded = std::move(*got);
        acx.update(weak, [&](GuidePanel& p, Cx& cx) { p.picture_arrived(target, gen, std::move(decoded), cx); });
    }).detach();
}

void GuidePanel::picture_arrived(const std::string& target, uint64_t gen, std::optional<pictures::Decoded> decoded,
                                 Cx& cx) {
    // A stale result is not stored; its image goes to to_release.
    if (gen != generation) {
        if (decoded) to_release.push_back(decoded->image);
        return;
    }
    if (decoded)
        pictures[target] = pictures::Ready{std::move(*decoded), cx.app().now()};
    else
        pictures[target] = pictures::Failed{};
    // Every block row whose block names this target is spliced in place so it is measured and
    // drawn again; rows pointing past the documents are skipped.
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& r = rows[i];
        if (r.kind != Row::Kind::Block || r.turn >= documents.size() || r.block >= documents[r.turn].blocks.size())
            continue;
        auto names = pictures::targets(documents[r.turn].blocks[r.block]);
        if (std::find(names.begin(), names.end(), target) != names.end()) list.splice(i, i + 1, 1);
    }
    // When following the end, the list is scrolled to its end again, since re-measured rows may
    // have changed its height.
    if (follow_end) list.scroll_to({list.item_count(), 0});
    cx.notify();
}

}  // namespace kivrel::guide
