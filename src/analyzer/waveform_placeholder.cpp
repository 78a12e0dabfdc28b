// Placeholder until the waveform operations land.
#include "analyzer/analyzer_base.h"

namespace Korvel {
// The parameters are unnamed because none is read. Nothing is written through the output pointers
// either, so the arrays and the edge count keep whatever the caller had in them.
std::int32_t AnalyzerBase::I2C_Get_Edges(const double*, const double*, const double*, std::int32_t,
                                         double*, double*, double*, double*, std::int32_t*) {
    return 0;
}
std::int32_t AnalyzerBase::I2C_ConvertYdataToBinary(double*, const double*, const double*,
                                                    const std::int32_t*, std::int32_t, double,
                                                    std::int32_t*) {
    return 0;
}
// The 0 is also what forward() in exports.cpp gives for a null handle or an exception, so the
// return value alone does not tell these cases apart.
std::int32_t AnalyzerBase::I2C_Get_Packets(const double*, std::int32_t, const double*,
                                           std::int32_t, const double*, const std::int32_t*,
                                           std::int32_t, char*, double*) {
    return 0;
}
char* AnalyzerBase::I2C_ConvertBinaryToHex(const std::int32_t*, std::int32_t) {
    return new char[1];
}
std::int32_t AnalyzerBase::I2C_ClockStretching(double, const double*, std::int32_t, const double*,
                                               std::int32_t, const double*, std::int32_t,
                                               double*) {
    return 0;
}
// All three counts stay untouched here too; a caller that loops up to them has to set them to 0
// before the call.
std::int32_t AnalyzerBase::I2C_GetPacket_Direct(const double*, const double*, const double*,
                                                std::int32_t, double*, std::int32_t*, double*,
                                                std::int32_t*, double*, std::int32_t*, char*) {
    return 0;
}
} // namespace Korvel
