// guide connect: the browser sign-in; prints the address to open and each step.

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "commands.hpp"
#include "emu_guide/login.hpp"
#include "signals.hpp"

// Only `--base URL` is accepted. Anything else, including a `--base` with no value after it, exits
// with 1.
int guide_connect(int argc, char** argv) {
    emu_guide::api::Endpoints endpoints;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--base" && i + 1 < argc) {
            endpoints.base = argv[++i];
        } else {
            std::fprintf(stderr, "guide connect: unknown argument %s\n", a.c_str());
            return 1;
        }
    }
    auto store = emu_guide::key::KeyStore::for_app();
    // The flag is shared between the interrupt handler and `sign_in`, so an interrupt can end the
    // sign-in.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    guide_tool::on_interrupt([cancel] { cancel->store(true); });
    int code = 1;
    // A Progress event with an address prints the page to open; one without an address means the
    // browser returned. A final event with no error prints the key file and is the only path to
    // exit code 0.
    emu_guide::login::sign_in(store, endpoints, cancel, [&](emu_guide::login::Event e) {
        if (e.kind == emu_guide::login::Event::Kind::Progress) {
            if (e.address)
                std::printf("open %s\n", e.address->c_str());
            else
                std::printf("returned: fetching the key\n");
        } else if (e.error) {
            std::printf("failed %s\n", e.error->message().c_str());
        } else {
            std::printf("saved %s\n", store.file().c_str());
            code = 0;
        }
        std::fflush(stdout);
    });
    return code;
}
