// The state slot choice from the window: the slot moves at once; with a game running, the slot's
// file is read in the background (game::slots) and the notice then tells when it was saved,
// with its picture.

#include <fmt/format.h>

#include "game/slots.hpp"
#include "video/video.hpp"
#include "view/emulator_view.hpp"

namespace kivrel::view {

void EmulatorView::change_state_slot(bool forward, Cx& cx) {
    namespace slots = kivrel::game::slots;
    uint8_t slot = slots::next_slot(settings.slot, forward);
    settings.slot = slot;
    const uint64_t chosen = show_for(fmt::format("State slot {}", slot), false, cx);
    save_settings(cx, chosen);
    Session* s = game.session();
    if (!s) return;
    std::filesystem::path path = s->states.to_read(slot);
    using Preview = std::optional<slots::SlotPreview>;
    slot_task = cx.spawn_background<Preview>(
        [path] { return slots::read_preview(path); },
        [slot, chosen](EmulatorView& v, Preview preview, Cx& cx) {
            v.slot_task.detach();
            // Says more of the slot's notice, in its place while that still shows or waits.
            const uint64_t told = v.post_notice({slots::slot_text(slot, preview, std::chrono::system_clock::now()),
                                                 NoticeKind::Answer, NoticeKeep::Timed, false, NoticeSource::Window,
                                                 chosen},
                                                cx);
            if (!preview || !preview->thumbnail || !v.notices.holds(told)) return;
            const auto& t = *preview->thumbnail;
            auto frame = slots::thumbnail_frame(t.rgb, t.width, t.height);
            if (!frame) return;
            if (v.slot_picture) v.retired_images.push_back(std::move(*v.slot_picture));
            v.slot_picture = kivrel::video::render_image(*frame, 2);
            v.slot_picture_notice = told;
            cx.notify();
        });
}

}  // namespace kivrel::view
