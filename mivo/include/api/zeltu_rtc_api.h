/*
 * zeltu_rtc_api.h: the public interface of the Zeltu RTC SDK.
 * C-compatible; every call returns 0 or a negated error code unless it says otherwise.
 *
 * Threads. The SDK runs its own service thread, which owns all SDK state, and a callback
 * thread, which runs the event callbacks one at a time. Every call but zeltu_rtc_init and
 * zeltu_rtc_fini may be made from any number of application threads at once: each call's
 * work is carried to the service thread in the order the calls were made, so calls from one
 * thread keep their order and calls from different threads interleave. Each call below says
 * whether it waits for the service thread ("waits") or returns once its work is queued
 * ("queued"); a queued call's later failures only reach the log. Call zeltu_rtc_init and
 * zeltu_rtc_fini from one application thread, the first before and the second after the
 * other threads' calls: a call racing zeltu_rtc_fini may return -12 or -7.
 * The SDK's threads, the callback thread among them, ask for real-time priority (SCHED_RR,
 * near the top of its range) and get it where the process may (root, CAP_SYS_NICE or a high
 * enough RLIMIT_RTPRIO); elsewhere they keep the normal policy, silently. At that priority
 * they run before every normal thread of the machine, the application's included, so a
 * callback that computes long starves them; keep such work on a thread of your own. To run
 * without it, start the process without the privilege (e.g. ulimit -r 0, or drop
 * CAP_SYS_NICE).
 *
 * Callbacks. Event callbacks may call the API (not zeltu_rtc_fini). They should return soon:
 * the next event waits, and a callback running 5 s or longer is logged. Do not end the process
 * (exit(), return from main) on an SDK thread: the runtime aborts a process that is ended from
 * one of its threads. Set a flag and end it from an application thread.
 *
 * Buffers. Every pointer an application passes is read during the call only, unless the call
 * says otherwise; queued calls copy what they need first. Pointers a callback receives are
 * valid only while it runs.
 *
 * Errors. zeltu_rtc_err_2_str gives a code's name; the name of -2 is "ERR_INVALID_PARAM"
 * even where a call gives -2 another meaning (zeltu_rtc_fini: not running), and a few codes
 * have no name (-23 of zeltu_rtc_init). -12 (ERR_CALL_FAILED): the call could not be carried
 * to the service thread (it is stopping, or, from a callback, both queues are full).
 */
#ifndef ZELTU_RTC_API_H
#define ZELTU_RTC_API_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* The version of this header; zeltu_rtc_get_version() of the library built from it returns
 * ZELTU_RTC_VERSION_STRING. The build reads its version from these lines. */
#define ZELTU_RTC_VERSION_MAJOR 1
#define ZELTU_RTC_VERSION_MINOR 9
#define ZELTU_RTC_VERSION_PATCH 7
#define ZELTU_RTC_VERSION_STRING "1.9.7"

#ifdef __cplusplus
extern "C" {
#endif

/* Error codes. API calls return them negated, on_error carries them positive. */
typedef enum zeltu_rtc_err_e {
  ERR_OKAY = 0,
  ERR_FAILED = 1,
  ERR_INVALID_PARAM = 2,
  ERR_INVALID_STATE = 3,
  ERR_NOT_SUPPORTED = 4,
  ERR_NOT_IN_CHANNEL = 6,
  ERR_NOT_INITIALIZED = 7,
  ERR_NOT_EXIST_CONNECTION = 8,
  ERR_TIMEDOUT = 10,
  ERR_NO_MEMORY = 11,
  ERR_CALL_FAILED = 12,
  ERR_NET_DOWN = 14,
  ERR_JOIN_CHANNEL_REJECTED = 17,
  ERR_LEAVE_CHANNEL_REJECTED = 18,
  ERR_ENCRYPTION = 30,
  ERR_DECRYPTION = 31,
  ERR_INVALID_APP_ID = 101,
  ERR_INVALID_CHANNEL_NAME = 102,
  ERR_NO_SERVER_RESOURCES = 103,
  ERR_LOOKUP_CHANNEL_REJECTED = 105,
  ERR_OPEN_CHANNEL_REJECTED = 107,
  ERR_TOKEN_EXPIRED = 109,
  ERR_INVALID_TOKEN = 110,
  ERR_DYNAMIC_TOKEN_BUT_USE_STATIC_KEY = 115,
  ERR_SET_CLIENT_ROLE_NOT_AUTHORIZED = 119,
  ERR_DECRYPTION_FAILED = 120,
  ERR_OPEN_CHANNEL_INVALID_TICKET = 121,
  ERR_OPEN_CHANNEL_TRY_NEXT_DEK = 122,
  ERR_CLIENT_IS_BANNED_BY_SERVER = 123,
  ERR_AUDIO_CODEC_NOT_SUPPORT = 200,
  ERR_AUDIO_INVALID_PCM_LEN = 201,
  ERR_AUDIO_INVALID_CODEC_PARAM = 202,
  ERR_VIDEO_SEND_OVER_BANDWIDTH_LIMIT = 300,
  ERR_VIDEO_SEND_PACKETIZE_FAILED = 301,
  ERR_RDT_USER_NOT_EXIST = 600,
  ERR_RDT_USER_NOT_READY = 601,
  ERR_RDT_DATA_BLOCKED = 602,
  ERR_RDT_CMD_EXCEED_LIMIT = 603,
  ERR_RDT_DATA_EXCEED_LIMIT = 604,
  ERR_TOO_MANY_DATA_STREAMS = 621,
  ERR_DATA_STREAM_SIZE_TOO_LARGE = 622,
  ERR_NOT_EXIST_STREAM_ID = 623,
  ERR_DATA_STREAM_BITRATE_LIMIT = 624,
  ERR_DATA_STREAM_SEND_TOO_OFTEN = 625,
  ERR_DATA_STREAM_TIME_OUT = 626,
  ERR_RTM_NOT_LOGINED = 1001,
  ERR_RTM_HAD_LOGINED = 1002,
  ERR_RTM_SEND_TO_SELF = 1003,
  ERR_RTM_EXCEED_MSG_SIZE = 1004,
  ERR_RTM_EXCEED_MSG_CNT = 1005,
  ERR_RTM_EXCEED_SND_BUFFER = 1006,
} zeltu_rtc_err_e;

/* A connection handle; never 0 or 0xFFFFFFFF (every call refuses it with -2). 0 means all
 * connections where a call says so. */
typedef uint32_t connection_id_t;

typedef enum rtc_log_level_e {
  RTC_LOG_DEFAULT = 0, /* means RTC_LOG_NOTICE */
  RTC_LOG_EMERG = 1,
  RTC_LOG_ALERT = 2,
  RTC_LOG_CRIT = 3,
  RTC_LOG_ERROR = 4,
  RTC_LOG_WARNING = 5,
  RTC_LOG_NOTICE = 6,
  RTC_LOG_INFO = 7,
  RTC_LOG_DEBUG = 8,
} rtc_log_level_e;

typedef enum log_mod_id {
  LM_MIN = 0, /* lines without a module name */
  LM_API = 1,
  LM_USER = 2,
  LM_NET = 3,
  LM_SRV = 4,
  LM_WEV = 5,
  LM_CB = 6,
  LM_CODEC = 7,
  LM_SND_AUD = 8,
  LM_RCV_AUD = 9,
  LM_SND_VID = 10,
  LM_RCV_VID = 11,
  LM_STAT = 12,
  LM_FEC = 13,
  LM_BWE = 14,
  LM_PELMO = 15,
  LM_TRANS = 16,
  LM_PROXY = 17,
  LM_RTM = 18,
  LM_PARAM = 19,
  LM_CRYPT = 20,
  LM_BEX = 21,
  LM_RDT = 22,
  LM_P2P = 23,
  LM_DATA_STRAM = 24,
  LM_MAX = 25, /* number of modules */
} log_mod_id;

/* The log writer's options; the texts are copied by zeltu_rtc_init. */
typedef struct log_config {
  bool log_disable;             /* no log file and no log output */
  bool log_disable_desensitize; /* write IP addresses in full */
  rtc_log_level_e log_level;    /* initial level of every module */
  /* Directory of the log files; NULL: ".". Made (mode 0755, one level: its parent must exist)
   * when missing. The file is zeltu_rtc_sdk.log, created with mode 0600 (it holds the app id),
   * rotated to zeltu_rtc_sdk.001.log and on (zeltu_rtc_config_log). */
  const char *log_path;
  const char *log_tag; /* put in front of every line; NULL: none */
  /* When set, replaces the log file: called with each whole line on whichever thread logs, one
   * call at a time (the SDK serialises them), so it need not be reentrant; it must return
   * soon and make no SDK call that waits. */
  int (*log_printf)(const char *line);
} log_config_t;

/* The application's service options for zeltu_rtc_init; NULL means defaults, all areas. */
typedef struct rtc_service_option {
  uint32_t area_code;  /* area mask of the servers; 0 means 0xFFFFFFFF, all areas */
  char product_id[64]; /* device id; empty: the OS version text; cut to 63 characters */
  log_config_t log_cfg;
  bool domain_limit;   /* servers are reached by domain names only */
  bool use_string_uid; /* users are named by string accounts */
} rtc_service_option_t;

typedef enum network_event_e {
  NETWORK_EVENT_DOWN = 0,
  NETWORK_EVENT_UP = 1,
  NETWORK_EVENT_CHANGE = 2,
} network_event_e;

/* A user's uid and string account (string-uid mode). */
typedef struct user_info_s {
  uint32_t uid;
  char user_account[256]; /* NUL-terminated */
} user_info_t;

typedef enum audio_data_type_e {
  AUDIO_DATA_TYPE_OPUS = 1,
  AUDIO_DATA_TYPE_OPUSFB = 2,
  AUDIO_DATA_TYPE_PCMA = 3,
  AUDIO_DATA_TYPE_PCMU = 4,
  AUDIO_DATA_TYPE_G722 = 5,
  /* The AAC types below (6..18) are carried as sent but never decoded: no AAC codec is built,
   * so a channel that decodes gets nothing for them (on_error 200). */
  AUDIO_DATA_TYPE_AACLC_8K = 6,
  AUDIO_DATA_TYPE_AACLC_16K = 7,
  AUDIO_DATA_TYPE_AACLC = 8,
  AUDIO_DATA_TYPE_HEAAC = 9,
  AUDIO_DATA_TYPE_HEAAC2 = 10,
  AUDIO_DATA_TYPE_AACLC_8K_2CH = 11,
  AUDIO_DATA_TYPE_AACLC_16K_2CH = 12,
  AUDIO_DATA_TYPE_AACLC_2CH = 13,
  AUDIO_DATA_TYPE_HEAAC_2CH = 14,
  AUDIO_DATA_TYPE_HEAAC2_2CH = 15,
  AUDIO_DATA_TYPE_AACLC1 = 16,
  AUDIO_DATA_TYPE_AACLC1_2CH = 17,
  AUDIO_DATA_TYPE_HWAAC = 18,
  AUDIO_DATA_TYPE_OPUSSWB = 20,
  AUDIO_DATA_TYPE_OPUSFB_2CH = 21,
  AUDIO_DATA_TYPE_PCM = 100,
  AUDIO_DATA_TYPE_GENERIC = 253,
  AUDIO_DATA_TYPE_UNKNOW = 254,
} audio_data_type_e;

/* The format of a sent or received audio frame. */
typedef struct audio_frame_info {
  audio_data_type_e data_type;
} audio_frame_info_t;

typedef enum video_data_type_e {
  VIDEO_DATA_TYPE_YUV420 = 0,
  VIDEO_DATA_TYPE_H264 = 2,
  VIDEO_DATA_TYPE_H265 = 3,
  VIDEO_DATA_TYPE_GENERIC = 6,
  VIDEO_DATA_TYPE_GENERIC_JPEG = 20,
  VIDEO_DATA_TYPE_UNKNOWN = 254, /* a received frame whose codec has no type here */
} video_data_type_e;

typedef enum video_stream_type_e {
  VIDEO_STREAM_HIGH = 0,
  VIDEO_STREAM_LOW = 1,
} video_stream_type_e;

typedef enum video_frame_type_e {
  VIDEO_FRAME_AUTO_DETECT = 0,
  VIDEO_FRAME_KEY = 3,
  VIDEO_FRAME_DELTA = 4,
} video_frame_type_e;

typedef uint16_t video_frame_rate_e; /* frames per second */

typedef enum video_orientation_e {
  VIDEO_ORIENTATION_0 = 0,
  VIDEO_ORIENTATION_90 = 1,
  VIDEO_ORIENTATION_180 = 2,
  VIDEO_ORIENTATION_270 = 3,
} video_orientation_e;

/* A video frame's metadata; received frames carry frame_rate 0 and rotation 0. */
typedef struct video_frame_info {
  video_data_type_e data_type;
  video_stream_type_e stream_type;
  video_frame_type_e frame_type;
  video_frame_rate_e frame_rate;
  video_orientation_e rotation;
} video_frame_info_t;

typedef enum rdt_stream_type_e {
  RDT_STREAM_CMD = 0,  /* at most 256 bytes a message */
  RDT_STREAM_DATA = 1, /* at most 131072 bytes */
  RDT_STREAM_COUNT = 2,
} rdt_stream_type_e;

typedef enum rdt_state_e {
  RDT_STATE_CLOSED = 0,
  RDT_STATE_OPENED = 1,
  RDT_STATE_BLOCKED = 2,
  RDT_STATE_PENDING = 3,
  RDT_STATE_BROKEN = 4,
} rdt_state_e;

/* The encoder for PCM pushed with zeltu_rtc_send_audio_data.
 * PCM, in and out: signed 16-bit samples in the machine's byte order (little-endian on x86-64
 * and ARM Linux), channels interleaved (L R L R ...); one frame of pcm_duration ms holds
 * pcm_sample_rate * pcm_channel_num * pcm_duration / 1000 samples, twice as many bytes
 * (640 bytes for 20 ms of 16 kHz mono). Codecs built: Opus (16000 or 48000 Hz), G.722 (16000
 * Hz) and G.711 A-law and mu-law (8000 Hz). The Opus encoder's bitrate is fixed (it asks for
 * 64 kbit/s; 54-55 kbit/s were measured at 16 kHz mono) and no call changes it. */
#ifndef ZELTU_RTC_AUDIO_CODEC_TYPES_DEFINED
#define ZELTU_RTC_AUDIO_CODEC_TYPES_DEFINED
typedef enum audio_codec_type_e {
  AUDIO_CODEC_DISABLED = 0, /* the application sends encoded frames */
  AUDIO_CODEC_TYPE_OPUS = 1,
  AUDIO_CODEC_TYPE_G722 = 2,
  AUDIO_CODEC_TYPE_G711A = 3,
  AUDIO_CODEC_TYPE_G711U = 4,
} audio_codec_type_e;

/* Default: {AUDIO_CODEC_DISABLED, 16000, 1, 20}. */
typedef struct audio_codec_option {
  audio_codec_type_e audio_codec_type;
  int pcm_sample_rate; /* Hz: Opus 16000 or 48000, G.722 16000, G.711 8000 */
  int pcm_channel_num; /* 1 or 2 (0: 1) */
  int pcm_duration;    /* ms of PCM per pushed frame: 20..100, a multiple of 10 (0: 20) */
} audio_codec_option_t;
#endif

/* Packet encryption of a channel: audio, video and reliable per-user data (the latter unless
 * "rtc.rdt_crypto_enable" is false). Data-stream messages (zeltu_rtc_send_stream_message) go
 * in the clear on an encrypted channel unless "rtc.enable_data_stream_encryption" is true on
 * every peer of the channel. That is how peers speak by default, and peers must agree: one that
 * encrypts them drops the clear messages of one that does not ("decrypt stream message failed"
 * in its log), and the other gets the encrypted bytes as they came. It is a channel key: set it
 * with zeltu_rtc_set_params(conn_id, ...) after zeltu_rtc_create_connection and before each join (a
 * leave resets it). An encrypted join without it writes one warning, "data stream messages of this
 * encrypted channel go in the clear".
 *
 * A packet that does not decrypt (another key or mode, or a peer that does not encrypt) is dropped
 * and raises on_error 120 ERR_DECRYPTION_FAILED at most once a second per remote user: the first at
 * once, the next a second or more later with the packets refused meanwhile. Its text: the reason,
 * ", uid=" the sender (0 for users beyond the eight the channel follows), " refused=" the packets
 * refused since the last event, e.g. "audio:decrypt error, uid=1001 refused=50". */
#ifndef ZELTU_RTC_CRYPTO_TYPES_DEFINED
#define ZELTU_RTC_CRYPTO_TYPES_DEFINED
typedef enum crypto_mode_e {
  AES_128_XTS = 1,
  AES_128_ECB = 2,
  AES_256_XTS = 3,
  SM4_128_ECB = 4,
  AES_128_GCM = 5,
  AES_256_GCM = 6,
  AES_128_GCM2 = 7,
  AES_256_GCM2 = 8,
  CRYPTO_MODE_END = 9,
} crypto_mode_e;

typedef struct crypto_option {
  bool enable;
  crypto_mode_e mode;
  char key[129];    /* NUL-terminated, at most 128 characters */
  uint8_t salt[32]; /* AES_128_GCM2 and AES_256_GCM2 only */
} crypto_option_t;
#endif

/* Channel options for the join calls; NULL means all false but the two auto-subscribes,
 * and the default codec option. The join copies them. A zeroed record subscribes to nothing:
 * no remote audio or video arrives until zeltu_rtc_mute_remote_audio/_video(conn, 0, false);
 * stream messages, reliable data and user events arrive either way. */
#ifndef ZELTU_RTC_CHANNEL_OPTIONS_DEFINED
#define ZELTU_RTC_CHANNEL_OPTIONS_DEFINED
struct rtc_channel_options {
  /* Receive every remote user's audio from the start (else mute_remote_audio(.., false)). */
  bool auto_subscribe_audio;
  /* Receive every remote user's video, both streams, from the start. */
  bool auto_subscribe_video;
  /* Received audio is decoded and paced through a jitter buffer: on_audio_data then gets a
   * steady flow of PCM frames per user (silence while the buffer fills), with sent_ts 0.
   * Implies enable_audio_decode. */
  bool enable_audio_jitter_buffer;
  /* Received audio is also mixed into one PCM stream for on_mixed_audio_data; kept only when
   * that callback is set. Implies the jitter buffer and decoding. */
  bool enable_audio_mixer;
  /* Received audio is decoded: on_audio_data gets 16-bit PCM (AUDIO_DATA_TYPE_PCM). Without
   * it, it gets each frame as the sender encoded it. */
  bool enable_audio_decode;
  /* Asks the channel-dispatch server for the AI-QoS role; with the jitter buffer, an empty
   * buffer then delivers nothing instead of silence. */
  bool enable_audio_ai_qos;
  /* Received audio is decoded and re-encoded for the device's echo canceller; needs a G.722
   * or G.711 audio_codec_opt (-202 otherwise) and forces pcm_channel_num to 1. */
  bool enable_audio_downlink_aec;
  /* That processing also writes two PCM dump files into the log directory. */
  bool enable_audio_downlink_aec_pcm_dump;
  audio_codec_option_t audio_codec_opt;
  /* Packet encryption; data-stream messages stay in the clear without
   * "rtc.enable_data_stream_encryption" on every peer (see crypto_option_t). */
  crypto_option_t crypto_opt;
  /* Reliable per-user data sessions (zeltu_rtc_send_rdt_msg, on_rdt_state, on_rdt_msg). */
  bool enable_rdt;
  /* A direct peer-to-peer path to a peer on the same network; media and messages take it
   * while it works, the edge server otherwise. Costs a third UDP socket. */
  bool enable_lan_accelerate;
};
#endif
typedef struct rtc_channel_options rtc_channel_options_t;

typedef struct connection_info {
  connection_id_t conn_id;
  uint32_t uid;          /* the local user's uid, 0 while none is known */
  char channel_name[65]; /* NUL-terminated */
} connection_info_t;

typedef struct rdt_status_info {
  uint32_t conn_id;
  uint32_t peer_uid;
  rdt_state_e state;
  int send_queue_size[2]; /* per rdt_stream_type_e */
  int recv_queue_size[2];
} rdt_status_info_t;

typedef enum rtm_event_type_e {
  RTM_EVENT_TYPE_LOGIN = 0,
  RTM_EVENT_TYPE_KICKOFF = 1,
  RTM_EVENT_TYPE_EXIT = 2,
} rtm_event_type_e;

typedef enum rtm_err_code_e {
  ERR_RTM_OK = 0,
  ERR_RTM_FAILED = 1,
  ERR_RTM_LOGIN_REJECTED = 2,
  ERR_RTM_INVALID_RTM_UID = 3,
  ERR_RTM_LOGIN_INVALID_TOKEN = 5,
  ERR_RTM_LOGIN_NOT_AUTHORIZED = 7,
  ERR_RTM_LOCAL_NETDOWN = 8,
  ERR_RTM_LOCAL_INTERRUPT = 9,
  ERR_RTM_LOCAL_TIMEOUT = 10,
  ERR_RTM_SERVER_TIMEOUT = 11,
  ERR_RTM_INVALID_APP_ID = 101,
  WARN_RTM_LOOKUP_CHANNEL_REJECTED = 105,
  ERR_RTM_TOKEN_EXPIRED = 109,
  ERR_RTM_INVALID_TOKEN = 110,
} rtm_err_code_e;

typedef enum rtm_msg_state_e {
  RTM_MSG_STATE_INIT = 0,
  RTM_MSG_STATE_RECEIVED = 1,
  RTM_MSG_STATE_UNREACHABLE = 2,
  RTM_MSG_STATE_TIMEOUT = 3,
} rtm_msg_state_e;

/* Real-time-messaging callbacks; copied at login, called on the callback thread. */
typedef struct zeltu_rtm_handler {
  void (*on_rtm_event)(const char *user_id, rtm_event_type_e event, rtm_err_code_e code);
  void (*on_rtm_data)(const char *peer_id, const void *data, size_t length);
  void (*on_rtm_send_data_result)(const char *peer_id, uint32_t msg_id, rtm_msg_state_e state);
} zeltu_rtm_handler_t;

#ifndef ZELTU_RTC_PACKET_TYPE_DEFINED
#define ZELTU_RTC_PACKET_TYPE_DEFINED
typedef enum rtc_packet_type_e {
  RTC_PACKET_TYPE_AUDIO = 1,
  RTC_PACKET_TYPE_VIDEO = 2,
  RTC_PACKET_TYPE_STREAM_MESSAGE = 3,
  RTC_PACKET_TYPE_RDT = 4,
} rtc_packet_type_e;
#endif

/* A channel's periodic statistics: rates in kbit/s; lastmile_delay half the edge server's
 * round trip, ms; user_count the remote users known; lan_accelerate_state the direct path is
 * ready. */
typedef struct rtc_stats_s {
  uint16_t tx_audio_kbitrate;
  uint16_t tx_video_kbitrate;
  uint16_t rx_audio_kbitrate;
  uint16_t rx_video_kbitrate;
  uint16_t tx_video_input_kbitrate;
  uint16_t lastmile_delay;
  uint16_t user_count;
  bool lan_accelerate_state;
} rtc_stats_t;

/* Reasons given to on_user_offline. */
typedef enum user_offline_reason_e {
  USER_OFFLINE_QUIT = 0,            /* the user left */
  USER_OFFLINE_DROPPED = 1,         /* nothing heard from the user for 20 s */
  USER_OFFLINE_BECOME_AUDIENCE = 2, /* the user became an audience member */
} user_offline_reason_e;

/*
 * The application's event callbacks; any slot may be NULL (that event is not raised). The
 * table is copied by zeltu_rtc_init.
 * All but the two packet hooks run on the SDK's callback thread, one at a time, in the order
 * raised; pointer arguments are valid only during the call (copy what you keep). They may call
 * the API except zeltu_rtc_fini, and must not end the process (see the top of this file).
 * elapsed_ms counts from the join call. Timestamps named sent_ts are the sender's monotonic
 * clock in milliseconds (its epoch is the sender's, unrelated to the receiver's clock and to
 * wall time): compare them only with other timestamps of the same sender.
 */
typedef struct zeltu_rtc_event_handler {
  /* An error or warning, code positive, conn_id 0 for the service's own; e.g. 626
   * ERR_DATA_STREAM_TIME_OUT: a received stream gave up on a lost message; 120
   * ERR_DECRYPTION_FAILED: packets of a remote user did not decrypt, at most once a second per
   * user with their count (see crypto_option_t); 300 ERR_VIDEO_SEND_OVER_BANDWIDTH_LIMIT: the
   * video pacer's queue overflowed or waited 1 s (see zeltu_rtc_send_video_data). */
  void (*on_error)(connection_id_t conn_id, int code, const char *msg);
  /* The join succeeded; uid is the local user's (chosen by the server when joined with 0). */
  void (*on_join_channel_success)(connection_id_t conn_id, uint32_t uid, int elapsed_ms);
  /* The edge server was lost; the SDK rejoins by itself. */
  void (*on_reconnecting)(connection_id_t conn_id);
  /* The channel was not (re)joined within its time-out; it goes on trying. */
  void (*on_connection_lost)(connection_id_t conn_id);
  /* A rejoin after on_reconnecting succeeded. */
  void (*on_rejoin_channel_success)(connection_id_t conn_id, uint32_t uid, int elapsed_ms);
  /* The token runs out soon: zeltu_rtc_renew_token. */
  void (*on_token_privilege_will_expire)(connection_id_t conn_id, const char *token);
  /* A remote user came online (the _with_user_account forms: in string-uid mode). */
  void (*on_user_joined)(connection_id_t conn_id, uint32_t uid, int elapsed_ms);
  /* reason: user_offline_reason_e. */
  void (*on_user_offline)(connection_id_t conn_id, uint32_t uid, int reason);
  void (*on_user_joined_with_user_account)(connection_id_t conn_id, const user_info_t *user,
                                           int elapsed_ms);
  void (*on_user_offline_with_user_account)(connection_id_t conn_id, const user_info_t *user,
                                            int reason);
  /* A remote user's account became known. */
  void (*on_user_info_updated)(connection_id_t conn_id, const user_info_t *user);
  /* A remote user muted or unmuted its audio or video. */
  void (*on_user_mute_audio)(connection_id_t conn_id, uint32_t uid, bool muted);
  void (*on_user_mute_video)(connection_id_t conn_id, uint32_t uid, bool muted);
  /* One received audio frame of a user: as the sender encoded it (info->data_type its codec),
   * or 16-bit PCM (AUDIO_DATA_TYPE_PCM, the format of audio_codec_option_t) when the channel
   * decodes (enable_audio_decode, the jitter buffer or the mixer): G.711 at 8000 Hz, G.722 at
   * 16000 Hz, Opus at this channel's own pcm_sample_rate, with the sender's channel count;
   * the jitter buffer hands 20 ms frames. sent_ts: the low 16 bits of the sender's ms clock when it
   * sent the frame; 0 for frames out of the jitter buffer. */
  void (*on_audio_data)(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data,
                        size_t len, const audio_frame_info_t *info);
  /* One block of the channel's mixed PCM (enable_audio_mixer): 20 ms at the channel's own
   * pcm_sample_rate and pcm_channel_num, in the PCM format of audio_codec_option_t. */
  void (*on_mixed_audio_data)(connection_id_t conn_id, const void *data, size_t len,
                              const audio_frame_info_t *info);
  /* One received, complete video frame; sent_ts as for audio (low 16 bits, ms). H.264 and
   * H.265 frames come as Annex B with a 4-byte start code (00 00 00 01) before every NAL unit,
   * whatever start codes the sender used; the NAL units themselves arrive byte for byte. */
  void (*on_video_data)(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data,
                        size_t len, const video_frame_info_t *info);
  /* Congestion control's target for the local video, bits per second. */
  void (*on_target_bitrate_changed)(connection_id_t conn_id, uint32_t target_bps);
  /* A remote user asks for a key frame of the local video stream stream_type. */
  void (*on_key_frame_gen_req)(connection_id_t conn_id, uint32_t uid,
                               video_stream_type_e stream_type);
  /* The channel's statistics, every 2 s while joined. */
  void (*on_rtc_stats)(connection_id_t conn_id, rtc_stats_t stats);
  /* A message a remote user sent with zeltu_rtc_send_media_ctrl_msg. */
  void (*on_media_ctrl_msg)(connection_id_t conn_id, uint32_t uid, const void *payload,
                            size_t length);
  /* A reliable-data session with uid changed state; a message of it arrived. */
  void (*on_rdt_state)(connection_id_t conn_id, uint32_t uid, rdt_state_e state);
  void (*on_rdt_msg)(connection_id_t conn_id, uint32_t uid, rdt_stream_type_e type, const void *msg,
                     size_t len);
  /* A stream message of a remote user. stream_id is the sender's id, opaque (flag bits in
   * it: a reliable ordered stream may be 49153): compare it, don't interpret it. sent_ts: the
   * sender's ms clock (low 32 bits) when it sent the message. */
  void (*on_stream_message)(connection_id_t conn_id, uint32_t uid, int stream_id, const char *data,
                            size_t length, uint64_t sent_ts);
  /* Packet hooks: run on the service thread inside each received (input) or sent (output)
   * audio or video packet; may rewrite it into out (out_cap bytes) and return the new length,
   * or return 0 or less to leave the packet unchanged. Keep them short; no waiting calls. */
  int (*on_packet_input_hook)(connection_id_t conn_id, rtc_packet_type_e type, const void *in,
                              uint16_t in_len, void *out, uint16_t out_cap);
  int (*on_packet_output_hook)(connection_id_t conn_id, rtc_packet_type_e type, const void *in,
                               uint16_t in_len, void *out, uint16_t out_cap);
} zeltu_rtc_event_handler_t;

/*
 * Starts the SDK: creates the service and callback threads and blocks until the service has
 * initialised. app_id, the handler table, the options and every text in them are copied.
 * 0; -1 (event_handler NULL, or the service could not start), -2 (app_id NULL or longer than
 * 65535 characters, or log_path too long), -23 (a service exists already; this code has no
 * enum name). A call while the SDK runs, or while another thread is inside zeltu_rtc_init,
 * returns 0 at once and does nothing: start the SDK from one thread. After a failure a later
 * call may try again.
 */
int zeltu_rtc_init(const char *app_id, const zeltu_rtc_event_handler_t *event_handler,
                   rtc_service_option_t *option);

/*
 * Stops the SDK: the calls still queued run, then everything is torn down, the callbacks
 * already raised are delivered and both threads end; blocks until done. Afterwards the calls
 * return -7 and zeltu_rtc_init may start the SDK again.
 * Joined channels are not left: no quit reaches the server, so peers see the user for about
 * 20 s, then on_user_offline with USER_OFFLINE_DROPPED. Call zeltu_rtc_leave_channel first
 * (it is queued, and runs before the teardown).
 * 0; -2 when the SDK is not running (zeltu_rtc_err_2_str names -2 "ERR_INVALID_PARAM"); -1
 * when called on an SDK thread (from any callback or packet hook: it would wait for itself).
 */
int zeltu_rtc_fini(void);

/* The name of an error code ("ERR_..."), the sign ignored; "undefined error" for a code without
 * a name. The text is static. Needs no init; any thread. */
const char *zeltu_rtc_err_2_str(int err);

/* The SDK version, "major.minor.patch"; static text. Needs no init; any thread. */
const char *zeltu_rtc_get_version(void);

/*
 * Applies a JSON object of "rtc." parameters (keys, types, defaults and ranges:
 * zeltu_rtc_params.md, installed beside this header) to one connection, or with conn_id 0 to the
 * process and every connection. Parsed and checked on the caller's thread; then waits while the
 * service thread applies it. A text is applied whole or not at all, except that handler failures
 * don't stop the others. 0; -2 (params NULL, not one JSON object of 1..25 members with nothing
 * after it but blanks, a key no row knows, a value of the wrong JSON type or refused by its key's
 * check; conn_id 0xFFFFFFFF); -7 (see below); -8 (no such connection, or a channel key for a
 * connection id that names no channel); -12; or the code of the last failing key (e.g. -2 for
 * "rtc.network_delay" out of range). Before zeltu_rtc_init, and again after zeltu_rtc_fini, only
 * "rtc.network_ip_type" is known: it applies at once and returns 0 (with a conn_id other than 0
 * it applies nothing and still returns 0). Every other key is unknown there and returns -2, not
 * -7, as does each fault above: four different faults give -2 without a service, and no log
 * exists then to tell them apart. Set the other keys after init. -7 comes only from a text of
 * known keys that meets a service being started or stopped.
 * A key given twice in one text is applied twice, in order: the last value stays, silently.
 */
int zeltu_rtc_set_params(connection_id_t conn_id, const char *params);

/*
 * The calls below need zeltu_rtc_init (-7 before it and after zeltu_rtc_fini) unless they
 * say otherwise, and refuse connection 0xFFFFFFFF with -2. They may be made from any thread,
 * event callbacks included. A waiting call made from an event callback returns -12 rather
 * than wait when the service thread is itself waiting for the callback thread; a queued call
 * from a callback returns -12 (-1 where said) rather than wait for room in a full queue.
 * Bodies that find no such connection log it; waiting calls then return -8.
 */

/* Not available: -4. Need no init. */
int zeltu_rtc_get_memory_used(void);
int zeltu_rtc_dump_memory_info(void);
int zeltu_rtc_dump_memory_info_r(int *cnts, char *buf, int len);

/* Creates a connection (one channel at a time) and writes its id (waits). 0; -2 (conn_id NULL,
 * checked before init); -1 (1024 connections exist); -12. */
int zeltu_rtc_create_connection(connection_id_t *conn_id);
/* Destroys a connection; a joined channel sends its quit first (waits). 0; -2 (0xFFFFFFFF,
 * checked before init); -8; -12. */
int zeltu_rtc_destroy_connection(connection_id_t conn_id);
/* Fills *conn_info (waits). 0; -2 (conn_id 0 or conn_info NULL, checked before init); -8;
 * -12. */
int zeltu_rtc_get_connection_info(connection_id_t conn_id, connection_info_t *conn_info);
/* The uid of an account or the account of a uid known in the channel (they wait), string-uid mode
 * only. 0; -2 (conn_id 0, a NULL pointer or uid 0, checked before init; or not known); -3
 * (not string-uid mode, or the connection never joined); -8; -12. */
int zeltu_rtc_get_user_info_by_user_account(connection_id_t conn_id, const char *user_account,
                                            user_info_t *user);
int zeltu_rtc_get_user_info_by_uid(connection_id_t conn_id, uint32_t uid, user_info_t *user);

/*
 * Starts joining a channel: waits until the join has started, not until it succeeded
 * (on_join_channel_success tells that; failures come as on_error). channel_name 1..64
 * characters; uid 0 lets the server choose one; token NULL or empty (the app id is used), or
 * 32..512 characters; options NULL for the defaults (see rtc_channel_options_t). All are
 * copied. 0 (also when the connection is already joining or joined: nothing changes); -2 (a
 * bound above, a user account outside string-uid mode, a bad crypto_opt); -202 (a bad
 * audio_codec_opt, or downlink AEC with a codec other than G.722/G.711); -123 (the server
 * banned this client: zeltu_rtc_fini and zeltu_rtc_init again); -1 (the channel could not be
 * prepared); -8; -12.
 * A channel name is 1..64 bytes, any but NUL: the SDK checks no character set, and a server
 * that refuses the name says so with on_error 102 ERR_INVALID_CHANNEL_NAME.
 * When no server answers, the call still returns 0 and the SDK asks again once a second (each
 * attempt a warning in the log, moving to the next access point after 6 unanswered); the
 * application hears nothing until on_connection_lost, 10-11 s after the call (6 x
 * "rtc.network_delay" when that is set, at most 30 s), and the join goes on trying after it.
 * Two connections of this process in one channel never see each other: a uid that any
 * connection of this process uses is no remote user there (no on_user_joined, its media is not
 * subscribed, its messages and broadcasts are ignored), though the server relays them.
 * With options->crypto_opt.enable, data-stream messages are still sent and read in the clear
 * unless "rtc.enable_data_stream_encryption" was set on this connection before the call, and
 * on every other peer likewise (see crypto_option_t).
 */
int zeltu_rtc_join_channel(connection_id_t conn_id, const char *channel_name, uint32_t uid,
                           const char *token, rtc_channel_options_t *options);
/* As above, in string-uid mode (-2 otherwise): user_account 1..255 characters. */
int zeltu_rtc_join_channel_with_user_account(connection_id_t conn_id, const char *channel_name,
                                             const char *user_account, const char *token,
                                             rtc_channel_options_t *options);
/* Leaves the channel (queued): a joined channel sends its quit, peers see USER_OFFLINE_QUIT.
 * The connection stays for a later join; its data streams are gone. 0; -1 when it could not
 * be queued (not -12). */
int zeltu_rtc_leave_channel(connection_id_t conn_id);
/* Queued; token of 32..512 characters, copied. 0; -2; -12. */
int zeltu_rtc_renew_token(connection_id_t conn_id, const char *token);
/* Queued; for applications that watch the network themselves (ignored while the SDK's own
 * route monitor runs). 0; -2 (event above 2); -12. */
int zeltu_rtc_notify_network_event(network_event_e event);

/* Stop or resume sending (local) or receiving (remote) audio or video (queued); conn_id 0:
 * every connection; remote_uid 0: every remote user. 0; -12. */
int zeltu_rtc_mute_local_audio(connection_id_t conn_id, bool mute);
int zeltu_rtc_mute_local_video(connection_id_t conn_id, bool mute);
int zeltu_rtc_mute_remote_audio(connection_id_t conn_id, uint32_t remote_uid, bool mute);
int zeltu_rtc_mute_remote_video(connection_id_t conn_id, uint32_t remote_uid, bool mute);

/* Log settings (queued; no init check). 0; -2 (a value out of range); -1 while no service runs
 * or when the queue refuses (not -12). Levels 1..8 (RTC_LOG_DEFAULT is refused here). */
int zeltu_rtc_set_log_level(rtc_log_level_e level);
int zeltu_rtc_set_module_log_level(log_mod_id mod, int level);
/* per_logfile_size at most 10485760 bytes, logfile_roll_count at most 100 files; a 0 turns
 * logging off until the next zeltu_rtc_init. */
int zeltu_rtc_config_log(int per_logfile_size, int logfile_roll_count);

/*
 * Sends one audio frame (queued): the frame is copied on the caller's thread, encoded (PCM)
 * and sent by the service thread. An encoded frame (data_type its codec) must fit one packet:
 * len <= "rtc.net_mtu" - 73 (1327 bytes by default); PCM (AUDIO_DATA_TYPE_PCM, 16-bit, as
 * pcm_sample_rate, pcm_channel_num and pcm_duration of the join's audio_codec_opt say) needs
 * the join's encoder. Only after on_join_channel_success.
 * A channel joined with an encoder (audio_codec_type other than AUDIO_CODEC_DISABLED) takes
 * PCM only: an encoded frame sent there is checked as if it were PCM, so on an Opus channel
 * it is mostly refused with -201 ERR_AUDIO_INVALID_PCM_LEN. Send encoded frames on a channel
 * joined with AUDIO_CODEC_DISABLED.
 * A PCM frame is whole samples on every channel (a multiple of 2 x pcm_channel_num bytes) and
 * a length the encoder codes whole: Opus 2.5, 5, 10, 20, 40, 60, 80, 100 or 120 ms of audio
 * (at most 2880 samples per channel), as far as the pcm_duration allows (pcm_duration or a
 * half, quarter or eighth of it, or 2 to 6 times it; so 40 ms on a 20 ms channel is taken);
 * G.722 an even number of samples; G.711 any whole samples (7 bytes are refused, 6 taken).
 * Any other length returns -201 and nothing is sent.
 * Pace the frames yourself, one frame per frame duration (pcm_duration for PCM): the call
 * queues nothing, each frame goes out at once, and frames that come faster than real time
 * fill the receivers' jitter buffers, which throw the excess away (a rate-limited warning
 * with the count in the receiver's log); receivers without a jitter buffer get them all.
 * 0; -2 (data NULL, len 0, audio_info NULL, a data_type above 254, PCM without an encoder);
 * -1 (an encoded frame longer than one packet: -1, not -201); -8; -6 (not joined); -3
 * (local audio muted); -201 (a length the codec option or the encoder does not take, above);
 * -12.
 */
int zeltu_rtc_send_audio_data(connection_id_t conn_id, const void *data, size_t len,
                              audio_frame_info_t *audio_info);
/*
 * Sends one encoded video frame (queued): split into packets on the caller's thread, sent
 * paced by the service thread. H.264/H.265 as Annex B byte streams, or generic/JPEG. With
 * frame_type VIDEO_FRAME_AUTO_DETECT a frame queued for sending gets the detected type
 * written back into video_info->frame_type (-1 when unknown); a failing call leaves it as it
 * was. A rotation above 3 is written back as 0; so a
 * video_info is not to be shared between threads sending at once.
 * Rate. The frames go out paced at 2.5 times congestion control's target, in 20 ms slots.
 * The target (on_target_bitrate_changed) starts at 500 kbit/s and moves between 50 kbit/s and
 * 6564 kbit/s by default (zeltu_rtc_set_bwe_param sets other bounds); keep the encoder's bit
 * rate at or below it.
 * Size. A frame travels as packets of about 1180 bytes each at the default "rtc.net_mtu". The
 * pacer holds at most 479 packets (about 560 KB): a frame that would make the queue longer
 * flushes it first, and a frame of 480 packets or more then goes out at once, unpaced. A frame
 * of more than 2048 packets (about 2.4 MB; a 4 MiB JPEG) returns -301: no receiver could take
 * it.
 * Dropped frames. With "rtc.pacer_drop" (default true) a delta frame that would overflow the
 * queue is dropped, and so is every delta frame after it until the next key frame: the call
 * returned 0 and no event tells it, so send key frames regularly and on on_key_frame_gen_req.
 * A key frame that overflows discards what was queued; on_error 300 "pacer-full" says so when
 * the key frame itself is under 480 packets. (Without "rtc.pacer_drop" nothing is dropped: the
 * queue is sent at once instead, with the same event.) Packets queued for 1 s are sent at once
 * and raise on_error 300 "pacer-timeout", at most once a second. So a 1080p stream far above
 * the target arrives as a few of its frames.
 * 0 (also when the frame is dropped for a stream_type above 1 or a frame_rate above 60); -2
 * (frame NULL, len 0, video_info NULL, YUV420 or an unknown data_type); -8; -6 (not joined);
 * -3 (local video muted); -301 (the frame could not be packetised, or is more than 2048
 * packets); -12.
 */
int zeltu_rtc_send_video_data(connection_id_t conn_id, const void *frame, size_t len,
                              video_frame_info_t *video_info);
/* Asks a remote user (0: every user) for a key frame of its stream (queued). 0; -12. */
int zeltu_rtc_request_video_key_frame(connection_id_t conn_id, uint32_t remote_uid,
                                      video_stream_type_e stream_type);
/* Bandwidth-estimation bounds, bits per second (queued); kept across joins; conn_id 0: every
 * connection. 0; -2 (max_bps 0, or below min_bps or start_bps); -12. */
int zeltu_rtc_set_bwe_param(connection_id_t conn_id, uint32_t min_bps, uint32_t max_bps,
                            uint32_t start_bps);
/* Sends a message of at most 1024 bytes, copied, to one remote user (0: every user) of a
 * joined channel, who gets on_media_ctrl_msg (queued). 0; -2 (payload NULL, too long); -12. */
int zeltu_rtc_send_media_ctrl_msg(connection_id_t conn_id, uint32_t remote_uid, const void *payload,
                                  size_t length);
/* Video FEC (waits): enable false sends none; ratio 1..10 (one FEC packet per ratio media packets),
 * 0 none, -1 chosen by congestion control; conn_id 0: every connection. 0; -2 (ratio outside
 * -1..10, checked before init); -8; -12. */
int zeltu_rtc_set_fec_config(connection_id_t conn_id, bool enable, int ratio);

/*
 * Data streams: at most 5 per channel, each delivering messages of at most 1024 bytes to every
 * other user of the channel (on_stream_message). They exist from the join call until the
 * leave (ids start again with the next join); create them after zeltu_rtc_join_channel, send
 * after on_join_channel_success.
 * Creates one (waits) and writes its id, an opaque value to pass back to
 * zeltu_rtc_send_stream_message: don't assume small numbers (flag bits are in it).
 * Unreliable unordered, unreliable ordered (late messages wait up to 5 s), or reliable
 * ordered (lost ones are asked for again). 0; -4 (reliable without ordered, checked before
 * init); -2 (stream_id NULL); -3 (the connection never joined, or has left); -621 (5 exist);
 * -8; -12.
 */
int zeltu_rtc_create_data_stream(connection_id_t conn_id, int *stream_id, bool reliable,
                                 bool ordered);
/*
 * Sends one message on a stream (waits; data is read in place during the call). Limits per
 * 1000 ms: 300 messages and 30720 bytes on the channel, 60 messages and 30720 bytes on each
 * stream; a message the stream refuses still counts on the channel.
 * 0; -2 (data NULL); -622 (length above 1024; both checked before init); -3 (the connection
 * never joined, or has left); -623 (no such stream on this connection: also a stream id from
 * before a leave, or from a create that failed); -624 ERR_DATA_STREAM_BITRATE_LIMIT (30720
 * bytes in the last 1000 ms); -625 ERR_DATA_STREAM_SEND_TOO_OFTEN (300 or 60 messages in the
 * last 1000 ms); -8; -12. These calls never return -6.
 */
int zeltu_rtc_send_stream_message(connection_id_t conn_id, int stream_id, const char *data,
                                  size_t length);

/*
 * Reliable per-user data (channels joined with enable_rdt). Sends to one remote user (waits;
 * msg is read in place): RDT_STREAM_CMD messages <= 256 bytes, RDT_STREAM_DATA <= 131072.
 * 0; -1 (msg NULL, or the session refused it); -2 (too long, a bad type); -600 (no session
 * with that user); -601 (not ready: wait for on_rdt_state RDT_STATE_OPENED); -602 (blocked:
 * the send queue is full, wait for RDT_STATE_OPENED again); -603, -604 (the session's
 * limits); -30 (encryption failed); -8; -12.
 */
int zeltu_rtc_send_rdt_msg(connection_id_t conn_id, uint32_t peer_uid, rdt_stream_type_e type,
                           const void *msg, size_t length);
/* Fills *info for one remote user's session (waits). 0; -2 (remote_uid 0, info NULL); -600;
 * -8; -12. */
int zeltu_rtc_get_rdt_status_info(connection_id_t conn_id, uint32_t remote_uid,
                                  rdt_status_info_t *info);

/*
 * Real-time messaging, apart from any channel (the calls wait). Login: rtm_uid 1..64 characters,
 * rtm_token may be NULL; both and the handler table are copied; the result of the login comes
 * as on_rtm_event. 0; -2 (rtm_uid or event_handler NULL, rtm_uid too long); -1002 (logged in
 * already); -1; -12. Logout: 0 (also when not logged in); -12.
 */
int zeltu_rtc_login_rtm(const char *rtm_uid, const char *rtm_token,
                        const zeltu_rtm_handler_t *event_handler);
int zeltu_rtc_logout_rtm(void);
/* Sends a message of 1..31744 bytes to a peer id (data read in place); its fate comes as
 * on_rtm_send_data_result with msg_id. 0; -2 (peer_id NULL or empty, data NULL, data_len 0);
 * -1001 (not logged in); -1003 (to oneself); -1004 (too long); -1005 (more than 60 a
 * second); -1006 (could not be sent); -1; -12. */
int zeltu_rtc_send_rtm_data(const char *peer_id, const void *data, size_t data_len,
                            uint32_t msg_id);

#ifdef __cplusplus
}
#endif

#endif /* ZELTU_RTC_API_H */
