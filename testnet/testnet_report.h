/*
 * testnet_report.h: the report server of the local test network. Decodes every report
 * datagram (length, header, envelope, the schema its id names), acknowledges it with its
 * own header, counts reports by kind and rejects malformed ones. Pure logic: bytes in,
 * bytes out.
 */
#ifndef TESTNET_REPORT_H
#define TESTNET_REPORT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct testnet_report testnet_report_t;

testnet_report_t *testnet_report_create(void);
void testnet_report_destroy(testnet_report_t *rep);
/* ack 0: decode and count, acknowledge nothing. silent 1: take nothing in at all. */
void testnet_report_set(testnet_report_t *rep, int ack, int silent);
/* One datagram: the acknowledgement's length in out, 0 when none is due. */
ssize_t testnet_report_handle(testnet_report_t *rep, const uint8_t *in, size_t len, uint8_t *out,
                              size_t cap);
/* Reports of an envelope id received whole (resends included); id -1: malformed ones. */
uint32_t testnet_report_count(const testnet_report_t *rep, int id);
/* The last value of counter id reported about peer (0: the channel's own groups); 1 when
 * there is one. */
int testnet_report_counter(const testnet_report_t *rep, uint32_t peer, int32_t id, int32_t *value);
/* The receive-quality reports (JuspInfo) about spk_uid of kind name (JuspTypes): how many, and
 * the streamId and stat.delay of the last one (-1 when absent); 1 when there is one. */
int testnet_report_jusp(const testnet_report_t *rep, uint32_t spk_uid, int32_t name,
                        uint32_t *count, int64_t *stream_id, int64_t *delay);
/* The same for the item of that stream id (0: the items without one). */
int testnet_report_stream_counter(const testnet_report_t *rep, uint32_t peer, int32_t id,
                                  uint32_t stream, int32_t *value);
/* The destIp of the last voice-quality report about speaker that had one; 1 when there is. */
int testnet_report_jusp_dest(const testnet_report_t *rep, uint32_t speaker, int32_t *dest_ip);
/* The ispName of the last dispatch report ("" when it had none), or NULL before one. */
const char *testnet_report_mabe_isp(const testnet_report_t *rep);
/* "reports N malformed N" then " Name=N" per kind seen; counter passes as Counter2s and
 * Counter6s (a 2-second pass opens with the uplink cost, a 6-second one's service group
 * holds the task queue length). */
void testnet_report_stats(const testnet_report_t *rep, char *buf, size_t cap);

#ifdef __cplusplus
}
#endif

#endif /* TESTNET_REPORT_H */
