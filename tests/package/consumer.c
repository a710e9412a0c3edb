/* Links the installed libvtl and calls it: prints the library's version and
 * opens and releases a parser instance. */
#include <stdio.h>
#include <vtl/vtl.h>

int main(void) {
    int parser = VTL_FwParserInitHandle();
    printf("%s\n", VTL_GetVersion());
    if (parser == -1) return 1;
    VTL_FwParserDeinitByHandle(parser);
    return 0;
}
