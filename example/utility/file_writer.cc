// Media dump files of the demo toolbox: one file per writer, named by the first frame's type.
#include "file_writer.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "app_log.h"

namespace {

// Data types as the SDK numbers them; only the low byte counts.
enum : uint32_t {
  // Audio and video numbers overlap (3 is both kAudioPcma and kVideoH265), so a value has meaning
  // only together with the writer's type.
  kAudioOpus = 1,
  kAudioPcma = 3,
  kAudioPcmu = 4,
  kAudioG722 = 5,
  kAudioAacLc = 8,
  kAudioHeAac = 9,
  kAudioPcm = 100,
  kVideoH264 = 2,
  kVideoH265 = 3,
  kVideoJpeg = 20,
};

// Dumps may hold what others said or showed: owner-only, and never through a
// planted symlink.
FILE *open_dump(const char *name) {
  // O_TRUNC empties an earlier dump of the same name, and O_CLOEXEC keeps the descriptor out of
  // programs started by exec.
  int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  FILE *f = fdopen(fd, "w");
  // fdopen takes over the descriptor only when it succeeds, so a failure must close it here.
  if (!f) close(fd);
  return f;
}

}  // namespace

extern "C" {

const char *file_writer_extension(int type, uint32_t data_type) {
  // Higher bits are ignored: 0x101 selects the same extension as 1.
  uint32_t t = data_type & 0xFF;
  if (type == FILE_WRITER_TYPE_AUDIO) {
    switch (t) {
      case kAudioOpus:
        return ".opus";
      case kAudioPcma:
      case kAudioPcmu:
        return ".g711";
      case kAudioG722:
        return ".g722";
      case kAudioAacLc:
      case kAudioHeAac:
        return ".aac";
      case kAudioPcm:
        return ".pcm";
      default:
        return ".bin";
    }
  }
  if (type == FILE_WRITER_TYPE_VIDEO) {
    switch (t) {
      case kVideoH264:
        return ".h264";
      case kVideoH265:
        return ".h265";
      case kVideoJpeg:
        return ".mjpg";
      default:
        return ".bin";
    }
  }
  return "";
}

file_writer_t *create_file_writer(int type, const char *path) {
  if (!path || strlen(path) >= FILE_WRITER_PATH_MAX) return nullptr;
  // Zeroing leaves file null, which write_file takes to mean that nothing has been opened yet.
  auto *w = static_cast<file_writer_t *>(calloc(1, sizeof(file_writer_t)));
  if (!w) return nullptr;
  memcpy(w->path, path, strlen(path) + 1);
  w->type = static_cast<uint8_t>(type);
  return w;
}

int write_file(file_writer_t *writer, uint32_t data_type, const void *data, size_t len) {
  if (!writer) return -1;
  // Opening waits for the first call because the extension depends on its data_type; later calls
  // keep that file whatever type they pass. A failed open leaves file null, so the next call tries
  // again.
  if (!writer->file) {
    if (writer->type != FILE_WRITER_TYPE_AUDIO && writer->type != FILE_WRITER_TYPE_VIDEO) {
      app_log(stdout, APP_TAG_ERR, "invalid file type: %u\n", writer->type);
      return -1;
    }
    // The path has at most 127 bytes and the longest extension 5, so with the NUL 133 of the 136
    // bytes are used.
    char name[FILE_WRITER_PATH_MAX + 8];
    snprintf(name, sizeof(name), "%s%s", writer->path,
             file_writer_extension(writer->type, data_type));
    writer->file = open_dump(name);
    if (!writer->file) {
      app_log(stdout, APP_TAG_ERR, "Failed to create file \"%s\"\n", name);
      return -1;
    }
    app_log(stdout, APP_TAG_INF, "Create file \"%s\" successfully\n", name);
  }
  // This comes after the open, so an empty first frame still creates the file, and data may then
  // be null.
  if (len == 0) return 0;
  if (!data) return -1;
  // A short write shows up as a count below len, not as -1.
  size_t n = fwrite(data, 1, len, writer->file);
  return static_cast<int>(n);
}

}  // extern "C"
