#pragma once
// The notice texts of the main window's file prompts.

#include <optional>
#include <string>
#include <vector>

#include "uifw/app.hpp"
#include "uifw/error.hpp"

namespace kivrel::view {

struct Session;

// What a chooser of games offers: games, their archives and patches first (the folders of RPG Maker
// games show in any case), every file second.
std::vector<uifw::FileFilter> game_filters();
// The notice of a prompt that failed to open.
std::string dialog_failed(const uifw::Error& error);
// Why a second path cannot be added to the running game (a GBA cartridge, or a second console);
// none when it can.
std::optional<std::string> refuse_second_path(const Session* session, bool cartridge);

}  // namespace kivrel::view
