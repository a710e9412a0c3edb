/*
 * Answers every direct command with one error line and -1.
 */
#include "direct/direct_commands.h"

namespace vtlflash {

int runDirectCommand(const RunSettings &, Console &out) {
    out.write("Operation error\n");
    return -1;
}

}  // namespace vtlflash
