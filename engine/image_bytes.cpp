#include "engine/image_bytes.h"

#include <cstring>

#include "engine/host_sha256.h"

namespace vtlflash {
namespace {

std::array<uint8_t, 32> digestOf(const std::vector<uint8_t> &bytes) {
    std::array<uint8_t, 32> out{};
    HostSha256::digest(bytes.data(), bytes.size(), out.data());
    return out;
}

}  // namespace

ImageBytes::Baseline ImageBytes::baseline(const std::string &path) {
    Baseline baseline;
    File file = File::openForReading(path);
    std::vector<uint8_t> bytes;
    if (!file.isOpen() || !file.readWhole(bytes, kMaxImageFileBytes)) return baseline;
    baseline.stamp = file.stamp();
    baseline.sha256 = digestOf(bytes);
    return baseline;
}

bool ImageBytes::take(File &file, const Baseline &before, std::string &why) {
    bytes_.clear();
    if (!file.readWhole(bytes_, kMaxImageFileBytes)) {
        why = file.error();
        bytes_.clear();
        return false;
    }
    if (!before.stamp || file.stamp() != before.stamp || digestOf(bytes_) != before.sha256) {
        why = "the file changed after it was parsed (written to or replaced); run again";
        bytes_.clear();
        return false;
    }
    return true;
}

bool ImageBytes::readAt(uint64_t offset, void *out, size_t count) const {
    if (offset > bytes_.size() || count > bytes_.size() - offset) return false;
    if (count) std::memcpy(out, bytes_.data() + offset, count);
    return true;
}

}  // namespace vtlflash
