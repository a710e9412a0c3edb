// Resume keys.
#include "resume_keys.h"

namespace station {

// Collects key presses into a bay number, one call per key: 'r' starts an entry, digits extend it
// and Enter returns it, so 'r', '1', '2', Enter gives 12.
std::optional<size_t> ResumeKeys::feed(char key) {
    if (!typing_) {
        typing_ = key == 'r' || key == 'R';
        digits_.clear();
        return std::nullopt;
    }
    // A seventh digit falls through and drops the entry, so std::stoul sees at most 999999.
    if (key >= '0' && key <= '9' && digits_.size() < 6) {
        digits_ += key;
        return std::nullopt;
    }
    if ((key == '\x7f' || key == '\b') && !digits_.empty()) {
        digits_.pop_back();
        return std::nullopt;
    }
    const bool enter = key == '\n' || key == '\r';
    const std::string number = digits_;
    typing_ = false;
    digits_.clear();
    if (!enter || number.empty() || std::stoul(number) == 0) return std::nullopt;
    return size_t(std::stoul(number));
}

std::string ResumeKeys::prompt() const {
    if (!typing_) return {};
    return "resume bay number: " + digits_ + "_   (Enter resumes, Esc forgets)";
}

}  // namespace station
