#pragma once
// The app tests' temporary folders, files and environment variables live with the shared test support.
#include "kivrel_test/temp_dir.hpp"
