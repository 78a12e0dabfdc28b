// The family classes. They differ only by the row of kFamilies they read, so one class
// template writes every family operation once; each family is one instance of it.
#pragma once

#include "analyzer/analyzer_base.h"
#include "protocol/family_profile.h"

namespace Korvel {

// Requests are built in the one frame inherited from AnalyzerBase, so calls on the same object
// must not overlap.
template <FamilyType Family> class FamilyAnalyzer final : public AnalyzerBase {
public:
    // A compile-time constant, which lets the operations drop unsupported branches with if
    // constexpr.
    static constexpr const FamilyProfile& profile = profileOf(Family);

    // The profile is static, so it can be read before the base is built.
    explicit FamilyAnalyzer(DeviceLayer& layer)
        : AnalyzerBase(layer, profile.vidPid), familyVidPid(profile.vidPid) {}
    ~FamilyAnalyzer() override = default;

    // Counts above 32767 return 0 with nothing sent: 32768 samples need 65536 bytes, one more than
    // 16 bits hold.
    std::int32_t VCC_Monitor(std::uint8_t channel, std::uint16_t sampleCount,
                             std::uint16_t* samples) override;
    std::int32_t VCC_Monitor_Config(std::uint8_t level, double* levelValue) override;
    // A reply that never arrives reads as level 0, which stores 0.0.
    std::int32_t VCC_Monitor_Config_Status(double* levelValue) override;
    // Only whole blocks are fetched; samples beyond the last full block are left unwritten in both
    // arrays.
    std::int32_t I2C_Monitor(std::uint8_t option, std::uint32_t sampleCount,
                             std::uint16_t* firstTrace, std::uint16_t* secondTrace) override;
    std::int32_t I2C_Monitor_Config(std::uint8_t level, double* levelValue) override;
    std::int32_t I2C_Monitor_Config_Status(double* levelValue) override;
    std::int32_t I2C_Bus_Direction(std::uint8_t direction) override;
    std::int32_t I2C_Bus_Direction_Status(std::uint8_t* direction) override;
    // A frequency of 400 goes out as 400000, bytes 00 06 1A 80; the status call divides by 1000
    // again.
    std::int32_t I2C_Master_Config(std::uint16_t frequency, std::uint8_t masterSetting,
                                   std::uint16_t masterParameter) override;
    std::int32_t I2C_Master_Config_status(std::uint16_t* frequency, std::uint8_t* masterSetting,
                                          std::uint16_t* masterParameter) override;
    std::int32_t I2C_Slave_Config_Status(std::uint8_t* slaveSetting,
                                         std::uint16_t* slaveParameter) override;
    std::int32_t I2C_Slave_Config(std::uint8_t slaveSetting, std::uint16_t slaveParameter) override;
    // The bank is ignored for a family whose profile has no EEPROM banks.
    std::int32_t I2C_Slave_EEPROM_Write(std::uint8_t offset, std::uint8_t value,
                                        std::uint8_t bank) override;
    std::int32_t I2C_Slave_EEPROM_Read(std::uint8_t offset, std::uint8_t* value,
                                       std::uint8_t bank) override;
    std::int32_t Sig_Mode(std::uint8_t signal, std::uint8_t mode) override;
    std::int32_t Sig_Mode_Status(std::uint8_t signal, std::uint8_t* mode) override;
    // Falls back to the AnalyzerBase version when the profile does not offer it, as do
    // Sig_Meas_PullUP and Sig_Analogue_Monitor.
    std::int32_t Sig_Monitor(std::uint8_t signalCode, std::uint16_t sampleCount,
                             std::uint16_t* samples) override;
    std::int32_t Sig_Drive(std::uint8_t signal, std::uint8_t state) override;
    std::int32_t Sig_Read(std::uint8_t signal, std::uint8_t* state) override;
    std::int32_t Sig_Meas_PullUP(std::uint8_t signal, std::uint16_t* reading) override;
    std::int32_t I2C_Bus_Meas_PullUP(std::uint8_t line, std::uint16_t* reading) override;
    // A signal missing from the profile's map returns 0 before anything is sent.
    std::int32_t Sig_Analogue_Monitor(std::uint8_t signal, std::uint16_t sampleCount,
                                      std::uint16_t* samples) override;

    // Points into the static profile, so nothing here frees it.
    const char* familyVidPid;
};

// The classes by the names the instrument's documents give them. The operations are defined in
// device_ops.cpp, where makeAnalyzer builds (and so instantiates) one class per table row.
using WrapperQSFP = FamilyAnalyzer<FamilyType::QSFP>;
using WrapperQDD = FamilyAnalyzer<FamilyType::QSFP_DD>;
using WrapperSFP = FamilyAnalyzer<FamilyType::SFP>;
using WrapperOSFP = FamilyAnalyzer<FamilyType::OSFP>;
using WrapperSFPDD = FamilyAnalyzer<FamilyType::SFP_DD>;

} // namespace Korvel
