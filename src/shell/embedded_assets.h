#pragma once
#include "shell/shell.h"

namespace gw::shell {

// The front end packed into this executable at build time (a placeholder page when none was built).
AssetTable embedded_assets();

}  // namespace gw::shell
