/* A DLL that counts the thread notifications it is sent: it shows what the loader's flag for
 * "no thread notifications" means before the test reads that flag on the korvel DLLs. */
#include <windows.h>

static volatile LONG threadAttaches = 0;
static HINSTANCE self = NULL;
/* The threads that were sent a notification, so that a test can ask about its own: the
 * platform may start threads of its own at any time (wine's services do). */
#define PROBE_THREADS 256
static volatile DWORD attached[PROBE_THREADS];

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) {
        self = instance;
    } else if (reason == DLL_THREAD_ATTACH) {
        const LONG n = InterlockedIncrement(&threadAttaches);
        attached[(n - 1) % PROBE_THREADS] = GetCurrentThreadId();
    }
    return TRUE;
}

__declspec(dllexport) LONG probe_thread_attaches(void) {
    return threadAttaches;
}

__declspec(dllexport) BOOL probe_thread_was_attached(DWORD thread) {
    const LONG n = threadAttaches;
    for (LONG i = 0; i < n && i < PROBE_THREADS; ++i) {
        if (attached[i] == thread) {
            return TRUE;
        }
    }
    return FALSE;
}

__declspec(dllexport) BOOL probe_disable_thread_calls(void) {
    return DisableThreadLibraryCalls(self);
}
