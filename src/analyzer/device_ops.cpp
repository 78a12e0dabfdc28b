// The device operations of the family classes. Placeholder bodies until they are filled.
#include "analyzer/family_analyzer.h"

namespace Korvel {

template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::VCC_Monitor(std::uint8_t, std::uint16_t, std::uint16_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::VCC_Monitor_Config(std::uint8_t, double*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::VCC_Monitor_Config_Status(double*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Monitor(std::uint8_t, std::uint32_t, std::uint16_t*,
                                            std::uint16_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Monitor_Config(std::uint8_t, double*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Monitor_Config_Status(double*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Bus_Direction(std::uint8_t) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Bus_Direction_Status(std::uint8_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Master_Config(std::uint16_t, std::uint8_t, std::uint16_t) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Master_Config_status(std::uint16_t*, std::uint8_t*,
                                                         std::uint16_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_Config_Status(std::uint8_t*, std::uint16_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_Config(std::uint8_t, std::uint16_t) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_EEPROM_Write(std::uint8_t, std::uint8_t, std::uint8_t) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Slave_EEPROM_Read(std::uint8_t, std::uint8_t*, std::uint8_t) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Mode(std::uint8_t, std::uint8_t) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Mode_Status(std::uint8_t, std::uint8_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Monitor(std::uint8_t signalCode, std::uint16_t sampleCount,
                                            std::uint16_t* samples) {
    return AnalyzerBase::Sig_Monitor(signalCode, sampleCount, samples);
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Drive(std::uint8_t, std::uint8_t) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Read(std::uint8_t, std::uint8_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Meas_PullUP(std::uint8_t signal, std::uint16_t* reading) {
    return AnalyzerBase::Sig_Meas_PullUP(signal, reading);
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::I2C_Bus_Meas_PullUP(std::uint8_t, std::uint16_t*) {
    return 0;
}
template <FamilyType F>
std::int32_t FamilyAnalyzer<F>::Sig_Analogue_Monitor(std::uint8_t signal, std::uint16_t sampleCount,
                                                     std::uint16_t* samples) {
    return AnalyzerBase::Sig_Analogue_Monitor(signal, sampleCount, samples);
}

template class FamilyAnalyzer<FamilyType::QSFP>;
template class FamilyAnalyzer<FamilyType::QSFP_DD>;
template class FamilyAnalyzer<FamilyType::SFP>;
template class FamilyAnalyzer<FamilyType::OSFP>;
template class FamilyAnalyzer<FamilyType::SFP_DD>;

} // namespace Korvel
