#include "internal.hpp"
namespace uifw::detail {
std::unique_ptr<Platform> make_sdl_platform(App& app) { return make_headless_platform(); }
}
