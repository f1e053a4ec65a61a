// One header seen from a layer library's include directories: it builds only when the
// header belongs to that layer or a lower one.
#include PROBE_HEADER
