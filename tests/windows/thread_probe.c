/* A DLL that counts the thread notifications it is sent: it shows what the loader's flag for
 * "no thread notifications" means before the test reads that flag on the korvel DLLs. */
#include <windows.h>

static volatile LONG threadAttaches = 0;
static HINSTANCE self = NULL;

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
    } else if (reason == DLL_THREAD_ATTACH) {
        InterlockedIncrement(&threadAttaches);
    }
    return TRUE;
}

__declspec(dllexport) LONG probe_thread_attaches(void) {
    return threadAttaches;
}

__declspec(dllexport) BOOL probe_disable_thread_calls(void) {
    return DisableThreadLibraryCalls(self);
}
