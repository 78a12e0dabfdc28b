// The fault campaign: every family x every operation that talks to the instrument x every fault
// the simulated instrument can inject, at every transfer of the operation.
//
// Expected outcomes are not listed per operation. Each operation is described by its kind and
// the requests a clean run makes; a small model plays the fault through those requests (which
// transfer it hits, what that request then skips, whether the pipes drop) and derives the
// status, the frames that must have reached the instrument, the samples a capture must hold and
// whether out-parameters are written.
#include "analyzer/analyzers.h"
#include "reliability/fake_module.h"
#include "sim/bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace Korvel;
using Sim::Fault;
using Sim::FaultKind;
using Sim::FaultTarget;
using Sim::FaultTiming;
using Testing::RecordingModule;

// Plants one fault at a chosen transfer of an operation and compares the outcome with a
// prediction. The operations table gives each call a Kind and the requests of a clean run,
// faultCases lists the faults for one position, and model walks the requests with a fault to yield
// an Expected. The test then holds status, frames, port, output buffer and module against it. The
// Kind decides how a failure spreads: a capture goes on fetching, a bus monitor stops when its
// start fails, and a split write skips the rest of the failed piece. Every run has a fresh
// Station, so nothing carries over.
enum class Kind {
    SendOnly,   // one write, no reply
    Get,        // write and read into the library's own buffer; out-parameters written always
    HostBuffer, // write and read straight into the host's buffer (Ping, I2C_Master_Read)
    Capture,    // start, then one fetch per block
    BusMonitor, // start with a one-byte reply, then two fetches per block
    SplitWrite, // a chain of write requests
};

// Keep this a multiple of 50: the request lists divide by 50 to count blocks, and checkSamples
// looks at whole blocks.
constexpr std::uint16_t kCaptureSamples = 150; // three blocks
// The piece lengths given to chain in the I2C_Master_Write entry are written out by hand and must
// add up to this.
constexpr std::uint8_t kWriteLength = 150;     // I2C_Master_Write: pieces of 64, 64, 22
constexpr std::uint8_t kPacketLength = 100;    // I2C_WritePacket: a chain of 57 + 43

// One host buffer for all out-parameters of a call, filled with a sentinel so that untouched bytes
// can be told from written zeros. The regions start at 0, 4096 and 8192; a trace of 150 samples
// takes 300 bytes, so regions do not overlap.
struct Outputs {
    static constexpr std::uint8_t kSentinel = 0xEE;
    std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(16384, kSentinel);
    template <typename T> T* at(std::size_t offset) {
        return reinterpret_cast<T*>(bytes.data() + offset);
    }
    // Reads sample i of the trace that starts at byte `region`; an untouched sample reads as
    // 0xEEEE.
    std::uint16_t word(std::size_t region, std::size_t i) const {
        std::uint16_t w;
        std::memcpy(&w, bytes.data() + region + 2 * i, 2);
        return w;
    }
};
constexpr std::size_t kFirstTrace = 0;
constexpr std::size_t kSecondTrace = 4096;
constexpr std::size_t kScalars = 8192; // out-parameters of the get operations

// One request of a clean run: a write, maybe followed by a read of `reply` bytes. `group`
// names the block of a capture (and its trace), or the piece of a split write.
struct Request {
    bool reads = false;
    std::uint32_t reply = 0;
    // The bus monitor's start request uses -1, which keeps it apart from block 0.
    int group = 0;
    std::uint8_t traceCode = 0;
    std::size_t traceRegion = 0;
};

struct Operation {
    const char* name;
    Kind kind;
    // Says whether a family has the operation. Where it does not, the call must return 0, send
    // nothing and leave the host buffer alone.
    std::function<bool(const FamilyProfile&)> offered;
    std::function<std::vector<Request>(const FamilyProfile&)> requests;
    std::function<std::int32_t(AnalyzerBase&, Outputs&)> call;
    // The bytes from kScalars that are compared after the call. Padding between two out-parameters
    // is included, which does no harm because it keeps the sentinel in every run.
    std::size_t outputBytes = 0; // Get and HostBuffer: the out-parameter bytes at kScalars
};

bool always(const FamilyProfile&) {
    return true;
}

std::vector<Request> sendOnly(const FamilyProfile&) {
    return {{}};
}
std::function<std::vector<Request>(const FamilyProfile&)> get(std::uint32_t n) {
    return [n](const FamilyProfile&) { return std::vector<Request>{{true, n}}; };
}

// A one-trace capture: the start request, then one fetch per block of the trace `code`.
std::vector<Request> captureRequests(std::uint8_t code) {
    std::vector<Request> r{{}};
    for (int b = 0; b < kCaptureSamples / 50; ++b) {
        r.push_back({true, 100, b, code, kFirstTrace});
    }
    return r;
}

// Seven requests, all with a reply: the start, then a fetch from each trace for each of the three
// blocks. The alternating order matters, because the fault position counts through it.
std::vector<Request> busMonitorRequests(const FamilyProfile&) {
    std::vector<Request> r{{true, 1, -1}};
    for (int b = 0; b < kCaptureSamples / 50; ++b) {
        r.push_back({true, 100, b, TRACE_CODE_FIRST, kFirstTrace});
        r.push_back({true, 100, b, TRACE_CODE_SECOND, kSecondTrace});
    }
    return r;
}

// Frames of a chained write: at most 57 payload bytes each, one group per piece.
std::vector<Request> chain(std::initializer_list<std::size_t> pieces) {
    std::vector<Request> r;
    int piece = 0;
    for (std::size_t length : pieces) {
        for (std::size_t done = 0; done < length || (length == 0 && done == 0);
             done += PAYLOAD_CAPACITY) {
            r.push_back({false, 0, piece});
            if (length == 0) {
                break;
            }
        }
        ++piece;
    }
    return r;
}

std::vector<std::uint8_t> payload(std::size_t n) {
    std::vector<std::uint8_t> data(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Steps of 13 modulo 256 do not repeat within 256 bytes, so a lost, doubled or swapped
        // byte in a write of up to 150 bytes changes the comparison.
        data[i] = static_cast<std::uint8_t>(i * 13 + 1);
    }
    return data;
}

// The name of an entry is also a key: delivered() and the payload check look operations up by it,
// so a renamed entry would lose its check or be compared with the wrong length. The trailing
// number, where there is one, is outputBytes.
std::vector<Operation> operations() {
    using A = AnalyzerBase;
    using O = Outputs;
    return {
        {"Ping", Kind::HostBuffer, always, get(20),
         [](A& a, O& o) { return a.Ping(o.at<std::uint8_t>(kScalars)); }, 20},
        {"VCC_Monitor", Kind::Capture, always,
         [](const FamilyProfile& p) { return captureRequests(p.VccChannelMap[0]); },
         [](A& a, O& o) {
             return a.VCC_Monitor(0, kCaptureSamples, o.at<std::uint16_t>(kFirstTrace));
         }},
        {"VCC_Monitor_Config", Kind::SendOnly, always, sendOnly,
         [](A& a, O& o) { return a.VCC_Monitor_Config(3, o.at<double>(kScalars)); }},
        {"VCC_Monitor_Config_Status", Kind::Get, always, get(1),
         [](A& a, O& o) { return a.VCC_Monitor_Config_Status(o.at<double>(kScalars)); }, 8},
        {"I2C_Monitor", Kind::BusMonitor, always, busMonitorRequests,
         [](A& a, O& o) {
             return a.I2C_Monitor(0, kCaptureSamples, o.at<std::uint16_t>(kFirstTrace),
                                  o.at<std::uint16_t>(kSecondTrace));
         }},
        {"I2C_Monitor_Config", Kind::SendOnly, always, sendOnly,
         [](A& a, O& o) { return a.I2C_Monitor_Config(3, o.at<double>(kScalars)); }},
        {"I2C_Monitor_Config_Status", Kind::Get, always, get(1),
         [](A& a, O& o) { return a.I2C_Monitor_Config_Status(o.at<double>(kScalars)); }, 8},
        {"I2C_Bus_Direction", Kind::SendOnly, always, sendOnly,
         [](A& a, O&) { return a.I2C_Bus_Direction(1); }},
        {"I2C_Bus_Direction_Status", Kind::Get, always, get(1),
         [](A& a, O& o) { return a.I2C_Bus_Direction_Status(o.at<std::uint8_t>(kScalars)); }, 1},
        {"I2C_Master_Config", Kind::SendOnly, always, sendOnly,
         [](A& a, O&) { return a.I2C_Master_Config(400, 1, 0x1234); }},
        {"I2C_Master_Config_status", Kind::Get, always, get(7),
         [](A& a, O& o) {
             // The three out-parameters sit at offsets 0, 2 and 4 so that the 16-bit ones are
             // aligned. Byte 3 belongs to none of them, which is why seven reply bytes go with six
             // output bytes here.
             return a.I2C_Master_Config_status(o.at<std::uint16_t>(kScalars),
                                               o.at<std::uint8_t>(kScalars + 2),
                                               o.at<std::uint16_t>(kScalars + 4));
         },
         6},
        {"I2C_WritePacket", Kind::SplitWrite, always,
         [](const FamilyProfile&) { return chain({kPacketLength}); },
         [](A& a, O&) {
             const auto data = payload(kPacketLength);
             return a.I2C_WritePacket(0xA0, data.data(), kPacketLength, 1, 1);
         }},
        {"I2C_Master_Write", Kind::SplitWrite, always,
         [](const FamilyProfile&) {
             return chain({64, 64, 22});
         },
         [](A& a, O&) {
             const auto data = payload(kWriteLength);
             return a.I2C_Master_Write(0xA0, data.data(), kWriteLength, 1, 1);
         }},
        {"I2C_Master_Read", Kind::HostBuffer, always, get(16),
         [](A& a, O& o) { return a.I2C_Master_Read(0xA0, o.at<std::uint8_t>(kScalars), 16, 1, 1); },
         16},
        {"I2C_Slave_Config_Status", Kind::Get, always, get(3),
         [](A& a, O& o) {
             return a.I2C_Slave_Config_Status(o.at<std::uint8_t>(kScalars),
                                              o.at<std::uint16_t>(kScalars + 2));
         },
         4},
        {"I2C_Slave_Config", Kind::SendOnly, always, sendOnly,
         [](A& a, O&) { return a.I2C_Slave_Config(0x50, 0x1234); }},
        {"I2C_Slave_EEPROM_Write", Kind::SendOnly, always, sendOnly,
         [](A& a, O&) { return a.I2C_Slave_EEPROM_Write(0x10, 0xAB, 1); }},
        {"I2C_Slave_EEPROM_Read", Kind::Get, always, get(1),
         [](A& a, O& o) { return a.I2C_Slave_EEPROM_Read(0x10, o.at<std::uint8_t>(kScalars), 1); },
         1},
        {"Sig_Mode", Kind::SendOnly, always, sendOnly, [](A& a, O&) { return a.Sig_Mode(0, 1); }},
        {"Sig_Mode_Status", Kind::Get, always, get(1),
         [](A& a, O& o) { return a.Sig_Mode_Status(0, o.at<std::uint8_t>(kScalars)); }, 1},
        {"Sig_Monitor", Kind::Capture, [](const FamilyProfile& p) { return p.offersSigMonitor; },
         [](const FamilyProfile&) { return captureRequests(9); },
         [](A& a, O& o) {
             return a.Sig_Monitor(9, kCaptureSamples, o.at<std::uint16_t>(kFirstTrace));
         }},
        {"Sig_Drive", Kind::SendOnly, always, sendOnly, [](A& a, O&) { return a.Sig_Drive(0, 1); }},
        {"Sig_Read", Kind::Get, always, get(1),
         [](A& a, O& o) { return a.Sig_Read(0, o.at<std::uint8_t>(kScalars)); }, 1},
        {"Sig_Meas_PullUP", Kind::Get,
         [](const FamilyProfile& p) { return p.offersPullUpMeasurement; }, get(2),
         [](A& a, O& o) { return a.Sig_Meas_PullUP(0, o.at<std::uint16_t>(kScalars)); }, 2},
        {"I2C_Bus_Meas_PullUP", Kind::Get, always, get(2),
         [](A& a, O& o) { return a.I2C_Bus_Meas_PullUP(1, o.at<std::uint16_t>(kScalars)); }, 2},
        {"Sig_Analogue_Monitor", Kind::Capture,
         [](const FamilyProfile& p) { return p.offersAnalogueMonitor; },
         [](const FamilyProfile& p) { return captureRequests(p.AnalogueSignalMap(0)); },
         [](A& a, O& o) {
             return a.Sig_Analogue_Monitor(0, kCaptureSamples, o.at<std::uint16_t>(kFirstTrace));
         }},
    };
}

// ---- The model -------------------------------------------------------------------------

struct FaultCase {
    std::string name;
    Fault fault;
    // Tells which transfers the fault's skip counts: reads if true, writes if false.
    bool hitsReads;
};

// Lists every fault for one position, where `skip` transfers of the fault's direction pass before
// it strikes. There are two time-outs, one short reply for each length below longestReply, and
// twelve combinations of three errors, two timings and two directions. Ping with its 20-byte reply
// gets 34 cases.
std::vector<FaultCase> faultCases(std::uint32_t skip, std::uint32_t longestReply) {
    std::vector<FaultCase> cases;
    const auto add = [&](std::string name, Fault f, bool reads) {
        // The fault was passed by value, so setting its position here leaves the caller's copy
        // alone.
        f.skip = skip;
        cases.push_back({name + " #" + std::to_string(skip), f, reads});
    };
    add("write time-out", {FaultKind::WriteTimeout}, false);
    add("read time-out", {FaultKind::ReadTimeout}, true);
    // Stops below the full length, since a reply of longestReply bytes would not be short. An
    // operation without replies gets no such case.
    for (std::uint32_t k = 0; k < longestReply; ++k) {
        add("short reply " + std::to_string(k), {FaultKind::ShortReply, FaultTiming::AtOnce, k},
            true);
    }
    for (auto kind : {FaultKind::EndOfFile, FaultKind::InvalidHandle, FaultKind::OtherError}) {
        for (auto timing : {FaultTiming::AtOnce, FaultTiming::AtCompletion}) {
            for (auto target : {FaultTarget::Write, FaultTarget::Read}) {
                Fault f{kind, timing};
                f.target = target;
                std::string name = kind == FaultKind::EndOfFile       ? "end of file"
                                   : kind == FaultKind::InvalidHandle ? "invalid handle"
                                                                      : "other error";
                name += target == FaultTarget::Write ? " on write" : " on read";
                name += timing == FaultTiming::AtOnce ? " at once" : " at completion";
                add(name, f, target == FaultTarget::Read);
            }
        }
    }
    return cases;
}

// Short means that the read succeeded with fewer bytes than asked for; Failed covers a write or a
// read that broke; NotSent marks a request the library must skip after an earlier failure.
enum class RequestFate { Done, Short, Failed, NotSent };

struct Expected {
    // 1 is success, 0 is failure and 2 is a reply that came back short.
    std::int32_t status = 1;
    std::size_t framesLogged = 0;
    bool dropped = false;
    std::vector<RequestFate> fates;
    std::vector<std::uint32_t> received; // bytes each read brought
};

// Plays one fault through the clean request list and returns what the library must report and what
// the instrument must have seen. The fault strikes at most once, which `consumed` records. A skip
// beyond the last transfer leaves every request Done and the status 1.
Expected model(Kind kind, const std::vector<Request>& requests, const FaultCase& fc) {
    Expected e;
    std::uint32_t writes = 0;
    std::uint32_t reads = 0;
    bool consumed = false;
    bool failed = false;
    bool startFailed = false;
    bool shortReply = false;
    // Pieces are numbered from 0, so -1 matches none of them until a request fails.
    int failedPiece = -1;
    for (const Request& r : requests) {
        RequestFate fate = RequestFate::Done;
        std::uint32_t got = r.reply;
        // Skipped requests never reach the counters below. After a failure in a split write only
        // the same piece is skipped: with groups 0, 0, 1, 1, 2 and the first write failing, the
        // second request is not sent, the other three are, and the status is 0.
        if (e.dropped || (kind == Kind::SplitWrite && r.group == failedPiece) ||
            (kind == Kind::BusMonitor && startFailed)) {
            fate = RequestFate::NotSent;
        } else {
            // The order of the conditions matters: `writes` goes up only while a write fault is
            // still pending, so it holds the number of writes already let through. With skip 1 on
            // a capture, the start passes and the first fetch's write is hit.
            const bool writeHit = !consumed && !fc.hitsReads && writes++ == fc.fault.skip;
            if (writeHit) {
                consumed = true;
                fate = RequestFate::Failed;
            } else {
                // A failed write leaves no frame in the instrument's log, but a failed read does,
                // because its request had already gone out.
                ++e.framesLogged;
                if (r.reads) {
                    const bool readHit = !consumed && fc.hitsReads && reads++ == fc.fault.skip;
                    if (readHit) {
                        consumed = true;
                        if (fc.fault.kind == FaultKind::ShortReply) {
                            got = std::min(fc.fault.shortLength, r.reply);
                            // A limit at or above the reply length shortens nothing. A limit of 5
                            // on the bus monitor's one-byte start gives min(5, 1) = 1, so the
                            // request is Done, yet the fault is used up.
                            fate = got < r.reply ? RequestFate::Short : RequestFate::Done;
                        } else {
                            fate = RequestFate::Failed;
                        }
                    }
                }
            }
            if (fate == RequestFate::Failed && fc.fault.kind == FaultKind::InvalidHandle) {
                // Only an invalid handle closes the pipes. The later requests of the same call are
                // then NotSent, whereas after another error a capture goes on to its next block.
                e.dropped = true;
            }
        }
        // Bytes of a failed read count as not received, so checkSamples expects zeros for that
        // block.
        if (fate == RequestFate::NotSent || fate == RequestFate::Failed) {
            got = 0;
            failed = true;
            failedPiece = r.group;
        }
        // The bus monitor goes on only when its start brought its byte.
        if (kind == Kind::BusMonitor && r.group == -1 && fate != RequestFate::Done) {
            failed = true;
            startFailed = true;
        }
        shortReply = shortReply || fate == RequestFate::Short;
        e.fates.push_back(fate);
        e.received.push_back(got);
    }
    switch (kind) {
    case Kind::SendOnly:
    // These kinds have no replies, so a short one cannot occur and the status is 0 or 1.
    case Kind::SplitWrite:
        e.status = failed ? 0 : 1;
        break;
    default:
        // Failure outranks a short reply, so 2 is reported only when no request failed or was
        // skipped.
        e.status = failed ? 0 : shortReply ? 2 : 1;
    }
    return e;
}

// ---- The campaign ------------------------------------------------------------------------

struct Station {
    std::unique_ptr<Sim::Bench> bench = std::make_unique<Sim::Bench>();
    std::size_t id;
    // Points into the slot owned by the bench's instrument, so it is valid only as long as the
    // bench is. The bench is declared first and is thus destroyed after the analyzer that works on
    // it.
    RecordingModule* module;
    std::unique_ptr<AnalyzerBase> analyzer;

    explicit Station(FamilyType family) {
        bench->clock().setVirtual(true);
        id = bench->attach(family);
        auto owned = std::make_unique<RecordingModule>();
        // The pointer has to be taken before the module is moved into the instrument.
        module = owned.get();
        bench->instrument(id).setModuleSlot(std::move(owned));
        analyzer = makeAnalyzer(family, *bench);
    }
    Sim::Instrument& instrument() { return bench->instrument(id); }
};

std::string describe(const char* family, const Operation& op, const std::string& fault) {
    std::ostringstream s;
    s << family << " / " << op.name << " / " << fault;
    return s.str();
}

// What the out-parameters of a get operation hold when no reply byte arrived.
std::vector<std::uint8_t> emptyReplyOutputs(FamilyType family, const Operation& op) {
    Station run(family);
    EXPECT_EQ(run.analyzer->OpenUSBPort(), 1);
    Fault f{FaultKind::ShortReply, FaultTiming::AtOnce, 0};
    run.instrument().injectFault(f);
    Outputs out;
    EXPECT_EQ(op.call(*run.analyzer, out), 2) << op.name;
    return {out.bytes.begin() + kScalars, out.bytes.begin() + kScalars + op.outputBytes};
}

std::size_t g_runs = 0;

// What a set request that reported success must have left in the instrument.
const std::map<std::string, std::function<bool(Sim::Instrument&)>>& delivered() {
    static const std::map<std::string, std::function<bool(Sim::Instrument&)>> checks = {
        {"I2C_Slave_EEPROM_Write",
         [](Sim::Instrument& i) { return i.eepromByte(1, 0x10) == 0xAB; }},
        {"I2C_Bus_Direction", [](Sim::Instrument& i) { return i.busDirection() == 1; }},
        {"I2C_Master_Config",
         [](Sim::Instrument& i) {
             const auto m = i.masterConfig();
             return m.frequencyTimes1000 == 400000 && m.setting == 1 && m.parameter == 0x1234;
         }},
        {"I2C_Slave_Config",
         [](Sim::Instrument& i) {
             const auto c = i.slaveConfig();
             return c.setting == 0x50 && c.parameter == 0x1234;
         }},
    };
    return checks;
}

// Compares every fetched block with what the instrument sent and how much of it arrived. Samples
// that did not arrive must be zero, not the sentinel, so a capture has to clear them itself.
void checkSamples(const std::string& what, const Outputs& out, const std::vector<Request>& requests,
                  const Expected& e) {
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const Request& r = requests[i];
        // A reply of 100 bytes marks a block fetch; the start request is passed over, with or
        // without its one-byte reply.
        if (!r.reads || r.reply != 100) {
            continue;
        }
        for (std::size_t k = 0; k < 50; ++k) {
            const std::size_t sample = static_cast<std::size_t>(r.group) * 50 + k;
            // An instrument whose start request never arrived has no capture: it sends zeros.
            const bool started = e.fates.front() == RequestFate::Done;
            const std::uint16_t sent = started ? Testing::rampSample(r.traceCode, sample) : 0;
            std::uint16_t expected = 0;
            // Samples travel low byte first. With 5 bytes received, samples 0 and 1 are whole,
            // sample 2 has only its low byte and the rest are zero.
            if (2 * k + 1 < e.received[i]) {
                expected = sent;
            } else if (2 * k < e.received[i]) {
                expected = sent & 0xFF; // only the low byte arrived
            }
            ASSERT_EQ(out.word(r.traceRegion, sample), expected)
                << what << ": sample " << sample << " of trace " << int(r.traceCode);
        }
    }
}

TEST(FaultCampaign, EveryFaultAgainstEveryOperationOfEveryFamily) {
    for (const FamilyProfile& profile : kFamilies) {
        const char* family = profile.name.data();
        for (const Operation& op : operations()) {
            const auto requests = op.requests(profile);
            // Each request begins with a write, so the number of writes is the number of requests.
            std::uint32_t writesInRun = static_cast<std::uint32_t>(requests.size());
            std::uint32_t readsInRun = 0;
            std::uint32_t longestReply = 0;
            for (const auto& r : requests) {
                readsInRun += r.reads ? 1 : 0;
                longestReply = std::max(longestReply, r.reply);
            }
            const std::vector<std::uint8_t> empty = (op.kind == Kind::Get && op.offered(profile))
                                                        ? emptyReplyOutputs(profile.type, op)
                                                        : std::vector<std::uint8_t>{};
            // A fault at every transfer of the run, and one past it (which must not hit).
            const std::uint32_t lastSkip = std::max(writesInRun, readsInRun);
            for (std::uint32_t skip = 0; skip <= lastSkip; ++skip) {
                for (const FaultCase& fc :
                     faultCases(skip, std::min<std::uint32_t>(longestReply, 21))) {
                    const std::string what = describe(family, op, fc.name);
                    Station run(profile.type);
                    ASSERT_EQ(run.analyzer->OpenUSBPort(), 1) << what;
                    // A clean call of a get first, so that stale bytes of it would show. Set
                    // requests start from the instrument's defaults, so that what they deliver
                    // shows.
                    Outputs warm;
                    if (op.offered(profile) &&
                        (op.kind == Kind::Get || op.kind == Kind::HostBuffer)) {
                        // Runs before the fault is injected, so its transfers do not count towards
                        // the fault's skip.
                        op.call(*run.analyzer, warm);
                    }
                    // Empties both logs, so the counts and bytes compared below come from the
                    // faulted call alone.
                    run.instrument().clearFrames();
                    run.module->written.clear();
                    run.instrument().injectFault(fc.fault);

                    // Only the call itself is captured, so that the text examined below is what
                    // the library printed and not the test's own messages.
                    testing::internal::CaptureStdout();
                    Outputs out;
                    const std::int32_t status = op.call(*run.analyzer, out);
                    const std::string printed = testing::internal::GetCapturedStdout();
                    ++g_runs;

                    if (!op.offered(profile)) {
                        EXPECT_EQ(status, 0) << what;
                        EXPECT_EQ(run.instrument().frameCount(), 0u) << what;
                        EXPECT_TRUE(
                            std::all_of(out.bytes.begin(), out.bytes.end(),
                                        [](std::uint8_t b) { return b == Outputs::kSentinel; }))
                            << what;
                        continue;
                    }
                    const Expected e = model(op.kind, requests, fc);
                    ASSERT_EQ(status, e.status) << what;
                    EXPECT_EQ(run.instrument().frameCount(), e.framesLogged) << what;
                    EXPECT_EQ(run.analyzer->port->isOpen(), !e.dropped) << what;
                    // True only if a transfer broke. A short reply does not count, and neither
                    // does a fault whose position was never reached.
                    const bool hit =
                        std::find_if(e.fates.begin(), e.fates.end(), [](RequestFate f) {
                            return f == RequestFate::Failed;
                        }) != e.fates.end();
                    // Output is expected for an error that arrives at completion and for nothing
                    // else; time-outs, short replies and errors reported at once must stay silent.
                    const bool printsAtCompletion = hit &&
                                                    fc.fault.timing == FaultTiming::AtCompletion &&
                                                    fc.fault.kind != FaultKind::WriteTimeout &&
                                                    fc.fault.kind != FaultKind::ReadTimeout;
                    EXPECT_EQ(!printed.empty(), printsAtCompletion)
                        << what << ": printed '" << printed << "'";

                    const auto scalars =
                        std::vector<std::uint8_t>(out.bytes.begin() + kScalars,
                                                  out.bytes.begin() + kScalars + op.outputBytes);
                    // The clean call above left a full reply behind, so a get that copied its
                    // buffer after a failure would show those bytes instead of the baseline.
                    if (op.kind == Kind::Get && status == 0) {
                        EXPECT_EQ(scalars, empty)
                            << what << ": a failed get must not leave stale bytes";
                    }
                    if (op.kind == Kind::HostBuffer) {
                        const std::uint32_t got = e.received.front();
                        // If Ping receives 5 of its 20 bytes, bytes 5 to 19 must still hold the
                        // sentinel. After a failure `got` is 0 and the whole buffer is checked.
                        for (std::size_t i = got; i < op.outputBytes; ++i) {
                            ASSERT_EQ(scalars[i], Outputs::kSentinel) << what << ": byte " << i;
                        }
                    }
                    // A bus monitor whose start failed is left out because it must not touch the
                    // arrays, while a capture with a failed start must still fill its array with
                    // zeros.
                    if (op.kind == Kind::Capture ||
                        (op.kind == Kind::BusMonitor && e.fates[0] == RequestFate::Done)) {
                        checkSamples(what, out, requests, e);
                    }
                    if (op.kind == Kind::BusMonitor && e.fates[0] != RequestFate::Done) {
                        EXPECT_EQ(out.word(kFirstTrace, 0), 0xEEEE) << what << ": arrays untouched";
                    }
                    const auto check = delivered().find(op.name);
                    // Checked only on success, as a status of 0 makes no promise about the
                    // instrument's state.
                    if (check != delivered().end() && status == 1) {
                        EXPECT_TRUE(check->second(run.instrument()))
                            << what << ": reported written but the instrument does not have it";
                    }
                    if (op.kind == Kind::SplitWrite && status == 1) {
                        const auto length = std::string(op.name) == "I2C_Master_Write"
                                                ? kWriteLength
                                                : kPacketLength;
                        // The module appends the bytes of every piece in order, so one comparison
                        // covers content, order and completeness across the pieces.
                        EXPECT_EQ(run.module->written, payload(length))
                            << what << ": written but not delivered";
                    }

                    // The next request: out at once after a drop, on the wire otherwise.
                    run.instrument().clearFaults();
                    const std::size_t before = run.instrument().frameCount();
                    std::uint8_t identity[20];
                    const std::int32_t next = run.analyzer->Ping(identity);
                    // After a drop the port is closed, so Ping must return 0 without sending a
                    // frame. In the other cases one failed request must not spoil the next.
                    EXPECT_EQ(next, e.dropped ? 0 : 1) << what << ": the request after";
                    EXPECT_EQ(run.instrument().frameCount(), before + (e.dropped ? 0 : 1)) << what;
                }
            }
        }
    }
    std::printf("fault campaign: %zu runs\n", g_runs);
}

TEST(FaultCampaign, PipesThatWillNotOpen) {
    for (const FamilyProfile& profile : kFamilies) {
        // The port opens two pipes: skip 0 fails the first, and skip 1 fails the second with the
        // first already open, which is the case where a pipe could leak.
        for (std::uint32_t skip : {0u, 1u}) {
            Station run(profile.type);
            Fault f{FaultKind::PipeOpenFails};
            f.skip = skip;
            run.instrument().injectFault(f);
            EXPECT_EQ(run.analyzer->OpenUSBPort(), 0) << profile.name << " pipe " << skip;
            EXPECT_FALSE(run.analyzer->port->isOpen());
            std::uint8_t identity[20];
            EXPECT_EQ(run.analyzer->Ping(identity), 0);
            EXPECT_EQ(run.instrument().frameCount(), 0u);
            EXPECT_TRUE(run.analyzer->CloseUSBPort());
            EXPECT_EQ(run.bench->openPipeCount(), 0u) << "the pipe that did open is closed";
            // No clearFaults is needed before this, since the failed open has used up the fault.
            EXPECT_EQ(run.analyzer->OpenUSBPort(), 1) << "the next open works";
        }
    }
}

} // namespace
