// The simulation library's control interface: thin C wrappers over the process-wide bench.
#define KORVEL_BUILDING_LIBRARY 1
#include "korvel/sim.h"

#include "sim/library_bench.h"
#include "transport/instrument_listing.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using Korvel::FamilyType;
using namespace Korvel::Sim;

namespace {

// Runs f on the bench; any exception is a refusal, never a crash of the host.
template <typename Result, typename F> Result guarded(Result refused, F&& f) noexcept {
    // The bench is fetched inside the try, so a failure while building it on first use also
    // becomes the refused value. The result type comes from the refused argument, and whatever f
    // returns is converted to it.
    try {
        return f(libraryBench());
    } catch (...) {
        return refused;
    }
}

// Text into a fixed field of the C interface: cut to fit, always terminated.
template <std::size_t N> void copyText(char (&out)[N], const std::string& text) {
    // One place is kept for the terminator: a field of 4 characters given "abcdef" keeps "abc".
    const std::size_t n = std::min(text.size(), N - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

bool validId(const Bench& bench, std::int32_t id) {
    return id >= 0 && static_cast<std::size_t>(id) < bench.instrumentCount();
}

} // namespace

extern "C" {

// Resetting the bench leaves its clock alone, so the time is set back separately. Virtual or real
// mode survives both calls.
KORVEL_API int32_t KORVEL_CALL korvel_sim_reset(void) {
    return guarded(0, [](Bench& bench) {
        bench.resetToDefault();
        bench.clock().reset();
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_remove_all(void) {
    return guarded(0, [](Bench& bench) {
        bench.removeAll();
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_attach(int32_t familyType) {
    return guarded(-1, [familyType](Bench& bench) {
        // Checked before the cast, so no value outside the families reaches the bench. The refusal
        // is -1 because 0 is a valid id.
        if (familyType < 0 || familyType >= static_cast<int32_t>(Korvel::kFamilyCount)) {
            return -1;
        }
        return static_cast<int32_t>(bench.attach(static_cast<FamilyType>(familyType)));
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_instrument_count(void) {
    // A result of 0 means an empty bench or a failed call; the host cannot tell them apart.
    return guarded(0, [](Bench& bench) { return static_cast<int32_t>(bench.instrumentCount()); });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_unplug(int32_t id) {
    return guarded(0, [id](Bench& bench) {
        if (!validId(bench, id)) {
            return 0;
        }
        bench.unplug(static_cast<std::size_t>(id));
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_replug(int32_t id) {
    return guarded(0, [id](Bench& bench) {
        if (!validId(bench, id)) {
            return 0;
        }
        // The instrument keeps its id but moves in the interface order: with ids 0, 1, 2,
        // unplugging and replugging 0 gives the order 1, 2, 0.
        bench.replug(static_cast<std::size_t>(id));
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_list_instruments(KorvelInstrumentInfo* instruments,
                                                           int32_t capacity) {
    return guarded(-1, [=](Bench& bench) {
        // A null array is accepted with capacity 0, which lets the host ask for the number of
        // instruments first.
        if (capacity < 0 || (instruments == nullptr && capacity > 0)) {
            return -1;
        }
        std::vector<Korvel::ListedInstrument> listed;
        if (!Korvel::listInstruments(bench, listed)) {
            return -1;
        }
        // Only what fits is written, but the full number is returned: 5 listed with capacity 3
        // fills 3 elements and returns 5, so a result above the capacity tells the host that its
        // array was too small.
        const std::size_t n = std::min(listed.size(), static_cast<std::size_t>(capacity));
        for (std::size_t i = 0; i < n; ++i) {
            const Korvel::ListedInstrument& from = listed[i];
            KorvelInstrumentInfo& to = instruments[i];
            to.familyType = static_cast<int32_t>(from.family);
            to.index = static_cast<int32_t>(from.index);
            to.interfaceIndex = static_cast<int32_t>(from.interfaceIndex);
            // Three states in one integer: 1 chosen, 0 not chosen, -1 when the listing holds no
            // answer.
            to.chosen = from.chosen ? (*from.chosen ? 1 : 0) : -1;
            copyText(to.serial, from.serial);
            copyText(to.instanceId, from.instanceId);
            copyText(to.devicePath, from.devicePath);
        }
        return static_cast<int32_t>(listed.size());
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_open_pipe_count(void) {
    return guarded(0, [](Bench& bench) { return static_cast<int32_t>(bench.openPipeCount()); });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_set_device_path(int32_t id, const char* path) {
    return guarded(0, [id, path](Bench& bench) {
        // Null must be refused here, because the path is converted to a std::string, which cannot
        // be built from a null pointer.
        if (!validId(bench, id) || path == nullptr) {
            return 0;
        }
        bench.setDevicePath(static_cast<std::size_t>(id), path);
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_set_reply_latency(int32_t id, uint32_t milliseconds) {
    return guarded(0, [id, milliseconds](Bench& bench) {
        if (!validId(bench, id)) {
            return 0;
        }
        bench.instrument(static_cast<std::size_t>(id)).setReplyLatencyMs(milliseconds);
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_inject_fault(int32_t id, const KorvelSimFault* fault) {
    return guarded(0, [id, fault](Bench& bench) {
        // The kind is cast straight to FaultKind below, so the C constants must keep the order of
        // that enum with the pipe-open kind last. Timing and target are checked even for kinds
        // that ignore them, so the host must fill in both.
        if (!validId(bench, id) || fault == nullptr || fault->kind < 0 ||
            fault->kind > KORVEL_SIM_FAULT_PIPE_OPEN_FAILS ||
            (fault->timing != KORVEL_SIM_AT_ONCE && fault->timing != KORVEL_SIM_AT_COMPLETION) ||
            (fault->target != KORVEL_SIM_ON_WRITE && fault->target != KORVEL_SIM_ON_READ)) {
            return 0;
        }
        Fault f{static_cast<FaultKind>(fault->kind)};
        f.timing =
            fault->timing == KORVEL_SIM_AT_ONCE ? FaultTiming::AtOnce : FaultTiming::AtCompletion;
        f.shortLength = fault->shortLength;
        // With skip 2, two matching transfers pass and the third is hit.
        f.skip = fault->skip;
        f.platformCode = fault->platformCode;
        f.target = fault->target == KORVEL_SIM_ON_WRITE ? FaultTarget::Write : FaultTarget::Read;
        bench.instrument(static_cast<std::size_t>(id)).injectFault(f);
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_clear_faults(int32_t id) {
    return guarded(0, [id](Bench& bench) {
        if (!validId(bench, id)) {
            return 0;
        }
        bench.instrument(static_cast<std::size_t>(id)).clearFaults();
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_frame_count(int32_t id) {
    return guarded(-1, [id](Bench& bench) {
        if (!validId(bench, id)) {
            return -1;
        }
        return static_cast<int32_t>(bench.instrument(static_cast<std::size_t>(id)).frameCount());
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_copy_frames(int32_t id, int32_t first, int32_t maxFrames,
                                                      uint8_t* frames, uint64_t* timesMs) {
    return guarded(-1, [=](Bench& bench) {
        if (!validId(bench, id) || first < 0 || maxFrames < 0 ||
            (frames == nullptr && maxFrames > 0)) {
            return -1;
        }
        // Works on a copy of the log, so frames and times stay matched while other threads write
        // to the instrument. Positions count from the oldest frame still kept, so they shift once
        // old frames drop out.
        const auto log = bench.instrument(static_cast<std::size_t>(id)).frames();
        // Clamping first keeps the subtraction below from wrapping. With 10 frames logged, first 8
        // and maxFrames 5 copy 2 frames; first 12 copies none and returns 0, not a refusal.
        const auto start = std::min(log.size(), static_cast<std::size_t>(first));
        const auto n = std::min(log.size() - start, static_cast<std::size_t>(maxFrames));
        for (std::size_t i = 0; i < n; ++i) {
            // Frames are packed without gaps, so frame 2 starts at byte 128, and the buffer must
            // hold maxFrames times FRAME_SIZE bytes.
            std::memcpy(frames + i * Korvel::FRAME_SIZE, log[start + i].bytes.data(),
                        Korvel::FRAME_SIZE);
            if (timesMs != nullptr) {
                timesMs[i] = log[start + i].timeMs;
            }
        }
        return static_cast<int32_t>(n);
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_clear_frames(int32_t id) {
    return guarded(0, [id](Bench& bench) {
        if (!validId(bench, id)) {
            return 0;
        }
        bench.instrument(static_cast<std::size_t>(id)).clearFrames();
        return 1;
    });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_set_virtual_clock(int32_t on) {
    return guarded(0, [on](Bench& bench) {
        bench.clock().setVirtual(on != 0);
        return 1;
    });
}

KORVEL_API uint64_t KORVEL_CALL korvel_sim_now_ms(void) {
    // The refused value is spelled as 64 bits because it sets the result type; a plain 0 would
    // narrow the time to int.
    return guarded(std::uint64_t{0}, [](Bench& bench) { return bench.clock().nowMs(); });
}

KORVEL_API int32_t KORVEL_CALL korvel_sim_sleep_ms(uint32_t milliseconds) {
    return guarded(0, [milliseconds](Bench& bench) {
        // Uses waitMs rather than sleepMs, so the host's own waiting is not recorded among the
        // pauses. In virtual time it advances the clock and returns at once.
        bench.clock().waitMs(milliseconds);
        return 1;
    });
}

} // extern "C"
