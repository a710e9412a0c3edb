// Fuzz target of the device end's request handling: whatever bytes reach
// the emulated device (well-formed requests with arbitrary fields, frames of
// unknown commands or bad payloads, raw garbage, silences of any length),
// it never crashes, and everything it sends is good frames only, but for the
// loader's text lines that time brings after a reboot.
//
// The input is a list of steps; the first byte of each picks its kind. The
// device has 128 KiB of flash (a file in the temporary folder, shared by
// all inputs of a process) and the seeded random fault mode, so the failure
// paths of the flash run too.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "device_model.h"
#include "link/frame.h"
#include "link/host_protocol.h"
#include "server/device_session.h"

namespace {

using namespace vtl::link;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

devsim::DeviceModel &model() {
    static std::unique_ptr<devsim::DeviceModel> instance = [] {
        devsim::DeviceOptions options;
        const char *folder = std::getenv("TMPDIR");
        options.flashPath = std::string(folder ? folder : "/tmp") + "/vtl-device-fuzz-" +
                            std::to_string(::getpid()) + ".bin";
        ::unlink(options.flashPath.c_str());
        options.flashSize = 0x20000;
        options.faults.push_back({devsim::FaultSpec::Kind::kRandom, 0, 0, 0.1});
        auto m = std::make_unique<devsim::DeviceModel>(options);
        ::unlink(options.flashPath.c_str());  // the mapping keeps it alive
        return m;
    }();
    return *instance;
}

// Reads input bytes as fields; zeros once the input is used up.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    uint8_t byte() { return at < size ? data[at++] : 0; }
    uint32_t word() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return v;
    }
    bool done() const { return at >= size; }
};

// Good frames only.
void requireFrames(const std::vector<uint8_t> &bytes) {
    FrameDecoder decoder;
    decoder.push(bytes);
    while (decoder.next()) {
    }
    require(decoder.skippedBytes() == 0 && decoder.rejectedFrames() == 0);
    require(!decoder.midFrame());
}

// What time alone makes the device send: the loader's text lines after a
// reboot (printable, each ended by CR LF), or frames.
void requireFramesOrLoaderText(const std::vector<uint8_t> &bytes) {
    const std::string text(bytes.begin(), bytes.end());
    if (text.rfind("loader: ", 0) != 0) return requireFrames(bytes);
    require(text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0);
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        require((c >= 0x20 && c < 0x7F) || c == '\r' || c == '\n');
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    devsim::DeviceSession session(model(), [](const std::string &) {});
    Input in{data, size};
    auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    std::vector<uint8_t> scratch(4096);
    for (int step = 0; step < 64 && !in.done(); ++step) {
        const uint8_t kind = in.byte();
        const uint8_t sequence = in.byte();
        std::vector<uint8_t> bytes;
        switch (kind % 9) {
            case 0:
                encodeRequest(SyncRequest{in.word(), in.word() % 4, uint16_t(in.byte() % 3)},
                              sequence, bytes);
                break;
            case 1:
                encodeRequest(SetSpeedRequest{in.word()}, sequence, bytes);
                break;
            case 2: {
                const uint32_t address = in.word() % 0x30000;
                const uint32_t length = in.word() % 0x30000;
                encodeRequest(EraseRequest{address, length, in.byte() & 1 ? 4096u : 65536u},
                              sequence, bytes);
                break;
            }
            case 3: {
                const uint32_t address = in.word() % 0x30000;
                const size_t wanted = in.byte() * 17u;  // read before the rest is measured
                const size_t length = std::min<size_t>(wanted, in.size - in.at);
                encodeRequest(WriteRequest{address, {in.data + in.at, length}}, sequence, bytes);
                in.at += length;
                break;
            }
            case 4:
                encodeRequest(ReadRequest{in.word() % 0x30000, in.word() % 0x1100}, sequence,
                              bytes);
                break;
            case 5:
                encodeRequest(in.byte() & 1 ? Request(RebootRequest{}) : Request(ByeRequest{}),
                              sequence, bytes);
                break;
            case 6: {  // any command, any payload
                const uint8_t command = in.byte();
                const size_t wanted = in.byte();
                const size_t length = std::min<size_t>(wanted, in.size - in.at);
                encodeFrame(command, sequence, {in.data + in.at, length}, bytes);
                in.at += length;
                break;
            }
            case 7: {  // raw bytes
                const size_t length = std::min<size_t>(sequence, in.size - in.at);
                bytes.assign(in.data + in.at, in.data + in.at + length);
                in.at += length;
                break;
            }
            case 8:  // silence
                now += std::chrono::milliseconds(sequence * 20);
                session.tick(now);
                requireFramesOrLoaderText(session.takeOutput().bytes);
                break;
        }
        if (!bytes.empty() && (kind & 0x80)) bytes[in.byte() % bytes.size()] ^= in.byte() | 1;
        session.receive(bytes.data(), bytes.size(), now);
        devsim::SessionOutput out = session.takeOutput();
        requireFrames(out.bytes);
        if (out.speedAfter != 0) session.speedSwitched(now);
        session.tick(now);
        requireFramesOrLoaderText(session.takeOutput().bytes);
        now += std::chrono::milliseconds(1);
    }
    return 0;
}
