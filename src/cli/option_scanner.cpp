/*
 * Hands out one process-wide scanner, built on first use; scanning returns -1 immediately.
 */
#include "cli/option_scanner.h"

namespace vtlflash {

OptionScanner &processOptionScanner() {
    static OptionScanner scanner;
    return scanner;
}

int OptionScanner::nextOption(int, char **, const char *, Console &) { return -1; }

}  // namespace vtlflash
