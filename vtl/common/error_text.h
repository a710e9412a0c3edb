// The text of an errno value, as strerror gives it but safe to call from any
// thread (strerror may share one buffer between threads).
#pragma once

#include <string>

namespace vtl {

std::string errorText(int error);

}  // namespace vtl
