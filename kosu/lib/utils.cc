/* The number of processors online. */
#include <unistd.h>

#include "kosu_utils.h"
#include "lib/kosu_utils_internal.h"

extern "C" {

long k_processors_count(void) { return sysconf(_SC_NPROCESSORS_ONLN); }
long kosu_processors_count(void) { return k_processors_count(); }

}  // extern "C"
