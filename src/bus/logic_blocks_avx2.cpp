// The block decoder's hot loop built for AVX2 (this file is compiled with -mavx2): 32 samples
// per load and movemask.
#define KORVEL_BLOCK_NAMESPACE avx2
#include "bus/logic_block_scan.h"
