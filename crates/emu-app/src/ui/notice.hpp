#pragma once
#include <cstdint>

namespace kivrel::ui {

// What a notice tells, which decides what may take its place in the main window's notice line:
// an answer to what the player asked for, news nobody asked for, a line a running script wrote, or
// a failure.
enum class NoticeKind : uint8_t { Answer, News, Output, Failure };

// News and a script's lines come unasked: they never take the place of an answer or a failure.
constexpr bool unasked(NoticeKind k) { return k == NoticeKind::News || k == NoticeKind::Output; }

}  // namespace kivrel::ui
