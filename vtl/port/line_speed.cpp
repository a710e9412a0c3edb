/*
 * Sets and reads a terminal's speed through the termios2 ioctls. One table pairs rates with their
 * Bxxx codes and is searched by rate when setting and by code when reading; a rate outside it is
 * set as BOTHER, with the number itself in the speed fields. Setting reports failure as an errno
 * value, which lineSpeedFailure() can put into words.
 */
#include "port/line_speed.h"

#include <asm/termbits.h>
#include <sys/ioctl.h>

#include <cerrno>

#include "common/error_text.h"

namespace vtl::link {
namespace {

struct StandardRate {
    uint32_t baud;
    unsigned code;
};

constexpr StandardRate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

int setLineSpeed(int fd, uint32_t baud) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    // Stays BOTHER for a rate the table lacks: 115200 becomes B115200, 250000 keeps BOTHER.
    unsigned code = BOTHER;
    for (const auto &r : kStandardRates) {
        if (r.baud == baud) code = r.code;
    }
    // The input speed has its own code field, IBSHIFT bits above the output one. Both are cleared
    // first, since old bits or-ed with new ones would form another code.
    t.c_cflag &= ~(CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= code | (code << IBSHIFT);
    t.c_ispeed = baud;
    t.c_ospeed = baud;
    if (ioctl(fd, TCSETS2, &t) != 0) return errno;
    // Some drivers round or refuse silently: read back what was taken.
    struct termios2 check {};
    // Only a BOTHER rate is compared; a read-back that fails or reports 0 counts as success.
    if (ioctl(fd, TCGETS2, &check) == 0 && check.c_ospeed != 0 && code == BOTHER) {
        const uint32_t got = check.c_ospeed;
        const uint32_t diff = got > baud ? got - baud : baud - got;
        // For 250000 baud, a difference of 5000 gives exactly 250000 and passes; 5001 gives 250050
        // and is refused.
        if (diff * 50 > baud) return EINVAL;  // more than 2 % off
    }
    return 0;
}

std::string lineSpeedFailure(const std::string &path, uint32_t baud, int error) {
    std::string why;
    switch (error) {
        case EINVAL:
            why = "the port's driver does not take this rate (or would run it more than 2 % off)";
            break;
        case ENOTTY:
            why = "not a serial port";
            break;
        default:
            why = vtl::errorText(error);
            break;
    }
    return "cannot set " + std::to_string(baud) + " baud on " + path + ": " + why;
}

std::optional<uint32_t> lineSpeed(int fd) {
    struct termios2 t {};
    if (ioctl(fd, TCGETS2, &t) != 0) return std::nullopt;
    if ((t.c_cflag & CBAUD) == BOTHER) return t.c_ospeed;
    for (const auto &r : kStandardRates) {
        if ((t.c_cflag & CBAUD) == r.code) return r.baud;
    }
    // A code missing from the table still yields the numeric speed, unless that is 0.
    return t.c_ospeed != 0 ? std::optional<uint32_t>(t.c_ospeed) : std::nullopt;
}

}  // namespace vtl::link
