// vtl-ports: which serial port numbers the device library would resolve,
// the path each opens, what the system knows of the device behind it
// (/dev/serial/by-id name, USB vendor, product and serial from sysfs) and
// whether it is free or busy.
//
// A port number N is listed when VTL_PORT_<N> is set (a path, or a network
// URL such as rfc2217:// or tcp://, listed as it is and never probed), or
// when the device search would find /dev/ttyUSB<N>, /dev/ttyACM<N> or
// /dev/ttyS<N>. The /dev and /sys roots are parameters so that a fake tree
// can stand in for the system's. Stateless; safe to call from any thread.
//
// On Windows (ports_win32.cpp) port number N is COM<N>: listed when
// VTL_PORT_<N> names it, when SetupAPI's COM port interface or the
// SERIALCOMM registry key has it, or, last, when \\.\COM<N> (N up to 256)
// opens or answers "access denied" (busy) — the way a port that Wine maps
// from dosdevices/comN shows, since it appears in neither list.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace vtlports {

struct Roots {
    std::string dev = "/dev";
    std::string sys = "/sys";
};

struct UsbInfo {
    std::string vendorId;   // four hex digits, e.g. 0403
    std::string productId;  // four hex digits, e.g. 6001
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// One path that a port number may open.
struct Candidate {
    std::string path;
    std::vector<std::string> byId;  // /dev/serial/by-id links that lead to it
    std::optional<UsbInfo> usb;
    bool noHardware = false;  // a ttyS with no UART behind it (sysfs type 0)
    std::string state;        // "free", "busy", "permission denied", ... or "not probed"
    std::string name;         // the system's name for the device (Windows: friendly name)
};

struct PortEntry {
    int number = 0;
    std::string fromVariable;           // "VTL_PORT_<N>" when it names the port, else empty
    bool remote = false;                // a network URL: listed as it is
    std::vector<Candidate> candidates;  // in the order the library tries them
};

struct Options {
    bool probe = true;  // open each device briefly (as the library does) to tell free from busy
    bool all = false;   // also list ttyS devices that have no UART behind them
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// The ports, by ascending number.
std::vector<PortEntry> findPorts(const Roots &roots, const Environment &environment,
                                 const Options &options);

// Whether a device can be taken as the library takes it: opened read-write
// and locked exclusively without waiting.
std::string probeState(const std::string &path);

void printPorts(const std::vector<PortEntry> &ports, std::ostream &out);

// The program: arguments without the program name; returns the exit status
// (0, or 2 for bad usage).
int run(const std::vector<std::string> &args, const Environment &environment, std::ostream &out,
        std::ostream &err);

}  // namespace vtlports
