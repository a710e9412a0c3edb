// The scripted fake library: one global state behind one lock, the 23
// VTL_* functions over it, and the FakeVtl control surface.
#include "fake_vtl.h"

#include <algorithm>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "vtl/vtl.h"

namespace fakevtl {
namespace {

// Answers the library's C calls from scripted state held in memory: one flash array per port,
// tables of device and parser handles, and rules that make chosen calls fail, stop halfway or
// return damaged data. A device operation takes the single lock, checks its handle, asks
// matchRule() for a rule, applies the effect and adds its line to the log. Tests set things up
// through FakeVtl and RuleBuilder, then read back the log, the writes, the flash and the
// violations. Misuse, such as a closed handle, is recorded as a violation and does not stop the
// run.
constexpr uint32_t kDefaultFlashSize = 4u << 20;
// Longest Write or Read that is accepted; a longer one is recorded as a violation and touches
// neither flash nor buffer.
constexpr uint32_t kMaxTransfer = 65536;
constexpr int kFirstDeviceHandle = 1;
// Devices count from 1 and parsers from 101, so the two ranges stay apart for the first 100
// devices after a reset and a handle of the wrong kind can be recognised.
constexpr int kFirstParserHandle = 101;
constexpr uint8_t kFailedReadFill = 0xA5;  // what a failed read leaves in the buffer
constexpr uint8_t kFailedOtaFill = 0x5A;   // what a failed GenerateOTABuf leaves

// An entry stays in the table after Deinit with open set to false, so that use after closing can
// be told from a handle that never existed.
struct DeviceState {
    int port = 0;
    bool open = true;
};

// The script is this parser's own copy, so later changes to the default script do not reach it.
// The records own the section data, and pointers is the array handed to the caller.
struct ParserState {
    bool open = true;
    bool parsed = false;
    ParserScript script;
    // Each record has its own allocation, so its address stays the same while the vector grows.
    std::vector<std::unique_ptr<SectionRecord>> records;
    std::vector<const SectionRecord *> pointers;
};

// The mutex guards all the other members; helpers that take a State & expect the caller to hold
// it.
struct State {
    std::mutex mutex;
    // A deque because RuleBuilder keeps a pointer to its rule, and adding at the end of a deque
    // leaves references to the existing elements intact.
    std::deque<Rule> rules;
    ParserScript defaultParser;
    std::map<std::string, ParserScript> pathParsers;
    std::map<int, std::string> deviceMessages;  // by port
    std::string noHandleMessage;
    std::string version = "fake-vtl 0.0.0";
    uint32_t flashSize = kDefaultFlashSize;
    // Keyed by port and not by handle, so the contents outlive Deinit and a new connection to the
    // same port finds them again.
    std::map<int, std::vector<uint8_t>> flashes;  // by port
    std::map<int, DeviceState> devices;
    std::map<int, ParserState> parsers;
    int nextDevice = kFirstDeviceHandle;
    int nextParser = kFirstParserHandle;
    std::vector<CallRecord> log;
    std::vector<WriteRecord> writes;
    std::vector<std::string> violations;
    int debugLevel = 0;
};

// Created on first use, which C++ makes safe when several threads arrive at once, and independent
// of the order in which static objects are built.
State &state() {
    static State s;
    return s;
}

using Lock = std::lock_guard<std::mutex>;

// The attribute lets the compiler check the arguments against the format string.
std::string format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char *fmt, ...) {
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(buffer, sizeof buffer, fmt, args);
    va_end(args);
    if (n < 0) return {};
    // The returned length leaves out the terminator, so 511 characters still fit into the 512-byte
    // buffer while 512 do not and need the second pass.
    if (size_t(n) < sizeof buffer) return std::string(buffer, size_t(n));
    // One extra character makes room for the terminator that vsnprintf writes; the resize below
    // cuts it off again.
    std::string out(size_t(n) + 1, '\0');
    // The first vsnprintf has used up the argument list, so it has to be started again before the
    // second one.
    va_start(args, fmt);
    vsnprintf(out.data(), out.size(), fmt, args);
    va_end(args);
    out.resize(size_t(n));
    return out;
}

// Stores the id of the calling thread, which is what callsOnThread() filters by. The caller must
// hold the lock.
void logCall(State &s, int handle, std::string text) {
    s.log.push_back({std::move(text), handle, std::this_thread::get_id()});
}

void violation(State &s, std::string text) {
    s.violations.push_back(std::move(text));
}

// A port's flash comes into being erased, all 0xFF, the first time somebody asks for it, and with
// the size set at that moment. A later change of flashSize does not resize it.
std::vector<uint8_t> &flashOf(State &s, int port) {
    auto it = s.flashes.find(port);
    if (it == s.flashes.end())
        it = s.flashes.emplace(port, std::vector<uint8_t>(s.flashSize, 0xFF)).first;
    return it->second;
}

// The first rule that fires for this call; every matching rule counts it.
const Rule *matchRule(State &s, Op op, std::optional<int> port, std::optional<uint32_t> address) {
    const Rule *winner = nullptr;
    for (Rule &rule : s.rules) {
        if (rule.op != op) continue;
        // A rule with an address matches only calls that have one, so narrowing a rule for Init or
        // Reboot by address keeps it from ever matching. The port works the same way.
        if (rule.address && (!address || *rule.address != *address)) continue;
        if (rule.port && (!port || *rule.port != *port)) continue;
        // Counted even when an earlier rule has already won, so the numbers of two overlapping
        // rules refer to the same calls.
        ++rule.seen;
        // With first = 2 and count = 1 the rule fires at the second match only; with first = 1 and
        // count = 2 it fires at the first and second. A negative count has no end.
        bool fires =
            rule.seen >= rule.first && (rule.count < 0 || rule.seen < rule.first + rule.count);
        if (fires && !winner) winner = &rule;
    }
    return winner;
}

// The device behind a handle, or null (and a violation) when the call may
// not name it.
DeviceState *deviceFor(State &s, int handle, const char *op) {
    auto it = s.devices.find(handle);
    if (it == s.devices.end()) {
        // Handing a parser handle to a device call gets its own wording, so the mix-up can be seen
        // from the violation text.
        if (s.parsers.count(handle))
            violation(s, format("%s: parser handle %d used as a device handle", op, handle));
        else
            violation(s, format("%s: unknown device handle %d", op, handle));
        return nullptr;
    }
    if (!it->second.open) {
        violation(s, format("%s: device handle %d used after Deinit", op, handle));
        return nullptr;
    }
    return &it->second;
}

// Counterpart of deviceFor() for parser handles. A null result means the violation is already
// recorded, so callers just go on with their failure value.
ParserState *parserFor(State &s, int handle, const char *op) {
    auto it = s.parsers.find(handle);
    if (it == s.parsers.end()) {
        violation(s, format("%s: unknown parser handle %d", op, handle));
        return nullptr;
    }
    if (!it->second.open) {
        violation(s, format("%s: parser handle %d used after release", op, handle));
        return nullptr;
    }
    return &it->second;
}

// Takes a half-open range, so an empty range at the very end still counts as inside. The 64-bit
// arguments let callers add address and length without wrapping at 4 GiB.
bool inFlash(const std::vector<uint8_t> &flash, uint64_t begin, uint64_t end) {
    return begin <= end && end <= flash.size();
}

// Shared body of the two erase calls. It widens the range to whole units, looks for a rule, erases
// as far as the effect says and logs the call. The caller must hold the lock, and the unit must be
// a power of two for the masks to work.
int eraseUnits(State &s, int handle, uint32_t address, uint32_t length, uint32_t unit, Op op,
               const char *name) {
    DeviceState *device = deviceFor(s, handle, name);
    int result = -1;
    if (device) {
        std::vector<uint8_t> &flash = flashOf(s, device->port);
        // Rounds the start down and the end up to a unit. Address 0x20000 with length 100 and unit
        // 65536 gives begin 0x20000 and end 0x30063 with the low 16 bits cleared, 0x30000, so one
        // whole unit is erased.
        uint64_t begin = address & ~uint64_t(unit - 1);
        uint64_t end =
            length == 0 ? begin : (uint64_t(address) + length + unit - 1) & ~uint64_t(unit - 1);
        // Matched before the range check, so an erase outside the flash still counts for the
        // rules.
        const Rule *rule = matchRule(s, op, device->port, address);
        if (!inFlash(flash, begin, end)) {
            result = -1;
        } else {
            Effect effect = rule ? rule->effect : Effect::Full;
            // Keeps the first half of the widened range, so of a single 64 KiB unit the first 32
            // KiB are erased.
            if (effect == Effect::Half) end = begin + (end - begin) / 2;
            if (effect == Effect::Full || effect == Effect::Half)
                std::memset(flash.data() + begin, 0xFF, size_t(end - begin));
            // The result comes from the rule whatever the effect was, so an erase can take place
            // in full and still report failure.
            result = rule ? rule->result : 0;
        }
    }
    // The log shows address and length as the caller passed them, not the rounded range.
    logCall(s, handle, format("%s(%d,0x%08X,%u)=%d", name, handle, address, length, result));
    return result;
}

// Goes through the encoded 64 bytes and copies them over the record, so the record's layout is
// defined in one place, encodeSection(). SectionRecord has to hold at least 64 bytes.
std::unique_ptr<SectionRecord> buildRecord(const SectionSpec &spec) {
    auto record = std::make_unique<SectionRecord>();
    std::array<uint8_t, 64> bytes = encodeSection(spec);
    std::memcpy(record.get(), bytes.data(), bytes.size());
    return record;
}

// Writes the lowest byte first whatever the host's byte order: 0x12345678 becomes 78 56 34 12.
void putU32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

// Builds the 64-byte form of a section from zeros, so bytes that are not set below stay 0. The
// words at 0x00, 0x08, 0x14 and 0x18 hold fixed values that come from no field of the spec.
std::array<uint8_t, 64> encodeSection(const SectionSpec &spec) {
    std::array<uint8_t, 64> b{};
    putU32(&b[0x00], 0x4C54565Au);  // magic: junk the tool must not read
    putU32(&b[0x04], uint32_t(spec.version));
    putU32(&b[0x08], 0xDEADBEEFu);
    putU32(&b[0x0C], spec.dataSize);
    putU32(&b[0x10], spec.sramOffs);
    putU32(&b[0x14], 0xCAFEF00Du);
    putU32(&b[0x18], 0x13579BDFu);
    putU32(&b[0x1C], spec.attribute);
    putU32(&b[0x20], spec.nextSection);
    putU32(&b[0x24], spec.id);
    // The private data starts at byte 40, which leaves 24 bytes; a larger array in the spec would
    // run past the end.
    std::memcpy(&b[0x28], spec.privateData.data(), spec.privateData.size());
    return b;
}

// ---- RuleBuilder ------------------------------------------------------------

RuleBuilder &RuleBuilder::at(uint32_t address) {
    // The builder edits a rule that is already in the list, so a setter takes effect at once and
    // needs the lock against workers that are matching rules. The pointer is good until reset()
    // clears the list.
    Lock lock(state().mutex);
    rule_->address = address;
    return *this;
}
RuleBuilder &RuleBuilder::port(int port) {
    Lock lock(state().mutex);
    rule_->port = port;
    return *this;
}
RuleBuilder &RuleBuilder::nth(int n) {
    // Counts from 1, among the calls that pass the rule's operation, port and address filters.
    Lock lock(state().mutex);
    rule_->first = n;
    return *this;
}
RuleBuilder &RuleBuilder::times(int n) {
    // Counted from the first firing call: nth(2).times(3) covers matches 2, 3 and 4.
    Lock lock(state().mutex);
    rule_->count = n;
    return *this;
}
RuleBuilder &RuleBuilder::always() {
    // Removes the end but not the start, so after nth(3) the rule fires from the third match on.
    Lock lock(state().mutex);
    rule_->count = -1;
    return *this;
}
RuleBuilder &RuleBuilder::result(int value) {
    Lock lock(state().mutex);
    rule_->result = value;
    return *this;
}
RuleBuilder &RuleBuilder::withEffect() {
    // The operation is carried out in full while the rule's result is still returned, for example
    // a write that lands in the flash but reports -1.
    Lock lock(state().mutex);
    rule_->effect = Effect::Full;
    return *this;
}
RuleBuilder &RuleBuilder::halfEffect() {
    // Erase and Write carry out half of their range under this effect.
    Lock lock(state().mutex);
    rule_->effect = Effect::Half;
    return *this;
}
RuleBuilder &RuleBuilder::byte(uint32_t offset) {
    // An offset into the data of one read, not a flash address. It is used with the Corrupt
    // effect, and an offset past the end of the read changes nothing.
    Lock lock(state().mutex);
    rule_->corruptOffset = offset;
    return *this;
}

// ---- FakeVtl ----------------------------------------------------------------

FakeVtl &fakeVtl() {
    static FakeVtl fake;
    return fake;
}

// Must not run while a worker is still active, because open handles are simply forgotten. Rule
// builders and references from parserForPath() and flash() are invalid afterwards, since their
// storage is cleared; the reference from parser() stays good because that script is assigned in
// place.
void FakeVtl::reset() {
    State &s = state();
    Lock lock(s.mutex);
    s.rules.clear();
    s.defaultParser = ParserScript{};
    s.pathParsers.clear();
    s.deviceMessages.clear();
    s.noHandleMessage.clear();
    s.version = "fake-vtl 0.0.0";
    s.flashSize = kDefaultFlashSize;
    s.flashes.clear();
    s.devices.clear();
    s.parsers.clear();
    s.nextDevice = kFirstDeviceHandle;
    s.nextParser = kFirstParserHandle;
    s.log.clear();
    s.writes.clear();
    s.violations.clear();
    s.debugLevel = 0;
}

// Without further narrowing the rule matches its operation on all ports and addresses. Rules are
// added at the end, so when two of them fire for the same call the older one decides.
RuleBuilder FakeVtl::fail(Op op) {
    State &s = state();
    Lock lock(s.mutex);
    Rule &rule = s.rules.emplace_back();
    rule.op = op;
    rule.result = -1;
    return RuleBuilder(&rule);
}

// The rule returns 0, so the caller sees a successful read and can find the damage only by
// comparing the data.
RuleBuilder FakeVtl::corruptRead() {
    State &s = state();
    Lock lock(s.mutex);
    Rule &rule = s.rules.emplace_back();
    rule.op = Op::Read;
    rule.result = 0;
    rule.effect = Effect::Corrupt;
    return RuleBuilder(&rule);
}

// With (-1, 20) twenty Init calls return -1 and the next one opens a device. The value is returned
// as it is, with no device behind it, so a positive value would be an unknown handle in later
// calls.
void FakeVtl::initResults(int value, int count) {
    // No lock is taken here, because fail() and the two setters each take it themselves and
    // std::mutex cannot be locked twice by one thread.
    fail(Op::Init).result(value).times(count);
}

// The lock covers fetching the reference, not what the caller then does with it, so the script
// should be changed before workers start. A parser copies it when it is created.
ParserScript &FakeVtl::parser() {
    Lock lock(state().mutex);
    return state().defaultParser;
}

// Asking for a path creates a fresh script for it. That script replaces the default one as a whole
// in SetFilePath, so nothing set through parser() carries over.
ParserScript &FakeVtl::parserForPath(const std::string &path) {
    Lock lock(state().mutex);
    return state().pathParsers[path];
}

// Stored by port, so a message can be set before the device is opened and serves whatever handle
// the port gets.
void FakeVtl::setDeviceMessage(int port, const std::string &text) {
    Lock lock(state().mutex);
    state().deviceMessages[port] = text;
}

void FakeVtl::setNoHandleMessage(const std::string &text) {
    Lock lock(state().mutex);
    state().noHandleMessage = text;
}

void FakeVtl::setVersion(const std::string &text) {
    Lock lock(state().mutex);
    state().version = text;
}

// Reaches only ports whose flash does not exist yet, so it has to be called before the first
// access or connection.
void FakeVtl::setFlashSize(uint32_t bytes) {
    Lock lock(state().mutex);
    state().flashSize = bytes;
}

// The reference is used outside the lock, so it suits the time before or after a run. It creates
// the flash if the port has none.
std::vector<uint8_t> &FakeVtl::flash(int port) {
    Lock lock(state().mutex);
    return flashOf(state(), port);
}

void FakeVtl::presetFlash(int port, uint32_t address, const std::vector<uint8_t> &bytes) {
    Lock lock(state().mutex);
    std::vector<uint8_t> &flash = flashOf(state(), port);
    // A preset that is empty or does not fit completely is dropped without a violation.
    if (bytes.empty() || !inFlash(flash, address, uint64_t(address) + bytes.size())) return;
    // Overwrites the bytes as they are, while a Write through the library can only clear bits.
    std::memcpy(flash.data() + address, bytes.data(), bytes.size());
}

std::vector<uint8_t> FakeVtl::flashBytes(int port, uint32_t address, uint32_t length) {
    Lock lock(state().mutex);
    std::vector<uint8_t> &flash = flashOf(state(), port);
    // An empty result means that the range leaves the flash, or that the length was 0.
    if (!inFlash(flash, address, uint64_t(address) + length)) return {};
    return std::vector<uint8_t>(flash.begin() + address, flash.begin() + address + length);
}

std::vector<std::string> FakeVtl::calls() const {
    Lock lock(state().mutex);
    std::vector<std::string> out;
    for (const CallRecord &r : state().log) out.push_back(r.text);
    return out;
}

// Handle -1 selects the lines without a real handle: notes, GenOTA, Version and Debug, as well as
// calls that were made with -1 or returned it.
std::vector<std::string> FakeVtl::callsFor(int handle) const {
    Lock lock(state().mutex);
    std::vector<std::string> out;
    for (const CallRecord &r : state().log)
        if (r.handle == handle) out.push_back(r.text);
    return out;
}

// Thread ids may be reused once a thread is joined, so a clear split needs threads that existed at
// the same time.
std::vector<std::string> FakeVtl::callsOnThread(std::thread::id thread) const {
    Lock lock(state().mutex);
    std::vector<std::string> out;
    for (const CallRecord &r : state().log)
        if (r.thread == thread) out.push_back(r.text);
    return out;
}

std::vector<CallRecord> FakeVtl::records() const {
    Lock lock(state().mutex);
    return state().log;
}

// Includes writes that failed, with the result they returned; those refused for their length,
// buffer or handle are not in it.
std::vector<WriteRecord> FakeVtl::writes() const {
    Lock lock(state().mutex);
    return state().writes;
}

std::vector<std::string> FakeVtl::violations() const {
    Lock lock(state().mutex);
    return state().violations;
}

// Devices come first and parsers second, each in ascending order because the maps are sorted by
// handle.
std::vector<int> FakeVtl::openHandles() const {
    Lock lock(state().mutex);
    std::vector<int> out;
    for (const auto &[h, d] : state().devices)
        if (d.open) out.push_back(h);
    for (const auto &[h, p] : state().parsers)
        if (p.open) out.push_back(h);
    return out;
}

int FakeVtl::lastDebugLevel() const {
    Lock lock(state().mutex);
    return state().debugLevel;
}

// The bytes follow from the arguments alone, so a test can compute what the flash should hold.
// Size 0x1000 and index 0 start with 3, 34, 65; index 1 adds 85 and starts with 88. No lock is
// taken, which matters because VTL_GenerateOTABuf calls this while holding it.
std::vector<uint8_t> FakeVtl::otaBuffer(uint32_t otaSize, int bootImageIndex) {
    std::vector<uint8_t> out(4096);
    for (uint32_t i = 0; i < out.size(); ++i)
        out[i] = uint8_t(i * 31u + uint32_t(bootImageIndex) * 0x55u + otaSize * 7u + 3u);
    return out;
}

// Puts a line of the test's own among the library calls, under handle -1 and with the id of the
// calling thread.
void FakeVtl::note(const std::string &text) {
    State &s = state();
    Lock lock(s.mutex);
    logCall(s, -1, text);
}

}  // namespace fakevtl

// ---- the library's C interface ----------------------------------------------

using namespace fakevtl;

namespace {

// One call of the C interface: the fake's lock is held for all of it, and
// the call's line (log()) goes into the call log when it ends, so the log
// shows the calls in the order they held the lock.
class Call {
  public:
    Call() : s(state()), lock_(s.mutex) {}
    // The destructor body runs before the members are destroyed, so the line is added while the
    // lock is still held.
    ~Call() {
        if (logged_) logCall(s, handle_, std::move(line_));
    }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;

    // Only stores the line; it enters the log in the destructor, and a second log() on the same
    // object would replace the first.
    void log(int handle, std::string line) {
        handle_ = handle;
        line_ = std::move(line);
        logged_ = true;
    }

    // Declared before lock_, because members are initialised in this order and the lock needs
    // s.mutex.
    State &s;

  private:
    Lock lock_;
    bool logged_ = false;
    int handle_ = -1;
    std::string line_;
};

}  // namespace

extern "C" {

int VTL_InitHandle(int port, int baudRate) {
    Call call;
    State &s = call.s;
    int handle;
    // A rule replaces the whole connection: its result becomes the handle, no device is entered in
    // the table and no handle number is used up.
    if (const Rule *rule = matchRule(s, Op::Init, port, std::nullopt)) {
        handle = rule->result;
    } else {
        handle = s.nextDevice++;
        s.devices[handle] = DeviceState{port, true};
        // Creates the flash at connect time, so a later setFlashSize() no longer affects this
        // port.
        flashOf(s, port);
    }
    call.log(handle, format("Init(%d,%d)=%d", port, baudRate, handle));
    return handle;
}

int VTL_DeinitByHandle(int handle) {
    Call call;
    State &s = call.s;
    int result = -1;
    // -1 fails quietly without a violation, so a teardown may run after a connection that never
    // came about.
    if (handle != -1) {
        if (DeviceState *device = deviceFor(s, handle, "Deinit")) {
            // The entry is kept and only marked, which lets deviceFor() report later use as "after
            // Deinit".
            device->open = false;
            result = 0;
        }
    }
    call.log(handle, format("Deinit(%d)", handle));
    return result;
}

int VTL_ClearUartByHandle(int handle) {
    Call call;
    State &s = call.s;
    int result = -1;
    // As with Deinit, -1 is let through without a violation, since a failed connection attempt is
    // followed by a Clear too.
    if (handle != -1) {
        if (DeviceState *device = deviceFor(s, handle, "Clear")) {
            const Rule *rule = matchRule(s, Op::Clear, device->port, std::nullopt);
            result = rule ? rule->result : 0;
        }
    }
    call.log(handle, format("Clear(%d)", handle));
    return result;
}

int VTL_UartSynchronByHandle(int handle, int baudRate) {
    Call call;
    State &s = call.s;
    int result = -1;
    // Handle -1 is a violation here, unlike in Clear and Deinit. The speed is only logged and has
    // no influence on later calls.
    if (DeviceState *device = deviceFor(s, handle, "Sync")) {
        const Rule *rule = matchRule(s, Op::Sync, device->port, std::nullopt);
        result = rule ? rule->result : 0;
    }
    call.log(handle, format("Sync(%d,%d)", handle, baudRate));
    return result;
}

int VTL_EraseFlashByHandle(int handle, uint32_t address, uint32_t length) {
    Call call;
    State &s = call.s;
    // Works in units of 64 KiB, so erasing a single byte clears the whole unit around it.
    return eraseUnits(s, handle, address, length, 65536, Op::Erase, "Erase");
}

int VTL_EraseFlashBy4KByHandle(int handle, uint32_t address, uint32_t length) {
    Call call;
    State &s = call.s;
    // Has its own Op, so rules for Erase do not count or affect 4 KiB erases.
    return eraseUnits(s, handle, address, length, 4096, Op::Erase4K, "Erase4K");
}

int VTL_WriteFlashByHandle(int handle, uint32_t address, const uint8_t *data, uint32_t length) {
    Call call;
    State &s = call.s;
    int result = -1;
    // The handle is checked before the arguments, so a call with a bad handle and a bad length
    // records two violations.
    DeviceState *device = deviceFor(s, handle, "Write");
    if (length > kMaxTransfer)
        violation(s, format("Write: length %u over 65536", length));
    else if (!data && length)
        violation(s, "Write: null buffer");
    else if (device) {
        std::vector<uint8_t> &flash = flashOf(s, device->port);
        const Rule *rule = matchRule(s, Op::Write, device->port, address);
        if (inFlash(flash, address, uint64_t(address) + length)) {
            Effect effect = rule ? rule->effect : Effect::Full;
            // Half rounds down, so a failed write of one byte with half effect changes nothing.
            // Effects other than Full and Half write no data.
            uint32_t done = effect == Effect::Full   ? length
                            : effect == Effect::Half ? length / 2
                                                     : 0;
            // Flash bits can go from 1 to 0 but not back, hence the AND. An erased 0xFF takes the
            // new byte as it is, while 0xF0 written over 0x0F leaves 0x00, so a forgotten erase
            // shows up in the contents.
            for (uint32_t i = 0; i < done; ++i) flash[address + i] &= data[i];
            result = rule ? rule->result : 0;
        }
        // Records all the bytes the caller passed, even if only half or none of them reached the
        // flash.
        s.writes.push_back(
            {handle, device->port, address, std::vector<uint8_t>(data, data + length), result});
    }
    call.log(handle, format("Write(%d,0x%08X,%u)=%d", handle, address, length, result));
    return result;
}

int VTL_ReadFlashByHandle(int handle, uint32_t address, uint8_t *data, uint32_t length) {
    Call call;
    State &s = call.s;
    int result = -1;
    DeviceState *device = deviceFor(s, handle, "Read");
    if (length > kMaxTransfer)
        violation(s, format("Read: length %u over 65536", length));
    else if (!data && length)
        violation(s, "Read: null buffer");
    else if (device) {
        std::vector<uint8_t> &flash = flashOf(s, device->port);
        const Rule *rule = matchRule(s, Op::Read, device->port, address);
        if (!inFlash(flash, address, uint64_t(address) + length)) {
            // The buffer is overwritten with a fixed byte, so a caller that ignores the result
            // does not find plausible old data in it.
            std::memset(data, kFailedReadFill, length);
        } else {
            Effect effect = rule ? rule->effect : Effect::Full;
            if (effect == Effect::None)
                std::memset(data, kFailedReadFill, length);
            else
                std::memcpy(data, flash.data() + address, length);
            if (effect == Effect::Corrupt && length) {
                // Without a chosen offset the last byte is hit, which also catches a comparison
                // that stops one byte early.
                uint32_t at = rule->corruptOffset.value_or(length - 1);
                // One flipped bit is enough, and it makes the byte differ whatever its value was.
                // An offset beyond this read leaves the data intact, though the rule has counted
                // the call.
                if (at < length) data[at] ^= 0x01;
            }
            result = rule ? rule->result : 0;
        }
    }
    call.log(handle, format("Read(%d,0x%08X,%u)=%d", handle, address, length, result));
    return result;
}

int VTL_SysRebootByHandle(int handle) {
    Call call;
    State &s = call.s;
    int result = -1;
    // The handle stays open after a reboot, so Deinit is still due.
    if (DeviceState *device = deviceFor(s, handle, "Reboot")) {
        const Rule *rule = matchRule(s, Op::Reboot, device->port, std::nullopt);
        result = rule ? rule->result : 0;
    }
    call.log(handle, format("Reboot(%d)=%d", handle, result));
    return result;
}

const char *VTL_GetMsgByHandle(int handle) {
    // The returned text stays valid until the next call for the handle on
    // the same thread, as the real library promises.
    thread_local std::map<int, std::string> returned;
    Call call;
    State &s = call.s;
    std::string text;
    // Handle -1 has a message of its own, for the case where no device could be opened, and asking
    // for it is no violation.
    if (handle == -1) {
        text = s.noHandleMessage;
    } else if (auto d = s.devices.find(handle); d != s.devices.end()) {
        if (!d->second.open)
            violation(s, format("Msg: device handle %d used after Deinit", handle));
        else if (auto m = s.deviceMessages.find(d->second.port); m != s.deviceMessages.end())
            text = m->second;
    } else if (auto p = s.parsers.find(handle); p != s.parsers.end()) {
        if (!p->second.open)
            violation(s, format("Msg: parser handle %d used after release", handle));
        else
            text = p->second.script.message;
    } else {
        violation(s, format("Msg: unknown handle %d", handle));
    }
    call.log(handle, format("Msg(%d)", handle));
    // The copy is per thread and per handle, so a worker on another thread cannot change the text
    // behind this pointer, and fetching the message of another handle leaves it alone.
    returned[handle] = text;
    return returned[handle].c_str();
}

int VTL_GenerateOTABuf(uint8_t *buffer, uint32_t bufferSize, uint32_t otaSize, int bootImageIndex) {
    Call call;
    State &s = call.s;
    int result = -1;
    if (!buffer) {
        violation(s, "GenOTA: null buffer");
    } else if (bufferSize != 4096) {
        violation(s, format("GenOTA: buffer size %u, not 4096", bufferSize));
    } else {
        // The call has neither a port nor an address, so a rule narrowed by one of them does not
        // match here.
        const Rule *rule = matchRule(s, Op::GenOTA, std::nullopt, std::nullopt);
        // Only the None effect leaves filler in the buffer; with another effect the real data is
        // written even if the rule's result reports failure.
        if (rule && rule->effect == Effect::None) {
            std::memset(buffer, kFailedOtaFill, bufferSize);
        } else {
            std::vector<uint8_t> data = FakeVtl::otaBuffer(otaSize, bootImageIndex);
            std::memcpy(buffer, data.data(), data.size());
        }
        result = rule ? rule->result : 0;
    }
    call.log(-1, format("GenOTA(%u,0x%08X,%d)=%d", bufferSize, otaSize, bootImageIndex, result));
    return result;
}

const char *VTL_GetVersion(void) {
    Call call;
    State &s = call.s;
    call.log(-1, "Version()");
    // Points into the shared state, so the text is good until setVersion() or reset() changes it.
    return s.version.c_str();
}

int VTL_SetDebugLevel(int level) {
    Call call;
    State &s = call.s;
    s.debugLevel = level;
    call.log(-1, format("Debug(%d)", level));
    return 0;
}

int VTL_FwParserInitHandle(void) {
    Call call;
    State &s = call.s;
    int handle = -1;
    // When creation is scripted to fail, -1 is returned and no number is used up, so the next
    // parser that is created still gets the expected handle.
    if (!s.defaultParser.initFails) {
        handle = s.nextParser++;
        ParserState &parser = s.parsers[handle];
        // Copied here, so one parser's script can be replaced by a path script without touching
        // the default or other parsers.
        parser.script = s.defaultParser;
    }
    call.log(handle, format("PInit()=%d", handle));
    return handle;
}

int VTL_FwParserSetFilePathByHandle(int handle, const char *path) {
    Call call;
    State &s = call.s;
    int result = -1;
    ParserState *parser = parserFor(s, handle, "PSetPath");
    if (parser && !path) {
        violation(s, "PSetPath: null path");
    } else if (parser) {
        // A script registered for exactly this path replaces the parser's copy as a whole, before
        // its setPathResult is used for the answer.
        if (auto it = s.pathParsers.find(path); it != s.pathParsers.end())
            parser->script = it->second;
        result = parser->script.setPathResult;
    }
    call.log(handle, format("PSetPath(%d,%s)=%d", handle, path ? path : "(null)", result));
    return result;
}

int VTL_FwParserFileParseByHandle(int handle) {
    Call call;
    State &s = call.s;
    int result = -1;
    if (ParserState *parser = parserFor(s, handle, "PParse")) {
        result = parser->script.parseResult;
        // The section count stays 0 and the file info null until a parse has returned 0; a later
        // failed parse takes both away again.
        parser->parsed = result == 0;
        // Runs while the fake's lock is held, so the hook must not call the library or FakeVtl
        // from this thread: they would wait for the same lock.
        if (parser->script.duringParse) parser->script.duringParse();
    }
    call.log(handle, format("PParse(%d)=%d", handle, result));
    return result;
}

int VTL_FwParserGetBinCntByHandle(int handle) {
    Call call;
    State &s = call.s;
    int count = 0;
    // The scripted count may differ from the number of sections, which allows a parser whose
    // answers disagree; without one the two are equal.
    if (ParserState *parser = parserFor(s, handle, "PBinCnt"); parser && parser->parsed)
        count = parser->script.binCount.value_or(int(parser->script.sections.size()));
    call.log(handle, format("PBinCnt(%d)=%d", handle, count));
    return count;
}

const SectionRecord *const *VTL_FwParserGetFileInfoByHandle(int handle) {
    Call call;
    State &s = call.s;
    const SectionRecord *const *result = nullptr;
    ParserState *parser = parserFor(s, handle, "PFileInfo");
    if (parser && parser->parsed && !parser->script.nullFileInfo) {
        // Built at the first request and then reused, so repeated calls return the same array and
        // earlier pointers stay valid until the parser is released.
        if (parser->pointers.empty()) {
            for (const SectionSpec &spec : parser->script.sections) {
                parser->records.push_back(buildRecord(spec));
                parser->pointers.push_back(parser->records.back().get());
            }
            parser->pointers.push_back(nullptr);  // keeps the array non-null when empty
        }
        result = parser->pointers.data();
    }
    call.log(handle, format("PFileInfo(%d)=%s", handle, result ? "ok" : "null"));
    return result;
}

uint32_t VTL_FwParserGetOtaAddrByHandle(int handle) {
    Call call;
    State &s = call.s;
    // Also the answer for an unknown or released handle, in which case parserFor() has recorded
    // the violation.
    uint32_t value = 0xFFFFFFFFu;
    if (ParserState *parser = parserFor(s, handle, "POtaAddr")) value = parser->script.otaAddress;
    call.log(handle, format("POtaAddr(%d)=0x%08X", handle, value));
    return value;
}

uint32_t VTL_FwParserGetOtaSizeByHandle(int handle) {
    Call call;
    State &s = call.s;
    uint32_t value = 0xFFFFFFFFu;
    if (ParserState *parser = parserFor(s, handle, "POtaSize")) value = parser->script.otaSize;
    call.log(handle, format("POtaSize(%d)=0x%08X", handle, value));
    return value;
}

int VTL_FwParserCheckCombinedImgByHandle(int handle) {
    Call call;
    State &s = call.s;
    int result = -1;
    // The scripted value is returned whether or not the file was parsed; a bad handle gives -1.
    if (ParserState *parser = parserFor(s, handle, "PCheck")) result = parser->script.combinedCheck;
    call.log(handle, format("PCheck(%d)=%d", handle, result));
    return result;
}

int VTL_FwParserGetImgInfoByHandle(int handle, int imageIndex, uint32_t *fileOffset,
                                   uint32_t *length) {
    Call call;
    State &s = call.s;
    // Starting value for an unusable handle or an index other than 0 and 1. With valid pointers
    // both outputs are still written, as 0.
    ImageInfo info{-1, 0, 0};
    ParserState *parser = parserFor(s, handle, "PImgInfo");
    if (!fileOffset || !length) {
        violation(s, "PImgInfo: null output");
    } else {
        if (parser && (imageIndex == 0 || imageIndex == 1))
            info = parser->script.images[imageIndex];
        *fileOffset = info.offset;
        *length = info.length;
    }
    call.log(handle, format("PImgInfo(%d,%d)=%d,0x%08X,0x%08X", handle, imageIndex, info.result,
                            info.offset, info.length));
    return info.result;
}

int VTL_FwParserDeinitByHandle(int handle) {
    Call call;
    State &s = call.s;
    int result = -1;
    if (handle != -1) {
        if (ParserState *parser = parserFor(s, handle, "PDeinit")) {
            // The entry stays in the table, so a second release or later use is reported as use
            // after release.
            parser->open = false;
            // Free the records so that a reader after the release is caught
            // by AddressSanitizer.
            parser->pointers.clear();
            // clear() alone keeps the array's memory, and a read through the old array pointer
            // would then go unnoticed.
            parser->pointers.shrink_to_fit();
            parser->records.clear();
            result = 0;
        }
    }
    call.log(handle, format("PDeinit(%d)", handle));
    return result;
}

int VTL_GetDeviceInfoByHandle(int handle, VTL_DeviceInfo *info) {
    State &s = state();
    // Takes the lock and adds its log line directly instead of through Call; both happen under the
    // same lock, so the order in the log still holds.
    Lock lock(s.mutex);
    int result = -1;
    if (!info) {
        violation(s, "Info: null info");
    } else if (DeviceState *device = deviceFor(s, handle, "Info")) {
        const Rule *rule = matchRule(s, Op::Info, device->port, std::nullopt);
        result = rule ? rule->result : 0;
        // The caller has to set size before the call, and it must reach at least to the end of
        // uid. A rule with a result other than 0 skips this check and leaves the structure
        // untouched.
        if (result == 0 && info->size >= offsetof(VTL_DeviceInfo, uid) + sizeof info->uid) {
            VTL_DeviceInfo answer{};
            answer.size = info->size;
            answer.protocol_version = 2;
            answer.flash_size = uint32_t(flashOf(s, device->port).size());
            answer.large_erase_unit = 65536;
            answer.small_erase_unit = 4096;
            answer.uid_length = 1;
            // The port serves as the one-byte uid, so two devices can be told apart by it.
            answer.uid[0] = uint8_t(device->port);
            // Copies no more than the caller's size and no more than the answer holds, so a
            // structure of another length is neither overrun nor read past. The size field keeps
            // the caller's value.
            std::memcpy(info, &answer, std::min<size_t>(info->size, sizeof answer));
        } else if (result == 0) {
            violation(s, "Info: size too small");
            result = -1;
        }
    }
    logCall(s, handle, format("Info(%d)=%d", handle, result));
    return result;
}

}  // extern "C"
