/*
 * ikcp.h: the KCP ARQ engine under the reliable data sessions. Push/ack/window-ask/window-tell
 * segments with a 28-byte big-endian header, selective and fast retransmission, packet-counted
 * congestion control and send-queue caps. No I/O and no clock: the owner hands in datagrams and
 * the time, and takes datagrams out through the output callback.
 * Any thread; a control block is used by one thread at a time (the service thread).
 */
#ifndef ZE_IKCP_H
#define ZE_IKCP_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t IUINT32;
typedef int32_t IINT32;
typedef uint16_t IUINT16;
typedef uint8_t IUINT8;

enum {
  ze_IKCP_RTO_NDL = 30,
  ze_IKCP_RTO_MIN = 100,
  ze_IKCP_RTO_DEF = 200,
  ze_IKCP_RTO_MAX = 20000,
  ze_IKCP_CMD_PUSH = 81,
  ze_IKCP_CMD_ACK = 82,
  ze_IKCP_CMD_WASK = 83,
  ze_IKCP_CMD_WINS = 84,
  ze_IKCP_ASK_SEND = 1,
  ze_IKCP_ASK_TELL = 2,
  ze_IKCP_WND_SND = 32,
  ze_IKCP_WND_RCV = 255,
  ze_IKCP_MTU_DEF = 1400,
  ze_IKCP_ACK_FAST = 3,
  ze_IKCP_INTERVAL = 100,
  ze_IKCP_OVERHEAD = 28,
  ze_IKCP_DEADLINK = 20,
  ze_IKCP_THRESH_INIT = 32,
  ze_IKCP_THRESH_MIN = 32,
  ze_IKCP_THRESH_MAX = 256,
  ze_IKCP_CWND_MIN = 2,
  ze_IKCP_PROBE_INIT = 7000,
  ze_IKCP_PROBE_LIMIT = 120000,
  ze_IKCP_FASTACK_LIMIT = 5,
  /* Guards against what a peer may send: the largest payload of one received segment (the
   * largest MTU setting less the header) and the most acknowledgements kept between flushes. */
  ze_IKCP_RX_SEG_MAX = 1500 - 28,
  ze_IKCP_ACKLIST_MAX = 4096,
};

typedef enum ze_IKCP_ERROR {
  ze_IKCP_ERR_OK = 0,
  ze_IKCP_ERR_UNKNOWN = 1,
  ze_IKCP_ERR_NO_MEMORY = 2,
  ze_IKCP_ERR_TO_LONG = 3,
  ze_IKCP_ERR_QUEUE_FULL = 4,
} ze_IKCP_ERROR;

typedef enum ze_IKCPCONGSTATE {
  ze_CONGEST_SLOW_START = 0,
  ze_CONGEST_AVOID = 1,
  ze_CONGEST_RECOVERY = 2,
} ze_ikcpcongstate;

typedef struct ze_IQUEUEHEAD {
  struct ze_IQUEUEHEAD *next, *prev;
} ze_IQUEUEHEAD;

typedef struct ze_IKCPSEG {
  ze_IQUEUEHEAD node;
  IUINT32 conv;
  IUINT32 cmd;
  IUINT32 frg;
  IUINT32 wnd;
  IUINT32 ts;
  IUINT32 sn;
  IUINT32 una;
  IUINT32 len;
  IUINT32 resendts;
  IUINT32 fastresendts;
  IUINT32 rto;
  IUINT32 fastack;
  IUINT32 xmit;
  IUINT32 retrans : 1;
  IUINT32 encrypted : 1;
  IUINT32 transinfo_res : 30;
  char data[1];
} ze_IKCPSEG;

typedef struct ze_IKCPSTAT {
  IUINT32 input_pkts, input_bytes;
  IUINT32 send_pkts, send_bytes;
  IUINT32 recv_pkts, recv_bytes;
  IUINT32 deli_pkts, deli_bytes;
  IUINT32 send_retx_pkts, recv_retx_pkts;
} ze_ikcpstat;

typedef struct ze_IKCPCB ze_ikcpcb;

struct ze_IKCPCB {
  IUINT32 conv, mtu, mss, state;
  IUINT32 snd_una, snd_nxt, rcv_nxt;
  IUINT32 inflight;
  IUINT32 ts_recent, ts_lastack, ssthresh;
  IINT32 rx_rttval, rx_srtt, rx_rto, rx_minrto;
  IUINT32 snd_wnd, rcv_wnd, rmt_wnd, cwnd, incr, probe;
  IUINT32 current, interval, ts_flush, xmit;
  IUINT32 nrcv_buf, nsnd_buf;
  IUINT32 nrcv_que, nsnd_que;
  IUINT32 nodelay, updated;
  IUINT32 ts_probe, probe_wait;
  IUINT32 dead_link;
  ze_IQUEUEHEAD snd_queue;
  ze_IQUEUEHEAD rcv_queue;
  ze_IQUEUEHEAD snd_buf;
  ze_IQUEUEHEAD rcv_buf;
  IUINT32 *acklist;
  IUINT32 ackcount;
  IUINT32 ackblock;
  void *user;
  char *buffer;
  int fastresend;
  int fastlimit;
  int nocwnd, stream;
  int logmask;
  int (*output)(const char *buf, int len, ze_ikcpcb *kcp, void *user);
  void (*writelog)(const char *log, ze_ikcpcb *kcp, void *user);
  IUINT8 version;
  IUINT8 msgtype;
  IUINT32 nsnd_pkts, nsnd_bytes;
  IUINT32 nsnd_pkts_max, nsnd_bytes_max;
  IUINT32 recover_point;
  ze_ikcpcongstate congstate;
  ze_ikcpstat stat;
};

/* Log classes. */
#define ze_IKCP_LOG_OUTPUT 1
#define ze_IKCP_LOG_INPUT 2
#define ze_IKCP_LOG_RECV 8
#define ze_IKCP_LOG_IN_DATA 16
#define ze_IKCP_LOG_IN_ACK 32
#define ze_IKCP_LOG_IN_PROBE 64
#define ze_IKCP_LOG_IN_WINS 128

ze_ikcpcb *ze_ikcp_create(IUINT32 conv, void *user);
void ze_ikcp_release(ze_ikcpcb *kcp);
void ze_ikcp_allocator(void *(*new_malloc)(size_t), void (*new_free)(void *));
void ze_ikcp_setoutput(ze_ikcpcb *kcp,
                       int (*output)(const char *buf, int len, ze_ikcpcb *kcp, void *user));

/* 0, or -1 (bad length), -2 (no memory), -3 (255 fragments or more), -4 (queue cap). */
int ze_ikcp_send(ze_ikcpcb *kcp, const char *buffer, int len, int encrypted);
/* The message length, or -1 nothing to read, -2 incomplete, -3 buffer too small; a negative
 * len peeks. *encrypted (may be NULL) gets the mark of the message's last fragment. */
int ze_ikcp_recv(ze_ikcpcb *kcp, char *buffer, int len, int *encrypted);
/* Drops the next complete message unread (one that fits no buffer): its length, or -1. */
int ze_ikcp_discard(ze_ikcpcb *kcp);
/* The next complete message's length, or -1 when there is none. */
int ze_ikcp_peeksize(const ze_ikcpcb *kcp);
/* 0, or -1 (short or foreign datagram), -2 (bad length), -3 (bad command or fragment count). */
int ze_ikcp_input(ze_ikcpcb *kcp, const char *data, long size);
void ze_ikcp_update(ze_ikcpcb *kcp, IUINT32 current);
IUINT32 ze_ikcp_check(const ze_ikcpcb *kcp, IUINT32 current);
void ze_ikcp_flush(ze_ikcpcb *kcp);
/* Settings: 0, or -1 for NULL (setmtu also for an MTU below 50 or the header, -2 with no
 * memory). */
int ze_ikcp_setmtu(ze_ikcpcb *kcp, int mtu);
int ze_ikcp_interval(ze_ikcpcb *kcp, int interval);
int ze_ikcp_nodelay(ze_ikcpcb *kcp, int nodelay, int interval, int resend, int nc);
int ze_ikcp_wndsize(ze_ikcpcb *kcp, int sndwnd, int rcvwnd);
/* Segments waiting to be sent or acknowledged (0 for NULL). */
int ze_ikcp_waitsnd(const ze_ikcpcb *kcp);
/* 1 once the send queue is below half of each cap (NULL too), else 0. */
int ze_ikcp_can_release_block(const ze_ikcpcb *kcp);
void ze_ikcp_stat_reset(ze_ikcpcb *kcp);
void ze_ikcp_log(ze_ikcpcb *kcp, int mask, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#ifdef __cplusplus
}
#endif

#endif /* ZE_IKCP_H */
