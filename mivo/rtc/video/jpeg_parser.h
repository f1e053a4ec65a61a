/*
 * jpeg_parser.h: the picture size of a baseline JPEG from its SOF0 segment.
 */
#ifndef JPEG_PARSER_H
#define JPEG_PARSER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 0 with the sizes from the first start-of-frame marker, -1 when there is none whole. */
int get_jpeg_resolution(const uint8_t *buffer, size_t length, int *height, int *width);

#ifdef __cplusplus
}
#endif

#endif /* JPEG_PARSER_H */
