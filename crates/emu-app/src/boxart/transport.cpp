#include "boxart/boxart.hpp"

namespace kivrel::boxart {

Endpoints default_endpoints() {
    Endpoints e;
    e.database = "https://raw.githubusercontent.com/libretro/libretro-database/master/metadat/no-intro";
    e.thumbnails = "https://thumbnails.libretro.com";
    e.mirror = "https://raw.githubusercontent.com/libretro-thumbnails";
    e.transport = [](const std::string&, uint32_t, uint64_t) -> emu_core::Result<Bytes, DownloadFailure> {
        return emu_core::err(DownloadFailure{DownloadFailure::Kind::Spawn, {}, "curl isn't installed"});
    };
    return e;
}

}  // namespace kivrel::boxart
