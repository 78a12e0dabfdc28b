// QSFP28: the paged memory of SFF-8636 at A0h. The lower page holds identifier, status, flags,
// the per-channel monitors, controls and the page select (127); upper page 00h the serial ID
// with its checksums, page 02h a user EEPROM, page 03h the thresholds.
#include "sim/module/virtual_module.h"

namespace Korvel::Sim::Module {

namespace {

constexpr std::uint8_t kModSelL = 8;
constexpr std::uint8_t kResetL = 9;
constexpr std::uint8_t kLPMode = 10;
constexpr std::uint8_t kIntL = 12;
constexpr unsigned kChannels = 4;

class Sff8636Module final : public VirtualModule {
public:
    explicit Sff8636Module(FamilyType family) : VirtualModule(family) {
        devices_.emplace_back(0xA0, true, Wrap::UpperPage);
        build();
        refresh();
    }

protected:
    void build() override {
        DeviceMemory& d = devices_[0];
        Page& lo = d.lower();
        lo.at(0) = 0x11;              // QSFP28
        lo.at(1) = 0x08;              // SFF-8636 rev 2.10a
        lo.allowWrites(86, 86, 0x0F); // Tx_Disable per channel
        lo.allowWrites(87, 88);       // rate select
        lo.allowWrites(93, 93, 0x07); // Power_override, Power_set, high power class enable
        lo.allowWrites(98, 98);       // CDR control
        lo.allowWrites(100, 106);     // interrupt masks

        Page& p0 = d.page(0x00);
        p0.at(128) = 0x11;
        p0.at(129) = 0x01; // power class 5 (4.0 W)
        p0.at(130) = 0x07; // LC
        p0.at(131) = 0x80; // extended compliance in 192
        p0.at(139) = 0x05; // 64B/66B (SFF-8636 numbers it 05h)
        p0.at(140) = 0xFF; // nominal rate in 222
        p0.at(143) = 35;   // OM3, 70 m in 2 m units
        p0.at(146) = 50;   // OM4, 100 m
        p0.at(147) = 0x00; // 850 nm VCSEL
        p0.putText(148, 16, kVendorName);
        for (int i = 0; i < 3; ++i) {
            p0.at(static_cast<std::uint8_t>(165 + i)) = kVendorOui[static_cast<std::size_t>(i)];
        }
        p0.putText(168, 16, "KSIM-QSFP28-SR4");
        p0.putText(184, 2, "A1");
        p0.putBe16(186, 850 * 20);     // 0.05 nm steps
        p0.putBe16(188, 10 * 200);     // tolerance, 0.005 nm steps
        p0.at(190) = 70;               // maximum case temperature
        p0.at(191) = p0.sum(128, 190); // CC_BASE
        p0.at(192) = 0x02;             // 100GBASE-SR4
        p0.at(195) = 0x98;             // page 02h, TX_DISABLE, TX_FAULT
        p0.putText(196, 16, "KS8636QSFP0001");
        p0.putText(212, 8, kDateCode);
        p0.at(220) = 0x3C;             // temperature, supply, average RX power, TX power
        p0.at(222) = 103;              // 25.78 GBd per lane, 250 MBd units
        p0.at(223) = p0.sum(192, 222); // CC_EXT

        Page& user = d.page(0x02);
        user.allowWrites(128, 255);
        user.nonVolatile = true;

        Page& p3 = d.page(0x03);
        putThresholds(
            p3, {.temperature = 128, .voltage = 144, .bias = 184, .txPower = 192, .rxPower = 176});
        p3.allowWrites(242, 243); // channel monitor masks
    }

    void reset() override {
        DeviceMemory& d = devices_[0];
        // Controls and masks back to their power-up value.
        constexpr std::array<std::uint8_t, 12> kControls = {86,  87,  88,  93,  98,  100,
                                                            101, 102, 103, 104, 105, 106};
        for (const std::uint8_t at : kControls) {
            d.lower().at(at) = 0;
        }
        d.resetSelection();
        refresh();
    }

    bool lowPower() const {
        const std::uint8_t power = devices_[0].lower().at(93);
        return (power & 0x01) != 0 ? (power & 0x02) != 0 : lineHigh(kLPMode);
    }

    void refresh() override {
        Page& lo = devices_[0].lower();
        const bool low = lowPower();
        lo.at(2) = static_cast<std::uint8_t>(lineHigh(kIntL) ? 0x02 : 0x00); // paged, ready
        lo.putBe16(22, encodeTemperature((low ? 31.0 : 41.0) + 1.2 * wobble(90.0)));
        lo.putBe16(26, encodeVolts(supplyMillivolts() / 1000.0));
        for (unsigned ch = 0; ch < kChannels; ++ch) {
            // Low power keeps the lasers dark, as does each channel's Tx_Disable.
            const bool tx = !low && (lo.at(86) >> ch & 1) == 0;
            const double phase = 0.1 * ch;
            const auto at = [&](unsigned base) { return static_cast<std::uint8_t>(base + 2 * ch); };
            lo.putBe16(at(34), encodePower(0.62 - 0.015 * ch + 0.01 * wobble(23.0, phase)));
            lo.putBe16(at(42), encodeBias(tx ? 6.5 + 0.15 * ch + 0.05 * wobble(13.0, phase) : 0));
            lo.putBe16(at(50), encodePower(tx ? 0.80 + 0.02 * ch + 0.01 * wobble(17.0, phase) : 0));
        }
    }

    bool isMonitorByte(const DeviceMemory&, std::uint8_t offset) const override {
        return offset >= 22 && offset <= 57;
    }

    // ResetL low holds the module in reset; ModSelL high tells it the bus is someone else's.
    bool listening() const override { return lineHigh(kResetL) && !lineHigh(kModSelL); }

    void pinChanged(std::uint8_t code, bool high) override {
        if (code == kResetL && high) {
            reset();
        }
    }
};

} // namespace

std::unique_ptr<VirtualModule> makeSff8636Module(FamilyType family) {
    return std::make_unique<Sff8636Module>(family);
}

} // namespace Korvel::Sim::Module
