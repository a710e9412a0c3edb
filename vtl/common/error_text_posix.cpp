#include <cstring>

#include "common/error_text.h"

namespace vtl {

std::string errorText(int error) {
    char buffer[128];
    // The GNU form returns the text, either in `buffer` or a static string.
    return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace vtl
