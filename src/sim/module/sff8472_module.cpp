// SFP: the two-address memory of SFF-8472. A0h holds the identity (serial ID, SFF-8472 table
// 4-1) with its two checksums; A2h the diagnostics: thresholds, calibration, live monitors,
// status and flags, and a user EEPROM.
#include "sim/module/virtual_module.h"

#include <cmath>
#include <cstring>

namespace Korvel::Sim::Module {

namespace {

constexpr std::uint8_t kA0 = 0xA0;
constexpr std::uint8_t kA2 = 0xA2;

// A2h byte 110, status and control.
constexpr std::uint8_t kTxDisableState = 0x80;
constexpr std::uint8_t kSoftTxDisable = 0x40;
constexpr std::uint8_t kRs1State = 0x20;
constexpr std::uint8_t kRs0State = 0x10;
constexpr std::uint8_t kSoftRs0 = 0x08;
constexpr std::uint8_t kTxFaultState = 0x04;
constexpr std::uint8_t kRxLosState = 0x02;

constexpr std::uint8_t kTxFaultPin = 7;
constexpr std::uint8_t kTxDisablePin = 8;
constexpr std::uint8_t kRs0Pin = 10;
constexpr std::uint8_t kRxLosPin = 11;
constexpr std::uint8_t kRs1Pin = 12;

void putFloat(Page& p, std::uint8_t at, float value) {
    std::uint32_t bits;
    static_assert(sizeof bits == sizeof value);
    std::memcpy(&bits, &value, sizeof bits);
    for (int i = 0; i < 4; ++i) {
        p.at(static_cast<std::uint8_t>(at + i)) = static_cast<std::uint8_t>(bits >> (24 - 8 * i));
    }
}

class Sff8472Module final : public VirtualModule {
public:
    explicit Sff8472Module(FamilyType family) : VirtualModule(family) {
        devices_.emplace_back(kA0, false, Wrap::WholeDevice);
        devices_.emplace_back(kA2, false, Wrap::WholeDevice);
        build();
        refresh();
    }

protected:
    // A flat 256-byte memory is its lower half and upper page 00h.
    static Page& hi(DeviceMemory& d) { return d.page(0); }

    void build() override {
        DeviceMemory& a0 = devices_[0];
        Page& lo = a0.lower();
        lo.at(0) = 0x03;  // SFP/SFP+/SFP28
        lo.at(1) = 0x04;  // serial ID defined by two-wire interface
        lo.at(2) = 0x07;  // LC
        lo.at(3) = 0x10;  // 10GBASE-SR
        lo.at(11) = 0x06; // 64B/66B
        lo.at(12) = 0x67; // 10.3 GBd
        lo.at(16) = 8;    // OM2, 80 m
        lo.at(17) = 3;    // OM1, 30 m
        lo.at(18) = 10;   // OM4, 100 m
        lo.at(19) = 30;   // OM3, 300 m
        lo.putText(20, 16, kVendorName);
        for (int i = 0; i < 3; ++i) {
            lo.at(static_cast<std::uint8_t>(37 + i)) = kVendorOui[static_cast<std::size_t>(i)];
        }
        lo.putText(40, 16, "KSIM-SFP-10G-SR");
        lo.putText(56, 4, "A1");
        lo.putBe16(60, 850);       // nm
        lo.at(63) = lo.sum(0, 62); // CC_BASE
        lo.at(65) = 0x1A;          // TX_DISABLE, TX_FAULT and LOS implemented
        lo.putText(68, 16, "KS8472SFP0001");
        lo.putText(84, 8, kDateCode);
        lo.at(92) = 0x68; // diagnostics implemented, internally calibrated, average RX power
        lo.at(93) = 0xF8; // flags, soft TX_DISABLE, soft TX_FAULT, soft RX_LOS, soft RS0
        lo.at(94) = 0x08; // SFF-8472 rev 12.3
        lo.at(95) = lo.sum(64, 94); // CC_EXT
        hi(a0);                     // 128-255: reserved, zero

        DeviceMemory& a2 = devices_[1];
        Page& dm = a2.lower();
        putThresholds(dm,
                      {.temperature = 0, .voltage = 8, .bias = 16, .txPower = 24, .rxPower = 32});
        // Calibration constants of an internally calibrated module: identity.
        putFloat(dm, 68, 1.0f); // Rx_PWR(1)
        for (const std::uint8_t at :
             {std::uint8_t{76}, std::uint8_t{80}, std::uint8_t{84}, std::uint8_t{88}}) {
            dm.putBe16(at, 0x0100); // slopes 1.0, offsets 0
        }
        dm.at(95) = dm.sum(0, 94); // CC_DMI
        dm.allowWrites(110, 110, kSoftTxDisable | kSoftRs0);
        dm.allowWrites(118, 118, 0x08); // soft RS1
        Page& user = hi(a2);
        user.allowWrites(128, 247); // user EEPROM
        user.nonVolatile = true;
        user.allowWrites(248, 255); // vendor control, volatile in practice but kept alike
    }

    void reset() override {}

    bool transmitting() const {
        const std::uint8_t b110 = devices_[1].lower().at(110);
        return lineHigh(kTxDisablePin) == false && (b110 & kSoftTxDisable) == 0;
    }

    void refresh() override {
        Page& dm = devices_[1].lower();
        const bool tx = transmitting();
        const double temperature = 38.0 + 1.2 * wobble(90.0);
        const double volts = supplyMillivolts() / 1000.0;
        const double bias = tx ? 6.5 + 0.05 * wobble(13.0) : 0.0;
        const double txPower = tx ? 0.80 + 0.01 * wobble(17.0) : 0.0;
        const double rxPower = 0.62 + 0.01 * wobble(23.0, 0.3);
        dm.putBe16(96, encodeTemperature(temperature));
        dm.putBe16(98, encodeVolts(volts));
        dm.putBe16(100, encodeBias(bias));
        dm.putBe16(102, encodePower(txPower));
        dm.putBe16(104, encodePower(rxPower));

        std::uint8_t status = dm.at(110) & (kSoftTxDisable | kSoftRs0);
        if (lineHigh(kTxDisablePin)) {
            status |= kTxDisableState;
        }
        if (lineHigh(kRs1Pin)) {
            status |= kRs1State;
        }
        if (lineHigh(kRs0Pin)) {
            status |= kRs0State;
        }
        if (txFault_) {
            status |= kTxFaultState;
        }
        if (rxLos_) {
            status |= kRxLosState;
        }
        dm.at(110) = status; // Data_Ready_Bar (bit 0) stays 0: ready

        // Alarm and warning flags against the thresholds above; a disabled transmitter raises
        // none for its bias and power.
        auto flags = [&](std::uint16_t value, std::uint8_t limits, bool isSigned) {
            auto at = [&](int k) {
                return static_cast<std::uint16_t>(
                    dm.at(static_cast<std::uint8_t>(limits + 2 * k)) << 8 |
                    dm.at(static_cast<std::uint8_t>(limits + 2 * k + 1)));
            };
            auto gt = [&](std::uint16_t a, std::uint16_t b) {
                return isSigned ? static_cast<std::int16_t>(a) > static_cast<std::int16_t>(b)
                                : a > b;
            };
            const bool ha = gt(value, at(0));
            const bool la = gt(at(1), value);
            const bool hw = gt(value, at(2));
            const bool lw = gt(at(3), value);
            return std::array<bool, 4>{ha, la, hw, lw};
        };
        std::uint8_t alarms[2] = {0, 0};
        std::uint8_t warnings[2] = {0, 0};
        auto place = [&](std::array<bool, 4> f, int byte, int bit) {
            alarms[byte] |= static_cast<std::uint8_t>((f[0] << bit) | (f[1] << (bit - 1)));
            warnings[byte] |= static_cast<std::uint8_t>((f[2] << bit) | (f[3] << (bit - 1)));
        };
        place(flags(encodeTemperature(temperature), 0, true), 0, 7);
        place(flags(encodeVolts(volts), 8, false), 0, 5);
        if (tx) {
            place(flags(encodeBias(bias), 16, false), 0, 3);
            place(flags(encodePower(txPower), 24, false), 0, 1);
        }
        place(flags(encodePower(rxPower), 32, false), 1, 7);
        dm.at(112) = alarms[0];
        dm.at(113) = alarms[1];
        dm.at(116) = warnings[0];
        dm.at(117) = warnings[1];
    }

    // TX_Fault and RX_LOS are active high: the module holds them low while all is well.
    bool moduleAsserts(std::uint8_t code) const override {
        return (code == kTxFaultPin && !txFault_) || (code == kRxLosPin && !rxLos_);
    }

    bool txFault_ = false;
    bool rxLos_ = false; // light always arrives on the bench

    bool isMonitorByte(const DeviceMemory& d, std::uint8_t offset) const override {
        return d.address() == kA2 && offset >= 96 && offset <= 105;
    }
};

} // namespace

std::unique_ptr<VirtualModule> makeSff8472Module(FamilyType family) {
    return std::make_unique<Sff8472Module>(family);
}

} // namespace Korvel::Sim::Module
