// The sample scans built for AVX2 (this file is compiled with -mavx2): four comparisons per
// instruction keep the scan at memory speed.
#define KORVEL_SCAN_NAMESPACE avx2
#include "waveform/edge_scan.h"
