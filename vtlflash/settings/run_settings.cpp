#include "settings/run_settings.h"

namespace vtlflash {

const char *const kEraseSizeNames[3] = {"", "64kb", "4kb"};

}  // namespace vtlflash
