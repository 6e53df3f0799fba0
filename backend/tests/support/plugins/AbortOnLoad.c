/* A plug-in library that ends the process the moment it is loaded. The scan lists plug-ins by name and
 * header alone: a test that scans it and lives on shows that no library was opened. */
#include <stdlib.h>

__attribute__((constructor)) static void endTheProcessWhenLoaded(void) { abort(); }

/* Something to export, as every plug-in does. */
__attribute__((visibility("default"))) int VSTPluginMain(void) { return 0; }
