/* Device id and operating-system version read from given files. */
#ifndef KOSU_OS_LINUX_SYSINFO_H
#define KOSU_OS_LINUX_SYSINFO_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* kosu_get_uuid / kosu_os_version on a given file (tests point them elsewhere), in their
 * form: 0, or -1 with errno (EINVAL for a short buffer, or the read's). */
int k_uuid_from_file(const char *path, char *buf, size_t buf_sz);
int k_version_from_file(const char *path, char *buf, size_t buf_sz);

#ifdef __cplusplus
}
#endif

#endif
