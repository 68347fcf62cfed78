// The link to the 3DS helper, both ways: a stream of messages as the helper reads the app's (a
// frame's input, the resolution factor, the texture filter) and as the app reads the helper's
// (the hello, frames with their pixels in the message or in the shared block, states and
// sentences). The first byte is the shared block's size in KiB (none for 0).
#include <sys/mman.h>
#include <unistd.h>

#include "emu_3ds/host.hpp"
#include "emu_3ds/link.hpp"
#include "emu_3ds/three_ds.hpp"
#include "emu_core/utf8.hpp"
#include "fuzz.hpp"

namespace lk = emu_3ds::link;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static const int fd = memfd_create("kivrel-fuzz-link", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0) std::abort();
    if (size > 1 && ::pwrite(fd, data + 1, size - 1, 0) != ssize_t(size - 1)) std::abort();
    ::lseek(fd, 0, SEEK_SET);

    std::optional<std::vector<uint8_t>> block;
    if (data[0] != 0) block.emplace(size_t(data[0]) << 10, uint8_t(0x5A));
    std::optional<std::span<const uint8_t>> block_view;
    if (block) block_view = std::span<const uint8_t>(*block);

    lk::Reader reader(fd, 64, 1 << 20);
    std::array<emu_core::video::Frame, 2> screens;
    emu_core::core::Samples audio;
    uint8_t kind = 0;
    std::vector<uint8_t> payload;
    for (int i = 0; i < 64; ++i) {
        auto got = reader.next(kind, payload);
        if (!got || *got == lk::Reader::Got::End) break;
        // As the helper reads it.
        switch (kind) {
            case lk::ask::FRAME: (void)emu_3ds::host::input_of(payload); break;
            case lk::ask::SCALE:
                if (uint32_t s = emu_3ds::host::scale_of(payload); s < 1 || s > 4) std::abort();
                break;
            case lk::ask::FILTER: (void)emu_3ds::host::filter_of(payload); break;
            default: break;
        }
        // As the app reads it.
        std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
        switch (kind) {
            case lk::says::HELLO: (void)emu_3ds::speaks_our_link(payload); break;
            case lk::says::FRAME:
                audio.clear();
                (void)emu_3ds::read_frame(payload, block_view, screens, audio);
                break;
            case lk::says::REFUSAL:
            case lk::says::ENDED:
                if (!emu_core::utf8::valid(emu_core::utf8::lossy(text))) std::abort();
                break;
            default: break;
        }
    }
    return 0;
}
