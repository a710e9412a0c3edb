// How a port number or a path becomes an open port, on every system. A path
// that is a network URL (net_port.h) opens a NetPort; any other path opens
// the system's local serial port: a terminal device on Linux (tty_port.h),
// a COM port on Windows (com_port.h). Each system's file says which paths
// port number N names and in which words an open failure is told.
//
// Thread-safety: the functions are reentrant; each opens a port of its own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "port/serial_port.h"

namespace vtl::link {

// Why open() of a serial port failed, from its errno, in the words the
// library's messages and vtl-ports both use: "missing", "permission denied
// (...)", "busy", "not a serial port", else the system's text. A message
// explains "busy"; a column of port states says the word alone.
enum class BusyText { kExplained, kWord };
std::string openFailure(int error, BusyText busy = BusyText::kExplained);

// The paths port number `port` may name, in the order they are tried:
// VTL_PORT_<N> alone when it is set, else the system's names for N.
std::vector<std::string> portPaths(int port);

// A closed local serial port of this system (TtyPort, ComPort).
std::unique_ptr<SerialPort> makeLocalPort();

// Opens port number `port` at `baud` through `make` (a fresh SerialPort per
// path tried; by default a NetPort for a network URL, else the local port).
// On success returns the open port and sets `path`; otherwise returns null
// and sets `error` to the paths tried and why each failed.
using PortFactory = std::unique_ptr<SerialPort> (*)();
std::unique_ptr<SerialPort> openPortNumber(int port, uint32_t baud, std::string &path,
                                           std::string &error, PortFactory make = nullptr);

// Opens the port named by `path` (a device path or a network URL) at
// `baud`. On failure returns null and sets `error` to the path and why.
std::unique_ptr<SerialPort> openPortPath(const std::string &path, uint32_t baud,
                                         std::string &error);

}  // namespace vtl::link
