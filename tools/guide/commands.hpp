#pragma once
// The guide tool's subcommands; each takes the arguments after its name and returns the exit code.

int guide_ask(int argc, char** argv);
int guide_connect(int argc, char** argv);
// One question field in a window; each Submit prints the text as one JSON string line, Escape ends.
int guide_compose(int argc, char** argv);
