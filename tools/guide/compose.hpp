#pragma once

// `guide compose [--width PX] [--placeholder TEXT]`: one question field in a window; each Submit prints the text as
// one JSON string line, Escape ends. `argv[0]` is the command's name.
int guide_compose(int argc, char** argv);
