// vtl-ports on Windows: COM ports from SetupAPI's COM port interface (with
// the friendly name and the USB vendor and product where the hardware ID
// has them), the SERIALCOMM registry key, and last COM1-COM256 tried by
// opening each, for ports that neither list knows (Wine's dosdevices/comN).
#include <windows.h>
// After windows.h:
#include <devguid.h>
#include <initguid.h>
#include <setupapi.h>

#include <map>
#include <optional>

#include "port/com_port.h"
#include "port/net_port.h"
#include "ports.h"

namespace vtlports {
namespace {

// GUID_DEVINTERFACE_COMPORT, spelled out: MinGW's headers do not all have it.
const GUID kComPortInterface = {
    0x86e0d1e0, 0x8089, 0x11d0, {0x9c, 0xe4, 0x08, 0x00, 0x3e, 0x30, 0x1f, 0x73}};
constexpr int kHighestProbed = 256;
constexpr const char *kVariablePrefix = "VTL_PORT_";

std::optional<int> comNumber(const std::string &name) {
    if (name.size() < 4 || _strnicmp(name.c_str(), "COM", 3) != 0) return std::nullopt;
    int n = 0;
    for (size_t i = 3; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9' || n > 100000) return std::nullopt;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

std::optional<int> portNumber(const std::string &digits) {
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return std::stoi(digits);
}

std::string registryString(HKEY key, const char *value) {
    char buffer[512];
    DWORD type = 0;
    DWORD size = sizeof buffer - 1;
    if (RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE *>(buffer), &size) !=
            ERROR_SUCCESS ||
        type != REG_SZ) {
        return {};
    }
    buffer[size] = '\0';
    return buffer;
}

// "USB\VID_0403&PID_6001&REV_0600" -> 0403:6001.
std::optional<UsbInfo> usbFromHardwareId(const std::string &id) {
    const size_t vid = id.find("VID_");
    const size_t pid = id.find("PID_");
    if (vid == std::string::npos || pid == std::string::npos || id.size() < pid + 8) {
        return std::nullopt;
    }
    UsbInfo usb;
    usb.vendorId = id.substr(vid + 4, 4);
    usb.productId = id.substr(pid + 4, 4);
    for (std::string *hex : {&usb.vendorId, &usb.productId}) {
        for (char &c : *hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return usb;
}

struct Known {
    std::string name;
    std::optional<UsbInfo> usb;
};

// COM number -> what SetupAPI knows of it.
void fromSetupApi(std::map<int, Known> &found) {
    HDEVINFO devices = SetupDiGetClassDevsA(&kComPortInterface, nullptr, nullptr,
                                            DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (devices == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    for (DWORD i = 0; SetupDiEnumDeviceInfo(devices, i, &info); ++i) {
        HKEY key = SetupDiOpenDevRegKey(devices, &info, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key == INVALID_HANDLE_VALUE) continue;
        const std::string portName = registryString(key, "PortName");
        RegCloseKey(key);
        const auto number = comNumber(portName);
        if (!number) continue;
        Known k;
        char text[512] = {};
        if (SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_FRIENDLYNAME, nullptr,
                                              reinterpret_cast<BYTE *>(text), sizeof text - 1,
                                              nullptr)) {
            k.name = text;
        }
        char ids[1024] = {};
        if (SetupDiGetDeviceRegistryPropertyA(devices, &info, SPDRP_HARDWAREID, nullptr,
                                              reinterpret_cast<BYTE *>(ids), sizeof ids - 2,
                                              nullptr)) {
            k.usb = usbFromHardwareId(ids);  // the first of the multi-string
        }
        found[*number] = k;
    }
    SetupDiDestroyDeviceInfoList(devices);
}

void fromSerialComm(std::map<int, Known> &found) {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    for (DWORD i = 0;; ++i) {
        char name[256];
        DWORD nameSize = sizeof name;
        char data[64];
        DWORD dataSize = sizeof data - 1;
        DWORD type = 0;
        if (RegEnumValueA(key, i, name, &nameSize, nullptr, &type, reinterpret_cast<BYTE *>(data),
                          &dataSize) != ERROR_SUCCESS) {
            break;
        }
        if (type != REG_SZ) continue;
        data[dataSize] = '\0';
        if (const auto number = comNumber(data)) found.try_emplace(*number);
    }
    RegCloseKey(key);
}

// Whether \\.\COM<n> is there: it opens, or it is held by someone else.
bool comExists(int n) {
    const std::string state = probeState("\\\\.\\COM" + std::to_string(n));
    return state == "free" || state == "busy";
}

Candidate describe(const std::string &path, const Known &known, const Options &options) {
    Candidate c;
    c.path = path;
    c.name = known.name;
    c.usb = known.usb;
    c.state = options.probe ? probeState(path) : "not probed";
    return c;
}

}  // namespace

std::string probeState(const std::string &path) {
    const std::string problem = vtl::link::comPortProblem(path, vtl::link::BusyText::kWord);
    return problem.empty() ? "free" : problem;
}

std::vector<PortEntry> findPorts(const Roots &, const Environment &environment,
                                 const Options &options) {
    std::map<int, PortEntry> entries;
    const std::string prefix = kVariablePrefix;
    for (const auto &[name, value] : environment) {
        if (name.rfind(prefix, 0) != 0 || value.empty()) continue;
        const auto n = portNumber(name.substr(prefix.size()));
        if (!n) continue;
        PortEntry e;
        e.number = *n;
        e.fromVariable = name;
        if (vtl::link::isNetworkPath(value)) {
            e.remote = true;
            Candidate c;
            c.path = value;
            c.state = "remote";
            e.candidates.push_back(c);
        } else {
            e.candidates.push_back(describe(value, {}, options));
        }
        entries[*n] = std::move(e);
    }
    std::map<int, Known> known;
    fromSetupApi(known);
    fromSerialComm(known);
    for (int n = 1; n <= kHighestProbed; ++n) {
        if (!known.count(n) && !entries.count(n) && comExists(n)) known.try_emplace(n);
    }
    for (const auto &[n, k] : known) {
        if (entries.count(n)) continue;
        PortEntry e;
        e.number = n;
        e.candidates.push_back(describe("COM" + std::to_string(n), k, options));
        entries[n] = std::move(e);
    }
    std::vector<PortEntry> list;
    for (auto &[n, e] : entries) list.push_back(std::move(e));
    return list;
}

int run(const std::vector<std::string> &args, const Environment &environment, std::ostream &out,
        std::ostream &err) {
    Options options;
    const char *usage = "usage: vtl-ports [--no-probe]\n";
    for (const std::string &a : args) {
        if (a == "--no-probe") {
            options.probe = false;
        } else if (a == "-h" || a == "--help") {
            out << usage;
            return 0;
        } else {
            err << "vtl-ports: unknown argument: " << a << "\n" << usage;
            return 2;
        }
    }
    const auto ports = findPorts({}, environment, options);
    if (ports.empty())
        err << "vtl-ports: no serial port found (attach a device or set VTL_PORT_<N>)\n";
    printPorts(ports, out);
    return 0;
}

}  // namespace vtlports
