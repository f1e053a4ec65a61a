/*
 * jpeg_parser.h: the picture size of a baseline JPEG from its SOF0 segment.
 * Pure functions: any thread.
 */
#ifndef JPEG_PARSER_H
#define JPEG_PARSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 with the sizes of the first baseline frame header (SOF0); -1 when it is not JPEG, is
 * malformed or holds no whole SOF0. */
int get_jpeg_resolution(const uint8_t *buffer, size_t length, int *height, int *width);

#ifdef __cplusplus
}
#endif

#endif /* JPEG_PARSER_H */
