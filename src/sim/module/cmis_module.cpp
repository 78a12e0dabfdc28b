// QSFP-DD, OSFP and SFP-DD: the common management interface (CMIS 5) at A0h. The lower page
// holds identifier, revision, module state, flags, monitors, global controls and the bank (126)
// and page (127) selects; upper page 00h the vendor data with its checksum, 01h the
// advertising, 02h the thresholds, 03h a user EEPROM, and the banked pages 10h (lane controls)
// and 11h (lane status and monitors) in banks 0 and 1.
#include "sim/module/virtual_module.h"

#include <algorithm>

namespace Korvel::Sim::Module {

namespace {

constexpr std::uint8_t kStateLowPwr = 1;
constexpr std::uint8_t kStateReady = 3;
constexpr std::uint8_t kLowPwrAllowRequestHW = 0x40;
constexpr std::uint8_t kLowPwrRequestSW = 0x10;
constexpr std::uint8_t kSoftwareReset = 0x08;
constexpr std::uint8_t kDataPathDeactivated = 1;
constexpr std::uint8_t kDataPathActivated = 4;
constexpr std::uint8_t kBanks = 2;

// OSFP's multiplexed control lines: the host drives each through a series resistor, the module
// loads it to ground. Zones the module and the host tell apart by voltage.
constexpr double kOsfpSeriesOhms = 10000;
constexpr double kOsfpIntIdleOhms = 47000;    // INT/RSTn load, no interrupt
constexpr double kOsfpIntOhms = 10000;        // added in parallel while INT is asserted
constexpr double kOsfpPresentOhms = 22000;    // LPWn/PRSn load of a present module
constexpr double kOsfpResetBelowMv = 500;     // RSTn asserted
constexpr double kOsfpIntBelowMv = 2000;      // INT asserted (above the reset zone)
constexpr double kOsfpLowPowerBelowMv = 1000; // LPWn asserted
constexpr double kOsfpPresentBelowMv = 2500;  // PRSn: a module loads the line
constexpr const FamilyProfile& kOsfp = profileOf(FamilyType::OSFP);
constexpr std::uint8_t kOsfpIntRstLine = *pinCode(kOsfp, "INT"); // also the INT/RSTn mode code
constexpr std::uint8_t kOsfpRstn = *pinCode(kOsfp, "RSTn");
constexpr std::uint8_t kOsfpLpwPrsLine = *pinCode(kOsfp, "PRSn"); // also the LPWn/PRSn mode code
constexpr std::uint8_t kOsfpLpwn = *pinCode(kOsfp, "LPWn");
static_assert(kOsfp.ModeSignalMap.indexOf(kOsfpIntRstLine) &&
                  kOsfp.ModeSignalMap.indexOf(kOsfpLpwPrsLine),
              "each OSFP line's mode is set through the code of its first signal");

// The codes of the pins a CMIS module reacts to, by the form factor's names (0: no such pin).
struct CmisPins {
    std::uint8_t modSelL = 0; // 0: none
    std::uint8_t resetL = 0;
    std::uint8_t lpMode = 0;
    std::uint8_t intL = 0;
    std::array<std::uint8_t, 2> txDisable{}; // SFP-DD per-lane pins
    std::array<std::uint8_t, 2> txFault{};
    std::array<std::uint8_t, 2> rxLos{};
};

constexpr std::uint8_t codeOr0(const FamilyProfile& p, std::string_view name) {
    return pinCode(p, name).value_or(0);
}

constexpr CmisPins pinsOf(const FamilyProfile& p) {
    return {codeOr0(p, "ModSelL"),
            codeOr0(p, "ResetL"),
            codeOr0(p, "LPMode"),
            codeOr0(p, "IntL"),
            {codeOr0(p, "TxDisable0"), codeOr0(p, "TxDisable1")},
            {codeOr0(p, "TxFault0"), codeOr0(p, "TxFault1")},
            {codeOr0(p, "RxLOS0"), codeOr0(p, "RxLOS1")}};
}

// What a simulated CMIS module of each family reports about itself.
struct CmisIdentity {
    FamilyType family;
    std::uint8_t identifier;
    std::string_view partNumber;
    std::string_view serial;
    std::uint8_t connector;
    std::uint8_t mediaType;
    std::array<std::uint8_t, 4> application; // host id, media id, lane counts, assignment
    std::uint16_t wavelengthNm;
    std::uint8_t transmitterTechnology; // page 00h byte 212
};

constexpr CmisIdentity kCmisIdentities[] = {
    {FamilyType::QSFP_DD,
     0x18,
     "KSIM-QDD400-DR4",
     "KSCMISQDD0001",
     0x0C,
     0x02,
     {0x11, 0x1C, 0x84, 0x01}, // 400GAUI-8 C2M, 400GBASE-DR4
     1311,
     0x06}, // 1310 nm EML
    {FamilyType::OSFP,
     0x19,
     "KSIM-OSFP400-DR4",
     "KSCMISOSFP0001",
     0x0C,
     0x02,
     {0x11, 0x1C, 0x84, 0x01},
     1311,
     0x06},
    {FamilyType::SFP_DD,
     0x1A,
     "KSIM-SFPDD100SR2",
     "KSCMISSFPDD001",
     0x07,
     0x01,
     {0x0D, 0x0C, 0x22, 0x01}, // 100GAUI-2 C2M, 100GBASE-SR2
     850,
     0x00}, // 850 nm VCSEL
};

constexpr const CmisIdentity* findIdentity(FamilyType family) {
    for (const CmisIdentity& id : kCmisIdentities) {
        if (id.family == family) {
            return &id;
        }
    }
    return nullptr;
}

constexpr bool everyCmisFamilyHasAnIdentity() {
    for (const FamilyProfile& p : kFamilies) {
        if (p.moduleStandard == ModuleStandard::Cmis && findIdentity(p.type) == nullptr) {
            return false;
        }
    }
    return true;
}
static_assert(everyCmisFamilyHasAnIdentity(), "a CMIS family without a row in kCmisIdentities");

double divider(double sourceMv, double loadOhms) {
    return sourceMv * loadOhms / (kOsfpSeriesOhms + loadOhms);
}

class CmisModule final : public VirtualModule {
public:
    explicit CmisModule(FamilyType family)
        : VirtualModule(family), id_(*findIdentity(family)), pins_(pinsOf(profileOf(family))),
          lanes_(profileOf(family).lanes), osfp_(family == FamilyType::OSFP) {
        devices_.emplace_back(0xA0, true, Wrap::UpperPage, kBanks, 0x10);
        build();
        lastState_ = moduleState();
        refresh();
    }

    void driveSignal(std::uint8_t code, std::uint8_t state) override {
        VirtualModule::driveSignal(code, state);
        refresh();
    }
    void setSignalMode(std::uint8_t code, std::uint8_t mode) override {
        VirtualModule::setSignalMode(code, mode);
        refresh();
    }

    std::uint8_t readSignal(std::uint8_t code) const override {
        if (!osfp_) {
            return VirtualModule::readSignal(code);
        }
        // Each OSFP signal reads as its own name says: INT 1 while asserted, the n-signals 0.
        switch (code) {
        case kOsfpIntRstLine: {
            const double v = intRstMv();
            return v >= kOsfpResetBelowMv && v < kOsfpIntBelowMv ? 1 : 0;
        }
        case kOsfpRstn:
            return intRstMv() < kOsfpResetBelowMv ? 0 : 1;
        case kOsfpLpwPrsLine:
            return lpwPrsMv() < kOsfpPresentBelowMv ? 0 : 1;
        case kOsfpLpwn:
            return lpwPrsMv() < kOsfpLowPowerBelowMv ? 0 : 1;
        default:
            return VirtualModule::readSignal(code);
        }
    }

    void renderAnalogueTrace(std::uint8_t code, std::uint16_t* out, std::size_t count) override {
        const auto index = profileOf(family()).AnalogueSignalMap.indexOf(code);
        if (!osfp_ || !index) {
            VirtualModule::renderAnalogueTrace(code, out, count);
            return;
        }
        // By analogue index: INT/RSTn at the connector, the host's RSTn drive behind its
        // resistor, LPWn/PRSn at the connector, the host's LPWn drive.
        const double levels[4] = {intRstMv(), hostDriveMv(kOsfpIntRstLine, kOsfpRstn), lpwPrsMv(),
                                  hostDriveMv(kOsfpLpwPrsLine, kOsfpLpwn)};
        const double level = levels[*index];
        std::uint32_t state = 0xA7u + code;
        for (std::size_t i = 0; i < count; ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const double v = level + static_cast<int>(state % 7u) - 3;
            out[i] = static_cast<std::uint16_t>(std::clamp(v, 0.0, 65535.0));
        }
    }

protected:
    void build() override {
        DeviceMemory& d = devices_[0];
        Page& lo = d.lower();
        lo.at(0) = id_.identifier;
        lo.at(1) = 0x50;                   // CMIS 5.0
        lo.at(2) = 0x00;                   // paged memory
        lo.at(26) = kLowPwrAllowRequestHW; // the hardware low-power pin is honoured
        lo.at(39) = 1;                     // active firmware 1.0
        lo.at(40) = 0;
        lo.allowWrites(26, 26, kLowPwrAllowRequestHW | kLowPwrRequestSW | kSoftwareReset);
        lo.allowWrites(31, 36); // masks
        lo.at(85) = id_.mediaType;
        for (int i = 0; i < 4; ++i) {
            lo.at(static_cast<std::uint8_t>(86 + i)) = id_.application[static_cast<std::size_t>(i)];
        }
        lo.at(90) = 0xFF; // end of the application list

        Page& p0 = d.page(0x00);
        p0.at(128) = id_.identifier;
        p0.putText(129, 16, kVendorName);
        for (int i = 0; i < 3; ++i) {
            p0.at(static_cast<std::uint8_t>(145 + i)) = kVendorOui[static_cast<std::size_t>(i)];
        }
        p0.putText(148, 16, id_.partNumber);
        p0.putText(164, 2, "A1");
        p0.putText(166, 16, id_.serial);
        p0.putText(182, 8, kDateCode);
        p0.putText(190, 10, "");
        p0.at(200) = 0xA0; // power class 6
        p0.at(201) = 48;   // 12 W in 0.25 W steps
        p0.at(203) = id_.connector;
        p0.at(212) = id_.transmitterTechnology;
        p0.at(222) = p0.sum(128, 221);

        Page& p1 = d.page(0x01);
        p1.putBe16(128, 0x0100); // inactive firmware 1.0
        p1.putBe16(130, 0x0100); // hardware 1.0
        p1.putBe16(138, static_cast<std::uint16_t>(id_.wavelengthNm * 20));
        p1.putBe16(140, 200); // tolerance, 0.005 nm steps
        p1.at(142) = 0x05;    // page 03h supported; banks 0 and 1
        p1.at(151) = 0x10;    // Rx power measured as average power
        p1.at(155) = 0x01;    // state-changed flag supported
        p1.at(157) = 0x03;    // Tx fault and Tx LOS flags
        p1.at(158) = 0x02;    // Rx LOS flag
        p1.at(159) = 0x03;    // temperature and supply monitors
        p1.at(160) = 0x07;    // bias (x1), Tx power and Rx power monitors
        p1.at(176) = 0x01;    // the application's media lanes start on lane 1

        Page& p2 = d.page(0x02);
        putThresholds(
            p2, {.temperature = 128, .voltage = 136, .bias = 184, .txPower = 176, .rxPower = 192});

        Page& user = d.page(0x03);
        user.allowWrites(128, 255);
        user.nonVolatile = true;

        for (std::uint8_t bank = 0; bank < kBanks; ++bank) {
            d.page(0x10, bank).allowWrites(128, 255);
            d.page(0x11, bank);
        }
    }

    void reset() override {
        DeviceMemory& d = devices_[0];
        d.lower().at(26) = kLowPwrAllowRequestHW;
        std::fill_n(&d.lower().at(31), 6, std::uint8_t{0});
        for (std::uint8_t bank = 0; bank < kBanks; ++bank) {
            d.page(0x10, bank).bytes.fill(0);
        }
        d.resetSelection();
        lastState_ = moduleState();
        d.lower().at(8) |= 0x01; // the module went through its reset: state changed
    }

    // RSTn/ResetL asserted holds the module in reset.
    bool inReset() const {
        if (osfp_) {
            return intRstMv() < kOsfpResetBelowMv;
        }
        return pins_.resetL != 0 && !lineHigh(pins_.resetL);
    }

    bool lowPowerRequested() const {
        const std::uint8_t controls = devices_[0].lower().at(26);
        bool hardware = false;
        if (osfp_) {
            hardware = lpwPrsMv() < kOsfpLowPowerBelowMv;
        } else if (pins_.lpMode != 0) {
            hardware = lineHigh(pins_.lpMode);
        }
        return (controls & kLowPwrRequestSW) != 0 ||
               ((controls & kLowPwrAllowRequestHW) != 0 && hardware);
    }

    std::uint8_t moduleState() const { return lowPowerRequested() ? kStateLowPwr : kStateReady; }

    bool interruptPending() const {
        const Page& lo = devices_[0].lower();
        return (lo.at(8) & 0x01 & ~lo.at(31)) != 0; // unless masked
    }

    void refresh() override {
        DeviceMemory& d = devices_[0];
        Page& lo = d.lower();
        const bool resetNow = inReset();
        if (wasInReset_ && !resetNow) {
            reset();
        }
        wasInReset_ = resetNow;
        if ((lo.at(26) & kSoftwareReset) != 0) {
            reset();
        }
        const std::uint8_t state = moduleState();
        if (state != lastState_) {
            lastState_ = state;
            lo.at(8) |= 0x01;
        }
        lo.at(3) = static_cast<std::uint8_t>(state << 1 | (interruptPending() ? 0 : 1));
        const bool low = state == kStateLowPwr;
        lo.putBe16(14, encodeTemperature((low ? 32.0 : 45.0) + 1.2 * wobble(90.0)));
        lo.putBe16(16, encodeVolts(supplyMillivolts() / 1000.0));

        for (std::uint8_t bank = 0; bank < kBanks; ++bank) {
            const Page& controls = d.page(0x10, bank);
            Page& status = d.page(0x11, bank);
            std::uint8_t outputRx = 0;
            std::uint8_t outputTx = 0;
            for (unsigned lane = 0; lane < 8; ++lane) {
                const bool present = bank == 0 && lane < lanes_;
                const bool deinit = (controls.at(128) >> lane & 1) != 0;
                const bool active = present && !low && !deinit;
                const bool tx = active && (controls.at(130) >> lane & 1) == 0 && !pinDisables(lane);
                const std::uint8_t dpState =
                    present ? (active ? kDataPathActivated : kDataPathDeactivated)
                            : (bank == 0 ? 0 : kDataPathDeactivated);
                std::uint8_t& nibbles = status.at(static_cast<std::uint8_t>(128 + lane / 2));
                const unsigned shift = (lane % 2) * 4;
                nibbles =
                    static_cast<std::uint8_t>((nibbles & ~(0x0F << shift)) | (dpState << shift));
                outputRx |= static_cast<std::uint8_t>(active << lane);
                outputTx |= static_cast<std::uint8_t>(tx << lane);
                const double phase = 0.1 * lane;
                const auto at = [&](unsigned base) {
                    return static_cast<std::uint8_t>(base + 2 * lane);
                };
                status.putBe16(
                    at(154), encodePower(tx ? 0.80 + 0.02 * lane + 0.01 * wobble(17.0, phase) : 0));
                status.putBe16(at(170),
                               encodeBias(tx ? 6.5 + 0.15 * lane + 0.05 * wobble(13.0, phase) : 0));
                status.putBe16(
                    at(186),
                    encodePower(present ? 0.62 - 0.015 * lane + 0.01 * wobble(23.0, phase) : 0));
            }
            status.at(132) = outputRx;
            status.at(133) = outputTx;
        }
    }

    bool pinDisables(unsigned lane) const {
        return lane < 2 && pins_.txDisable[lane] != 0 && lineHigh(pins_.txDisable[lane]);
    }

    void afterRead(DeviceMemory& d, std::uint8_t offset) override {
        if (offset == 8) {
            d.lower().at(8) = 0; // latched flags clear on read
            refresh();
        }
    }
    void afterWrite(DeviceMemory&, std::uint8_t offset) override {
        if (offset == 26) {
            refresh();
        }
    }

    bool isMonitorByte(const DeviceMemory& d, std::uint8_t offset) const override {
        if (offset >= 14 && offset <= 25) {
            return true;
        }
        return offset >= 154 && offset <= 201 && d.selectedPage() == 0x11;
    }

    bool listening() const override {
        if (inReset()) {
            return false;
        }
        return pins_.modSelL == 0 || !lineHigh(pins_.modSelL);
    }

    bool moduleAsserts(std::uint8_t code) const override {
        if (code == pins_.intL) {
            return interruptPending();
        }
        // TxFault and RxLOS are active high: held low while all is well.
        for (unsigned lane = 0; lane < 2; ++lane) {
            if (code == pins_.txFault[lane] || code == pins_.rxLos[lane]) {
                return code != 0;
            }
        }
        return false;
    }

    double hostDriveMv(std::uint8_t lineCode, std::uint8_t driveCode) const {
        return signalMode(lineCode) != kModeInput && drives(driveCode) ? kBusHighMv : 0.0;
    }
    bool drives(std::uint8_t code) const { return VirtualModule::driveState(code) != 0; }

    double intRstMv() const {
        if (signalMode(kOsfpIntRstLine) == kModeInput) {
            return 0.0; // undriven, the module's load pulls it to ground
        }
        double load = kOsfpIntIdleOhms;
        if (interruptPending()) {
            load = load * kOsfpIntOhms / (load + kOsfpIntOhms);
        }
        return divider(hostDriveMv(kOsfpIntRstLine, kOsfpRstn), load);
    }
    double lpwPrsMv() const {
        if (signalMode(kOsfpLpwPrsLine) == kModeInput) {
            return 0.0;
        }
        return divider(hostDriveMv(kOsfpLpwPrsLine, kOsfpLpwn), kOsfpPresentOhms);
    }

private:
    CmisIdentity id_;
    CmisPins pins_;
    unsigned lanes_;
    bool osfp_;
    bool wasInReset_ = false;
    std::uint8_t lastState_ = 0;
};

} // namespace

std::unique_ptr<VirtualModule> makeCmisModule(FamilyType family) {
    return std::make_unique<CmisModule>(family);
}

} // namespace Korvel::Sim::Module
