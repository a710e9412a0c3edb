/*
 * Passes the arguments after the program name to mkimage::run.
 */
#include <iostream>

#include "mkimage.h"

int main(int argc, char **argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return mkimage::run(args, std::cout, std::cerr);
}
