#pragma once
// What could not be saved as the app ended (a battery save, the resume point, the settings),
// kept for the next start to tell: no window is left to show it then.
//
//   keep_unsaved({"Could not save where you left off: Permission denied"});   // at quit
//   if (auto text = take_unsaved()) show(*text);                             // at the next start

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kivrel::game {

// "<data folder>/kivrel/Unsaved.txt"; none without a data folder.
std::optional<std::filesystem::path> unsaved_path();

// Adds the texts, one line each, to what the file holds already. False when the file cannot be
// written either (the texts then reach only the standard error).
bool keep_unsaved(const std::vector<std::string>& texts,
                  const std::optional<std::filesystem::path>& path = unsaved_path());

// The notice of what the last run could not save ("When Corvane Emulator last quit: …"), removing
// the file; none when it kept nothing.
std::optional<std::string> take_unsaved(const std::optional<std::filesystem::path>& path = unsaved_path());

}  // namespace kivrel::game
