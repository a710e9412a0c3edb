// Scripted fake of the Vantrel device library for the tool's tests.
//
// The static library `fake_vtl` defines all 23 VTL_* functions (C linkage).
// A test executable links it in place of libvtl.so and drives it through the
// control object returned by fakeVtl():
//
//   auto &fake = fakevtl::fakeVtl();
//   fake.reset();                                     // between tests
//   fake.parser().sections = {{.id = 1, .dataSize = 100}};
//   fake.parser().otaAddress = 0x1000;
//   fake.initResults(-1, 7);                          // 7 failed connection tries
//   fake.fail(Op::Write).at(0x10000).nth(2);          // 2nd write at 0x10000 fails
//   fake.fail(Op::Erase).times(3).withEffect();       // erases, then reports failure
//   fake.corruptRead().at(0).times(1);                // one read comes back with a bit flipped
//   ... run the code under test ...
//   EXPECT_THAT(fake.calls(), ElementsAre("PInit()=101", ...));
//   EXPECT_TRUE(fake.violations().empty());
//
// Devices. Every port number has its own in-memory NOR flash (default size
// 4 MiB, all 0xFF), created on first use. Erase sets every 64 KiB (or 4 KiB)
// unit that the range touches to 0xFF; a write ANDs its bytes into flash
// (it can only clear bits). An operation that reaches past the end of the
// flash fails with -1 and changes nothing. Device handles count 1, 2, 3...,
// parser handles 101, 102, ...; no number is ever reused, so a handle used
// after its release is caught.
//
// Call log. Every call is logged as one compact string, in call order:
//   "Init(3,921600)=1"   "Deinit(1)"   "Clear(1)"   "Sync(1,1500000)"
//   "Erase(1,0x00010000,65536)=0"     "Erase4K(1,0x00001000,4096)=0"
//   "Write(1,0x00010000,65536)=0"     "Read(1,0x00000000,4096)=0"
//   "Reboot(1)=0"   "Msg(1)"   "GenOTA(4096,0x00001000,1)=0"
//   "Version()"   "Debug(2)"   "Info(1)=0"
//   "PInit()=101"   "PSetPath(101,/tmp/a.img)=0"   "PParse(101)=0"
//   "PBinCnt(101)=3"   "PFileInfo(101)=ok" (or "=null")
//   "POtaAddr(101)=0x00001000"   "POtaSize(101)=0xFFFFFFFF"   "PCheck(101)=1"
//   "PImgInfo(101,0)=0,0x00000000,0x00010000" (result, offset, length)
//   "PDeinit(101)"
// VTL_GetDeviceInfoByHandle answers protocol 2, the flash size of the
// handle's port (see setFlashSize), 64 KiB and 4 KiB erase units, no chip
// id and a uid of the port number.
//
// Tests may add their own entries with note() (a recording clock adds
// "Sleep(1000)"), so pauses show in the sequence between the calls.
//
// Violations. Misuse that a real library could not be trusted with is
// recorded as a text in violations(): a read or write of more than 65,536
// bytes, a device operation with an unknown, released or parser handle, a
// parser operation with an unknown or released parser handle, a release of a
// handle that is not open, a GenerateOTABuf buffer size other than 4096, a
// null buffer. Calls with -1 are accepted where the tool is meant to make
// them: Deinit, Clear, Msg and parser Deinit/Msg. A violating call still gets
// an answer (-1, or nothing) so that the code under test goes on.
//
// Thread-safety: every VTL_* function and every member of FakeVtl takes one
// global lock, so two workers may call the fake at the same time, each with
// its own handles. Script the fake before the threads start and inspect it
// after they end. References returned by flash() and parser() are not
// guarded: use them only while no thread calls the fake.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fakevtl {

enum class Op {
    Init,
    Deinit,
    Clear,
    Sync,
    Erase,
    Erase4K,
    Write,
    Read,
    Reboot,
    GenOTA,
    Info,  // VTL_GetDeviceInfoByHandle: a failing rule plays a library that cannot tell
    // Parser operations that have a scriptable result use ParserScript instead.
};

// What a matching scripted call does.
enum class Effect {
    None,     // no effect on flash: the call only reports its result
    Full,     // the call does its work on flash, then reports its result
    Half,     // write/erase: only the first half of the range is done
    Corrupt,  // read: succeeds (0) but one byte of the data has bit 0 flipped
};

// One scripted rule. Built through FakeVtl::fail() / corruptRead() and its
// chained setters. A rule matches calls of its operation that pass its
// filters (address, port); it counts every matching call from 1 and fires
// on calls first .. first+count-1 (count -1: from first on, for ever).
struct Rule {
    Op op = Op::Write;
    std::optional<uint32_t> address;
    std::optional<int> port;
    int first = 1;
    int count = 1;
    int result = -1;
    Effect effect = Effect::None;
    std::optional<uint32_t> corruptOffset;  // default: the last byte read
    int seen = 0;                           // matching calls so far
};

// Chained setters of a rule: fake.fail(Op::Read).at(0).nth(3).times(2).
class RuleBuilder {
  public:
    explicit RuleBuilder(Rule *rule) : rule_(rule) {}
    RuleBuilder &at(uint32_t address);  // only calls at this flash address
    RuleBuilder &port(int port);        // only calls on a device of this port
    RuleBuilder &nth(int n);    // start at the n-th matching call (1-based); once unless times()
    RuleBuilder &times(int n);  // fire on n calls (from nth, default the first)
    RuleBuilder &always();      // fire on every call (from nth on)
    RuleBuilder &result(int value);      // the value returned (default -1; Corrupt: 0)
    RuleBuilder &withEffect();           // do the work, then report the result
    RuleBuilder &halfEffect();           // do half the work (write/erase), then report
    RuleBuilder &byte(uint32_t offset);  // Corrupt: which byte of the read data

  private:
    Rule *rule_;
};

// A section record as a test describes it; the fake turns it into a real
// 64-byte little-endian record (magic, CRCs and flags hold junk values that
// the tool must not read).
struct SectionSpec {
    int32_t version = 0;
    uint32_t id = 0;
    uint32_t dataSize = 0;
    uint32_t sramOffs = 0;
    uint32_t attribute = 0;
    uint32_t nextSection = 0;
    std::array<uint8_t, 24> privateData{};
};

// The 64 bytes of the record that a SectionSpec describes.
std::array<uint8_t, 64> encodeSection(const SectionSpec &spec);

struct ImageInfo {
    int result = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
};

// How a parser instance answers. fake.parser() is used for every path that
// has no entry of its own in fake.parserForPath(path).
struct ParserScript {
    bool initFails = false;  // VTL_FwParserInitHandle returns -1
    int setPathResult = 0;
    int parseResult = 0;
    std::vector<SectionSpec> sections;
    std::optional<int> binCount;  // default: sections.size()
    bool nullFileInfo = false;    // VTL_FwParserGetFileInfoByHandle returns null
    uint32_t otaAddress = 0xFFFFFFFFu;
    uint32_t otaSize = 0xFFFFFFFFu;
    int combinedCheck = 0;
    ImageInfo images[2];
    std::string message;  // VTL_GetMsgByHandle(parser handle)
    // Run while VTL_FwParserFileParseByHandle "reads" the file (under the
    // fake's lock: it must not call the fake), e.g. to change the file then.
    std::function<void()> duringParse;
};

// One logged call.
struct CallRecord {
    std::string text;
    int handle = -1;  // the handle the call named or created (-1: none)
    std::thread::id thread;
};

// What one VTL_WriteFlashByHandle carried.
struct WriteRecord {
    int handle = -1;
    int port = -1;
    uint32_t address = 0;
    std::vector<uint8_t> data;
    int result = 0;
};

// The control surface. It holds no state of its own: everything lives in
// the fake library's one global state, behind its lock.
class FakeVtl {
  public:
    // Back to the state of a fresh process: no devices, no rules, no log,
    // default parser script, handle counters restarted.
    void reset();

    // ---- scripting -------------------------------------------------------
    RuleBuilder fail(Op op);
    RuleBuilder corruptRead();
    // The first `count` connection tries (VTL_InitHandle) answer `value`.
    void initResults(int value, int count);
    ParserScript &parser();
    ParserScript &parserForPath(const std::string &path);
    // VTL_GetMsgByHandle text for the device handles of a port.
    void setDeviceMessage(int port, const std::string &text);
    // VTL_GetMsgByHandle(-1) text (for every thread).
    void setNoHandleMessage(const std::string &text);
    void setVersion(const std::string &text);
    // Size of flashes created from now on (default 4 MiB).
    void setFlashSize(uint32_t bytes);

    // ---- flash -----------------------------------------------------------
    // The flash of a port (created erased on first use).
    std::vector<uint8_t> &flash(int port);
    void presetFlash(int port, uint32_t address, const std::vector<uint8_t> &bytes);
    std::vector<uint8_t> flashBytes(int port, uint32_t address, uint32_t length);

    // ---- inspection ------------------------------------------------------
    std::vector<std::string> calls() const;
    std::vector<std::string> callsFor(int handle) const;
    std::vector<std::string> callsOnThread(std::thread::id thread) const;
    std::vector<CallRecord> records() const;
    std::vector<WriteRecord> writes() const;
    std::vector<std::string> violations() const;
    // Handles created and not yet released (device and parser).
    std::vector<int> openHandles() const;
    int lastDebugLevel() const;
    // The 4,096 bytes that VTL_GenerateOTABuf produces for these arguments.
    static std::vector<uint8_t> otaBuffer(uint32_t otaSize, int bootImageIndex);

    // Appends a test's own entry to the log (e.g. "Sleep(100)").
    void note(const std::string &text);
};

FakeVtl &fakeVtl();

}  // namespace fakevtl
