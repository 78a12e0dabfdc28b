// Every forwarding export answers a null handle with its default and touches nothing.
#include "korvel/korvel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// One scratch area that every call may point into; untouched means still all sentinel bytes.
struct Scratch {
    // A nonzero pattern, so an export that stores its default of 0 through a pointer is noticed
    // just as any other value would be.
    static constexpr std::uint8_t kSentinel = 0x5A;
    // Eight-byte alignment lets the same block serve as double, int32_t or uint16_t arrays, as
    // long as the offsets are multiples of eight too.
    alignas(8) std::array<std::uint8_t, 4096> bytes;
    Scratch() { bytes.fill(kSentinel); }
    // The offset counts bytes, not elements of T: as<double>(64) starts at byte 64, which is eight
    // doubles in. Keep it a multiple of the alignment of T.
    template <typename T> T* as(std::size_t offset = 0) {
        return reinterpret_cast<T*>(bytes.data() + offset);
    }
    // Checks the whole block, so a stray write is found wherever in it the pointer led. Reads
    // through a pointer leave no trace and are not detected.
    bool untouched() const {
        for (auto b : bytes) {
            if (b != kSentinel) {
                return false;
            }
        }
        return true;
    }
};

// One export bound to a null handle. The name only labels failures, since all cases run inside a
// single test.
struct NullCase {
    const char* name;
    // The common return type lets exports with different integer results share one list;
    // CloseUSBPort returns a bool, which its case turns into 1 or 0.
    std::function<std::int64_t(Scratch&)> call;
};

// The pointers are valid but lead to sentinel bytes, not to meaningful input, so these calls only
// make sense with a null handle. Where a call takes several buffers, their offsets keep them apart
// within the block.
std::vector<NullCase> nullCases() {
    return {
        {"OpenUSBPort", [](Scratch&) { return OpenUSBPort(nullptr); }},
        {"CloseUSBPort", [](Scratch&) { return CloseUSBPort(nullptr) ? 1 : 0; }},
        {"GetDeviceCount", [](Scratch&) { return GetDeviceCount(nullptr); }},
        {"Ping", [](Scratch& s) { return Ping(nullptr, s.as<uint8_t>()); }},
        {"VCC_Monitor", [](Scratch& s) { return VCC_Monitor(nullptr, 0, 100, s.as<uint16_t>()); }},
        {"VCC_Monitor_Config",
         [](Scratch& s) { return VCC_Monitor_Config(nullptr, 1, s.as<double>()); }},
        {"VCC_Monitor_Config_Status",
         [](Scratch& s) { return VCC_Monitor_Config_Status(nullptr, s.as<double>()); }},
        {"I2C_Monitor",
         [](Scratch& s) {
             return I2C_Monitor(nullptr, 0, 100, s.as<uint16_t>(), s.as<uint16_t>(1024));
         }},
        {"I2C_Monitor_Config",
         [](Scratch& s) { return I2C_Monitor_Config(nullptr, 1, s.as<double>()); }},
        {"I2C_Monitor_Config_Status",
         [](Scratch& s) { return I2C_Monitor_Config_Status(nullptr, s.as<double>()); }},
        {"I2C_Bus_Direction", [](Scratch&) { return I2C_Bus_Direction(nullptr, 1); }},
        {"I2C_Bus_Direction_Status",
         [](Scratch& s) { return I2C_Bus_Direction_Status(nullptr, s.as<uint8_t>()); }},
        {"I2C_Master_Config", [](Scratch&) { return I2C_Master_Config(nullptr, 400, 1, 2); }},
        {"I2C_Master_Config_status",
         [](Scratch& s) {
             return I2C_Master_Config_status(nullptr, s.as<uint16_t>(), s.as<uint8_t>(8),
                                             s.as<uint16_t>(16));
         }},
        {"I2C_WritePacket",
         [](Scratch& s) { return I2C_WritePacket(nullptr, 0xA0, s.as<uint8_t>(), 8, 1, 1); }},
        {"I2C_Master_Write",
         [](Scratch& s) { return I2C_Master_Write(nullptr, 0xA0, s.as<uint8_t>(), 8, 1, 1); }},
        {"I2C_Master_Read",
         [](Scratch& s) { return I2C_Master_Read(nullptr, 0xA0, s.as<uint8_t>(), 8, 1, 1); }},
        {"I2C_Slave_Config_Status",
         [](Scratch& s) {
             return I2C_Slave_Config_Status(nullptr, s.as<uint8_t>(), s.as<uint16_t>(8));
         }},
        {"I2C_Slave_Config", [](Scratch&) { return I2C_Slave_Config(nullptr, 0x50, 0x1234); }},
        {"I2C_Slave_EEPROM_Write",
         [](Scratch&) { return I2C_Slave_EEPROM_Write(nullptr, 1, 2, 0); }},
        {"I2C_Slave_EEPROM_Read",
         [](Scratch& s) { return I2C_Slave_EEPROM_Read(nullptr, 1, s.as<uint8_t>(), 0); }},
        {"Sig_Mode", [](Scratch&) { return Sig_Mode(nullptr, 0, 1); }},
        {"Sig_Mode_Status",
         [](Scratch& s) { return Sig_Mode_Status(nullptr, 0, s.as<uint8_t>()); }},
        {"Sig_Monitor", [](Scratch& s) { return Sig_Monitor(nullptr, 9, 100, s.as<uint16_t>()); }},
        {"Sig_Drive", [](Scratch&) { return Sig_Drive(nullptr, 0, 1); }},
        {"Sig_Read", [](Scratch& s) { return Sig_Read(nullptr, 0, s.as<uint8_t>()); }},
        {"Sig_Meas_PullUP",
         [](Scratch& s) { return Sig_Meas_PullUP(nullptr, 0, s.as<uint16_t>()); }},
        {"I2C_Bus_Meas_PullUP",
         [](Scratch& s) { return I2C_Bus_Meas_PullUP(nullptr, 0, s.as<uint16_t>()); }},
        {"Sig_Analogue_Monitor",
         [](Scratch& s) { return Sig_Analogue_Monitor(nullptr, 0, 100, s.as<uint16_t>()); }},
        {"I2C_Get_Edges",
         [](Scratch& s) {
             // Each array gets 64 bytes, exactly eight doubles for the sample count of 8. The last
             // array fills bytes 448 to 511, and the int32_t follows at 512.
             return I2C_Get_Edges(nullptr, s.as<double>(), s.as<double>(64), s.as<double>(128), 8,
                                  s.as<double>(256), s.as<double>(320), s.as<double>(384),
                                  s.as<double>(448), s.as<int32_t>(512));
         }},
        {"I2C_ConvertYdataToBinary",
         [](Scratch& s) {
             // The int32_t at byte 192 is passed by pointer and holds 0x5A5A5A5A here, so it is no
             // usable count.
             return I2C_ConvertYdataToBinary(nullptr, s.as<double>(), s.as<double>(64),
                                             s.as<double>(128), s.as<int32_t>(192), 1, 2.4,
                                             s.as<int32_t>(256));
         }},
        {"I2C_Get_Packets",
         [](Scratch& s) {
             return I2C_Get_Packets(nullptr, s.as<double>(), 1, s.as<double>(64), 1,
                                    s.as<double>(128), s.as<int32_t>(256), 4, s.as<char>(512),
                                    s.as<double>(1024));
         }},
        {"I2C_ClockStretching",
         [](Scratch& s) {
             return I2C_ClockStretching(nullptr, 10.0, s.as<double>(), 1, s.as<double>(64), 1,
                                        s.as<double>(128), 4, s.as<double>(512));
         }},
        {"I2C_GetPacket_Direct",
         [](Scratch& s) {
             // Arrays of eight doubles alternate with single int32_t values from byte 256 on. The
             // text buffer comes last, at byte 640, and has the remaining 3456 bytes.
             return I2C_GetPacket_Direct(nullptr, s.as<double>(), s.as<double>(64),
                                         s.as<double>(128), 8, s.as<double>(256),
                                         s.as<int32_t>(320), s.as<double>(384), s.as<int32_t>(448),
                                         s.as<double>(512), s.as<int32_t>(576), s.as<char>(640));
         }},
    };
}

TEST(NullHandle, EveryForwardingExportGivesItsDefaultAndTouchesNothing) {
    const auto cases = nullCases();
    // The number is fixed by hand and not derived from the header: a new export needs a case in
    // nullCases() and this number raised by one. A mismatch is reported, but the cases below still
    // run.
    EXPECT_EQ(cases.size(), 34u) << "every export but create and destroy";
    for (const auto& c : cases) {
        // A fresh area for each case, so that a write by one export is not blamed on the ones
        // after it.
        Scratch scratch;
        // Zero is the default of every export listed; for CloseUSBPort it stands for false.
        EXPECT_EQ(c.call(scratch), 0) << c.name;
        EXPECT_TRUE(scratch.untouched()) << c.name << " wrote through a pointer";
    }
}

// There is no result to compare: the test passes when the call returns without crashing.
TEST(NullHandle, DestroyIgnoresNull) {
    DestroyAnalyzerWrapper(nullptr);
}

} // namespace
