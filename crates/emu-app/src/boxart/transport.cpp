/*
 * Builds the download function the box-art code uses and the default set of service endpoints.
 * Each call of the transport runs one emu_os fetch with the given address, time limit and size
 * cap, then maps the fetch's error kinds onto DownloadFailure kinds. default_endpoints pairs fixed
 * addresses with a transport built with loopback false.
 */
#include <emu_os/fetch.hpp>

#include "boxart/boxart.hpp"

namespace kivrel::boxart {

Transport curl_transport(bool loopback) {
    return [loopback](const std::string& address, uint32_t seconds,
                      uint64_t cap) -> emu_core::Result<Bytes, DownloadFailure> {
        emu_os::fetch::Download d;
        d.url = address;
        d.max_filesize = cap;
        d.max_time = seconds;
        // The flag picks the fetch's Allow mode: Loopback when true, HttpsOnly otherwise.
        d.allow = loopback ? emu_os::fetch::Allow::Loopback : emu_os::fetch::Allow::HttpsOnly;
        d.large = false;
        auto got = d.bytes();
        if (got) return std::move(got).value();
        const auto& e = got.error();
        using K = emu_os::fetch::Error::Kind;
        // A status failure keeps the fetch's text alongside its message. A spawn failure carries
        // only the message. Every other kind becomes Offline when the fetch marks the host
        // unreachable, and Other otherwise.
        switch (e.kind) {
            case K::Status: return emu_core::err(DownloadFailure{DownloadFailure::Kind::Status, e.text, e.message()});
            case K::Spawn: return emu_core::err(DownloadFailure{DownloadFailure::Kind::Spawn, {}, e.message()});
            default:
                return emu_core::err(DownloadFailure{
                    e.unreachable ? DownloadFailure::Kind::Offline : DownloadFailure::Kind::Other, {}, e.message()});
        }
    };
}

Endpoints default_endpoints() {
    Endpoints e;
    e.database = "https://raw.githubusercontent.com/libretro/libretro-database/master/metadat/no-intro";
    e.thumbnails = "https://thumbnails.libretro.com";
    e.mirror = "https://raw.githubusercontent.com/libretro-thumbnails";
    e.transport = curl_transport(false);
    return e;
}

}  // namespace kivrel::boxart
