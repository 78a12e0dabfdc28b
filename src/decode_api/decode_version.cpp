// The release this library was built from, for programs that load it at run time and cannot
// rely on the headers they were compiled with.
#include "korvel/decode.h"
#include "korvel/version.h"

extern "C" KORVEL_DECODE_API const char* korvel_decode_version(void) {
    return KORVEL_VERSION_STRING;
}
