/* A plug-in library whose own constructor faults the moment it is opened: the fault happens inside the
 * system's library loader, where no fault guard may catch it, so it ends whatever process opens it. */
#include <stdint.h>

static volatile uintptr_t unmappedAddress = 16;

__attribute__((constructor)) static void faultWhenOpened(void) { *(volatile int*)unmappedAddress = 1; }

/* The entry a plug-in exports: never reached. */
__attribute__((visibility("default"))) void* VSTPluginMain(void* host) { return host ? 0 : 0; }
