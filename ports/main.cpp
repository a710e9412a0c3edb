// vtl-ports: lists the serial ports that vtlflash's port numbers resolve to.
#include <iostream>

#include "ports.h"

extern char **environ;

int main(int argc, char **argv) {
    vtlports::Environment environment;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const size_t equals = entry.find('=');
        if (equals != std::string::npos)
            environment.emplace_back(entry.substr(0, equals), entry.substr(equals + 1));
    }
    return vtlports::run(std::vector<std::string>(argv + 1, argv + argc), environment, std::cout,
                         std::cerr);
}
