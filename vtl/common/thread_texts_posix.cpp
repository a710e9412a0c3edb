#include "common/thread_texts.h"

namespace vtl {

ThreadTexts &threadTexts() {
    thread_local ThreadTexts texts;
    return texts;
}

}  // namespace vtl
