/*
 * Keeps the mingw-w64 runtime's TLS directory out of the DLL.
 *
 * The runtime's DLL start-up refers to this pointer, and its only definition sits beside the
 * runtime's TLS directory; linking that definition gives every DLL a TLS directory, and the
 * loader refuses DisableThreadLibraryCalls for a DLL with one, so DllMain's request would
 * be ignored and every thread the host starts or ends would still call into the library.
 * The library declares no thread-local variables of its own; the runtime's per-thread
 * blocks (exception state of a thread that threw inside the library) are then not freed at
 * that thread's exit.
 */
#include <windows.h>

const PIMAGE_TLS_CALLBACK __dyn_tls_init_callback = NULL;
