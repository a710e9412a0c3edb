// The listing of vtl-ports, the same on every system.
#include "ports.h"

namespace vtlports {

void printPorts(const std::vector<PortEntry> &ports, std::ostream &out) {
    for (const PortEntry &port : ports) {
        bool first = true;
        for (const Candidate &c : port.candidates) {
            out << "port " << port.number << "  " << c.path << "  " << c.state;
            if (!port.fromVariable.empty()) out << "  (" << port.fromVariable << ")";
            if (!first) out << "  (tried when the path above cannot be opened)";
            if (c.noHardware) out << "  (no UART behind it)";
            out << "\n";
            if (!c.name.empty()) out << "        name   " << c.name << "\n";
            for (const std::string &link : c.byId) out << "        by-id  " << link << "\n";
            if (c.usb) {
                out << "        usb    " << c.usb->vendorId << ":" << c.usb->productId;
                for (const std::string *text : {&c.usb->manufacturer, &c.usb->product}) {
                    if (!text->empty()) out << "  " << *text;
                }
                if (!c.usb->serial.empty()) out << "  serial " << c.usb->serial;
                out << "\n";
            }
            first = false;
        }
    }
}

}  // namespace vtlports
