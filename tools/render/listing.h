// What --list prints about a plug-in file.
#pragma once

#include <cstdio>

#include "host/host_kit.h"

namespace tg::render {

// Prints every plug-in of the library: descriptor, audio ports, parameters (with the
// plug-in's own texts), tail and state. False when none could be instantiated.
bool print_listing(const tg::host::library& lib, std::FILE* out, std::string* error);

}  // namespace tg::render
