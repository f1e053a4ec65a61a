/* file_writer.h: appends received audio or video frames to one dump file. */
#ifndef DEMO_UTILITY_FILE_WRITER_H
#define DEMO_UTILITY_FILE_WRITER_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define FILE_WRITER_TYPE_AUDIO 1
#define FILE_WRITER_TYPE_VIDEO 2
#define FILE_WRITER_PATH_MAX 128 /* path bytes with the NUL, before the extension */

typedef struct file_writer {
  char path[FILE_WRITER_PATH_MAX];
  uint8_t type;
  FILE *file; /* opened by the first write, kept open until the process ends */
} file_writer_t;

/* New zeroed writer (free it); NULL when path is NULL or longer than 127
 * bytes, or memory runs out. */
file_writer_t *create_file_writer(int type, const char *path);
/* Bytes written, or -1 (NULL writer, file not created, bad writer type). */
int write_file(file_writer_t *writer, uint32_t data_type, const void *data, size_t len);
/* The extension write_file would give the file ("" for a bad writer type). */
const char *file_writer_extension(int type, uint32_t data_type);

#ifdef __cplusplus
}
#endif

#endif
