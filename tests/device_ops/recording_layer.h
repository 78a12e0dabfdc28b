// A device layer that records every write, read and pause in order and answers reads from a
// script: the fixture for exact frame bytes, timeouts and fault paths.
#pragma once

#include "analyzer/analyzers.h"
#include "protocol/family_profile.h"
#include "transport/device_layer.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Korvel::Testing {

struct LayerEvent {
    enum class Kind { Write, Read, Sleep };
    Kind kind;
    std::array<std::uint8_t, 64> frame{}; // Write
    std::uint32_t size = 0;               // Write: bytes; Read: capacity; Sleep: milliseconds
    std::uint32_t timeoutMs = 0;          // Write, Read
};

// What one read brings: some bytes (fewer than asked is a short reply) or a failure.
struct ReadScript {
    std::vector<std::uint8_t> bytes;
    TransferErrorKind error = TransferErrorKind::None;
    // Added to the count the read reports (nothing more is written): a platform that miscounts.
    std::uint32_t reportedExtra = 0;
};

inline TransferOutcome failure(TransferErrorKind kind) {
    const std::int32_t code = kind == TransferErrorKind::TimedOut        ? 997
                              : kind == TransferErrorKind::InvalidHandle ? 6
                              : kind == TransferErrorKind::EndOfFile     ? 38
                                                                         : 31;
    return {0, kind, code, false};
}

class RecordingLayer final : public DeviceLayer {
public:
    explicit RecordingLayer(FamilyType family) {
        const auto& p = profileOf(family);
        char id[64];
        std::snprintf(id, sizeof id, "USB\\VID_04D8&PID_%04X\\0001", p.productId);
        instanceId_ = id;
    }

    // Reads without a script answer in full; byte i of read r is defaultByte(r, i).
    std::function<std::uint8_t(std::size_t, std::size_t)> defaultByte = [](std::size_t read,
                                                                           std::size_t i) {
        return static_cast<std::uint8_t>(read * 16 + i + 1);
    };
    std::map<std::size_t, ReadScript> readScripts;          // by read number, from 0
    std::map<std::size_t, TransferErrorKind> writeFailures; // by write number, from 0

    std::vector<LayerEvent> events;

    std::vector<LayerEvent> writes() const { return only(LayerEvent::Kind::Write); }
    std::vector<LayerEvent> reads() const { return only(LayerEvent::Kind::Read); }
    std::vector<std::uint32_t> pauses() const {
        std::vector<std::uint32_t> out;
        for (const auto& e : events) {
            if (e.kind == LayerEvent::Kind::Sleep) {
                out.push_back(e.size);
            }
        }
        return out;
    }
    void clear() {
        events.clear();
        readScripts.clear();
        writeFailures.clear();
        writeCount_ = 0;
        readCount_ = 0;
    }

    bool listInterfaces(std::vector<InterfaceInfo>& interfaces) override {
        interfaces = {{"\\\\?\\usb#vid_04d8&pid_test#0001#{5354fa28-6d14-4e35-a1f5-75bb54e6030f}",
                       instanceId_}};
        return true;
    }
    PipeHandle openPipe(const std::string&, PipeAccess access) override {
        return access == PipeAccess::Write ? 1 : 2;
    }
    TransferOutcome write(PipeHandle, const std::uint8_t* data, std::uint32_t size,
                          std::uint32_t timeoutMs) override {
        LayerEvent e{LayerEvent::Kind::Write, {}, size, timeoutMs};
        std::copy_n(data, std::min<std::size_t>(size, 64), e.frame.begin());
        events.push_back(e);
        const std::size_t n = writeCount_++;
        if (auto it = writeFailures.find(n); it != writeFailures.end()) {
            return failure(it->second);
        }
        return {size, TransferErrorKind::None, 0, false};
    }
    TransferOutcome read(PipeHandle, std::uint8_t* buffer, std::uint32_t capacity,
                         std::uint32_t timeoutMs) override {
        events.push_back({LayerEvent::Kind::Read, {}, capacity, timeoutMs});
        const std::size_t n = readCount_++;
        if (auto it = readScripts.find(n); it != readScripts.end()) {
            if (it->second.error != TransferErrorKind::None) {
                return failure(it->second.error);
            }
            const auto count = std::min<std::size_t>(it->second.bytes.size(), capacity);
            std::copy_n(it->second.bytes.begin(), count, buffer);
            return {static_cast<std::uint32_t>(count) + it->second.reportedExtra,
                    TransferErrorKind::None, 0, false};
        }
        for (std::uint32_t i = 0; i < capacity; ++i) {
            buffer[i] = defaultByte(n, i);
        }
        return {capacity, TransferErrorKind::None, 0, false};
    }
    void cancel(PipeHandle) override {}
    bool close(PipeHandle) override { return true; }
    void sleepMs(std::uint32_t ms) override {
        events.push_back({LayerEvent::Kind::Sleep, {}, ms, 0});
    }

private:
    std::vector<LayerEvent> only(LayerEvent::Kind kind) const {
        std::vector<LayerEvent> out;
        for (const auto& e : events) {
            if (e.kind == kind) {
                out.push_back(e);
            }
        }
        return out;
    }
    std::string instanceId_;
    std::size_t writeCount_ = 0;
    std::size_t readCount_ = 0;
};

// An analyzer of one family on its own recording layer, with its port open and the frame
// filled with a sentinel so that bytes a request does not write can be told apart.
struct Rig {
    static constexpr std::uint8_t kSentinel = 0xEE;

    explicit Rig(FamilyType family, bool open = true)
        : layer(family), analyzer(makeAnalyzer(family, layer)) {
        if (open) {
            analyzer->OpenUSBPort();
        }
        analyzer->frame.bytes.fill(kSentinel);
        layer.clear();
    }
    AnalyzerBase& operator*() { return *analyzer; }
    AnalyzerBase* operator->() { return analyzer.get(); }

    RecordingLayer layer;
    std::unique_ptr<AnalyzerBase> analyzer;
};

inline constexpr std::array<FamilyType, 5> kAllFamilies = {
    FamilyType::QSFP, FamilyType::QSFP_DD, FamilyType::SFP, FamilyType::OSFP, FamilyType::SFP_DD};

inline std::string familyName(FamilyType f) {
    return std::string(profileOf(f).name);
}

} // namespace Korvel::Testing
