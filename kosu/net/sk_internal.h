// Read and write functions of the socket forms, for the descriptor layer.
#ifndef KOSU_NET_SK_INTERNAL_H
#define KOSU_NET_SK_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kosu_iofd.h"

namespace sk {

// Extra area behind a datagram socket's read buffer: sender and its length.
constexpr size_t kDgramAddrLenOff = 128;
constexpr size_t kDgramRecvExtra = 136;
// Extra area of a queued datagram: flags, destination, its length.
constexpr size_t kDgramSendAddrOff = 8;
constexpr size_t kDgramSendAddrLenOff = 136;
constexpr size_t kDgramSendExtra = 144;
constexpr size_t kAcceptPktSize = 144;

// One datagram into buf with its sender in the extra area. A datagram longer
// than len is dropped with a log line and the next one is read instead, so
// no caller ever sees a cut datagram as if it were whole.
ssize_t dgram_read(kosu_fd_t fd, void *buf, size_t len, size_t extra, uintptr_t argc,
                   uintptr_t *argv);

// Number of datagrams dropped for being longer than their buffer.
uint64_t dgram_dropped_count();
// Number of held runs sent as one segmented send.
uint64_t dgram_segmented_count();
// Number of coalesced reads cut up into their datagrams.
uint64_t dgram_coalesced_count();
// Bytes of a datagram socket's coalesced-read slots that are resident now, or -1 when it has
// none (not attached, not UDP, or the kernel refused coalesced reads).
long dgram_readahead_resident(kosu_fd_t fd);

}  // namespace sk

#endif
