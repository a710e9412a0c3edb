// The values of one run, collected from the command line by the entry and
// read by the direct commands and by each update job.
//
// Owned by the entry for the whole run; read-only once the options are
// scanned, so any thread may read it.
#pragma once

#include <cstdint>
#include <string>

#include "device/flash_erase.h"

namespace vtlflash {

enum ImageAction : int { kImageNone = 0, kImageListOnly = 1, kImageUpdate = 2 };
enum RunMode : int { kRunNone = 0, kRunRead = 1, kRunWrite = 2, kRunErase = 3 };

// Names of the erase sizes, indexed by EraseSize.
extern const char *const kEraseSizeNames[3];

constexpr int32_t kDefaultBaudRate = 921600;

struct RunSettings {
    int32_t port = 0;
    bool portGiven = false;  // -c seen: a device command needs it
    int32_t secondPort = 0;
    int32_t baudRate = kDefaultBaudRate;
    int32_t address = -1;
    uint32_t length = 0;
    int32_t verifyFlags = 0;
    int32_t debugLevel = 0;
    int32_t bootImageIndex = 0;
    std::string imagePath;
    std::string filePath;
    ImageAction imageAction = kImageNone;
    RunMode runMode = kRunNone;
    EraseSize eraseSize = kEraseNone;
};

}  // namespace vtlflash
