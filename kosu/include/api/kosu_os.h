/* Operating-system calls: files and directories, device id, version and build labels.
 * Any thread. */
#ifndef KOSU_OS_H
#define KOSU_OS_H

#include <stddef.h>
#include <sys/stat.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The mode argument is read only when oflag contains O_CREAT. */
int kosu_os_open(const char *file, int oflag, ...);
int kosu_os_mkdir(const char *path, mode_t mode);
int kosu_os_rmdir(const char *path);
int kosu_os_unlink(const char *path);
int kosu_os_stat(const char *path, struct stat *st);
int kosu_os_fstat(int fd, struct stat *st);
int kosu_os_rename(const char *oldpath, const char *newpath);

/* buf_sz >= 33: the uuid's 32 hex digits (more of the text with a larger buffer). */
int kosu_get_uuid(char *buf, size_t buf_sz);
/* buf_sz >= 64: the text of /proc/version. */
int kosu_os_version(char *buf, size_t buf_sz);
char *kosu_get_data_path(void); /* the caller frees it with kosu_free */
void *kosu_platform_obj_get(void *o);
void kosu_platform_obj_put(void *o);
const char *kosu_get_git_branch(void);
const char *kosu_get_git_commit(void);

#ifdef __cplusplus
}
#endif

#endif
