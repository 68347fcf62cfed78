// A small libretro core for the helper's tests: draws both 3DS screens stacked with a marker that
// follows the buttons and the circle pad and a touch mark, plays a tone, keeps a save file and a state.
// Its game is a text file: "refuse <message>", "api <n>", "blank <n>", "hang <frame>", "print".

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "emu_3ds/libretro.hpp"

namespace lr = emu_3ds::libretro;

namespace {

lr::environment_t env;
lr::video_refresh_t video;
lr::audio_sample_t sample;
lr::audio_sample_batch_t batch;
lr::input_poll_t poll;
lr::input_state_t state;

struct Game {
    std::string refuse;
    int blank = 0;
    int hang = -1;
    bool print = false;
} game;

uint32_t scale = 1;
int mx = 100, my = 100;
uint32_t frame = 0;
std::string save_dir;
std::vector<uint32_t> pixels;

std::string game_text(const char* path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The helper's GAME argument, read before the game is loaded.
std::string argument_game() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string a; std::getline(in, a, '\0');) args.push_back(a);
    return args.size() > 4 ? args[4] : std::string();
}

void read_scale() {
    lr::Variable v{"citra_resolution_factor", nullptr};
    if (env(lr::ENV_GET_VARIABLE, &v) && v.value) scale = std::max(1, std::min(4, std::atoi(v.value)));
}

void write_save() {
    if (save_dir.empty()) return;
    std::ofstream(save_dir + "/fake-save.bin") << "frame " << frame << "\n";
}

void fill(uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint32_t colour) {
    uint32_t W = 400 * scale, H = 480 * scale;
    for (uint32_t y = y0; y < y0 + h && y < H; ++y)
        for (uint32_t x = x0; x < x0 + w && x < W; ++x) pixels[size_t(y) * W + x] = colour;
}

}  // namespace

extern "C" {

void retro_set_environment(lr::environment_t e) { env = e; }
void retro_set_video_refresh(lr::video_refresh_t v) { video = v; }
void retro_set_audio_sample(lr::audio_sample_t s) { sample = s; }
void retro_set_audio_sample_batch(lr::audio_sample_batch_t b) { batch = b; }
void retro_set_input_poll(lr::input_poll_t p) { poll = p; }
void retro_set_input_state(lr::input_state_t s) { state = s; }

unsigned retro_api_version() {
    std::string text = game_text(argument_game().c_str());
    auto at = text.find("api ");
    return at == std::string::npos ? lr::API_VERSION : unsigned(std::atoi(text.c_str() + at + 4));
}

void retro_init() {}
void retro_deinit() {}

void retro_get_system_info(lr::SystemInfo* info) {
    *info = lr::SystemInfo{"fake 3DS", "1", "3ds|cci|cxi", true, false};
}

void retro_get_system_av_info(lr::SystemAvInfo* info) {
    *info = lr::SystemAvInfo{{400, 480, 1600, 1920, 400.0f / 480.0f}, {59.83, 32728.0}};
}

bool retro_load_game(const lr::GameInfo* info) {
    if (!info || !info->path) return false;
    std::istringstream lines(game_text(info->path));
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("refuse ", 0) == 0) game.refuse = line.substr(7);
        else if (line.rfind("blank ", 0) == 0) game.blank = std::atoi(line.c_str() + 6);
        else if (line.rfind("hang ", 0) == 0) game.hang = std::atoi(line.c_str() + 5);
        else if (line == "print") game.print = true;
    }
    if (!game.refuse.empty()) {
        lr::Message m{game.refuse.c_str(), 60};
        env(lr::ENV_SET_MESSAGE, &m);
        return false;
    }
    int format = lr::PIXEL_FORMAT_XRGB8888;
    if (!env(lr::ENV_SET_PIXEL_FORMAT, &format)) return false;
    const char* dir = nullptr;
    if (env(lr::ENV_GET_SAVE_DIRECTORY, &dir) && dir) save_dir = dir;
    if (game.print) {
        std::printf("fake core: this line goes to standard output\n");
        std::fflush(stdout);
    }
    read_scale();
    return true;
}

void retro_unload_game() { write_save(); }

void retro_run() {
    bool updated = false;
    if (env(lr::ENV_GET_VARIABLE_UPDATE, &updated) && updated) read_scale();
    poll();
    if (int(frame) == game.hang) std::this_thread::sleep_for(std::chrono::seconds(4));
    uint16_t buttons = uint16_t(state(0, lr::DEVICE_JOYPAD, 0, lr::DEVICE_ID_JOYPAD_MASK));
    if (buttons & 0xF0) {  // the D-pad, else the circle pad
        if (buttons & (1 << 7)) mx += 2;
        if (buttons & (1 << 6)) mx -= 2;
        if (buttons & (1 << 4)) my -= 2;
        if (buttons & (1 << 5)) my += 2;
    } else {
        mx += state(0, lr::DEVICE_ANALOG, 0, 0) / 8192;
        my += state(0, lr::DEVICE_ANALOG, 0, 1) / 8192;
    }
    mx = std::max(0, std::min(392, mx));
    my = std::max(0, std::min(232, my));
    if (buttons & (1 << 3)) write_save();
    ++frame;

    int16_t tone[2 * 546];
    for (int i = 0; i < 546; ++i) tone[2 * i] = tone[2 * i + 1] = int16_t((i / 20) % 2 ? 3000 : -3000);
    sample(tone[0], tone[1]);
    batch(tone + 2, 545);

    if (int(frame) <= game.blank) {
        video(nullptr, 400 * scale, 480 * scale, 0);
        return;
    }
    uint32_t W = 400 * scale, H = 480 * scale;
    pixels.assign(size_t(W) * H, 0);
    fill(0, 0, W, 240 * scale, 0x00203040);
    fill(40 * scale, 240 * scale, 320 * scale, 240 * scale, 0x00102010);
    fill(uint32_t(mx) * scale, uint32_t(my) * scale, 8 * scale, 8 * scale, 0x00FFFFFF);
    if (state(0, lr::DEVICE_POINTER, 0, lr::DEVICE_ID_POINTER_PRESSED)) {
        int px = state(0, lr::DEVICE_POINTER, 0, lr::DEVICE_ID_POINTER_X);
        int py = state(0, lr::DEVICE_POINTER, 0, lr::DEVICE_ID_POINTER_Y);
        uint32_t x = uint32_t((px + 32767) * int64_t(W) / 65534), y = uint32_t((py + 32767) * int64_t(H) / 65534);
        fill(x, y, 4 * scale, 4 * scale, 0x00FF0000);
    }
    video(pixels.data(), W, H, size_t(W) * 4);
}

void retro_reset() {
    mx = my = 100;
    frame = 0;
}

size_t retro_serialize_size() { return 16; }

bool retro_serialize(void* data, size_t size) {
    if (size < 16) return false;
    uint32_t words[4] = {0x454B4146u, uint32_t(mx), uint32_t(my), frame};
    std::memcpy(data, words, 16);
    return true;
}

bool retro_unserialize(const void* data, size_t size) {
    uint32_t words[4];
    if (size != 16) return false;
    std::memcpy(words, data, 16);
    if (words[0] != 0x454B4146u) return false;
    mx = int(words[1]);
    my = int(words[2]);
    frame = words[3];
    return true;
}

}  // extern "C"
