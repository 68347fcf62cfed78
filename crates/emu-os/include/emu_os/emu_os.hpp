#pragma once
// Everything the operating-system layer offers.
#include "emu_os/error.hpp"
#include "emu_os/fetch.hpp"
#include "emu_os/file.hpp"
#include "emu_os/folders.hpp"
#include "emu_os/install.hpp"
#include "emu_os/lock.hpp"
#include "emu_os/process.hpp"
