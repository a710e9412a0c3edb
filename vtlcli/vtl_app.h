// vtl as a whole: the command line read, the command run, its failure
// said (human or JSON) and the exit status returned: 0, 1 or 2, always.
#pragma once

#include <string>
#include <vector>

#include "vtl_platform.h"

namespace vtlcli {

// `args` without the program's name.
int runVtl(const std::vector<std::string> &args, const VtlPlatform &platform);

}  // namespace vtlcli
