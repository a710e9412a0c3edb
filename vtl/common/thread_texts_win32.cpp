#include <windows.h>

#include "common/thread_texts.h"

namespace vtl {
namespace {

void WINAPI freeTexts(void *texts) {
    delete static_cast<ThreadTexts *>(texts);
}

// One fiber-local slot for the process; its callback frees a thread's set
// when the thread ends (and the DLL's own at unload).
DWORD slot() {
    static const DWORD index = FlsAlloc(freeTexts);
    return index;
}

}  // namespace

ThreadTexts &threadTexts() {
    auto *texts = static_cast<ThreadTexts *>(FlsGetValue(slot()));
    if (texts == nullptr) {
        texts = new ThreadTexts;
        FlsSetValue(slot(), texts);
    }
    return *texts;
}

}  // namespace vtl
