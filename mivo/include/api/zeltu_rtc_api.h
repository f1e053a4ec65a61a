/*
 * zeltu_rtc_api.h: the public interface of the Zeltu RTC SDK.
 * C-compatible; every call returns 0 or a negated error code unless it says otherwise.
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

/* Error codes. API calls return them negated, events carry them positive. */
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

/* A connection handle; never 0 or 0xFFFFFFFF. 0 means all connections where a call says so. */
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

typedef struct log_config {
  bool log_disable;                    /* no log file and no log output */
  bool log_disable_desensitize;        /* write IP addresses in full */
  rtc_log_level_e log_level;           /* initial level of every module */
  const char *log_path;                /* directory of the log files; NULL: "." */
  const char *log_tag;                 /* put in front of every line; NULL: none */
  int (*log_printf)(const char *line); /* when set, replaces the log file */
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

/* The encoder for PCM pushed with zeltu_rtc_send_audio_data. */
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
  int pcm_sample_rate; /* Hz */
  int pcm_channel_num;
  int pcm_duration; /* ms of PCM per pushed frame */
} audio_codec_option_t;
#endif

/* Packet encryption of a channel. */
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
 * and the default codec option. */
#ifndef ZELTU_RTC_CHANNEL_OPTIONS_DEFINED
#define ZELTU_RTC_CHANNEL_OPTIONS_DEFINED
struct rtc_channel_options {
  bool auto_subscribe_audio;
  bool auto_subscribe_video;
  bool enable_audio_jitter_buffer;
  bool enable_audio_mixer;
  bool enable_audio_decode;
  bool enable_audio_ai_qos;
  bool enable_audio_downlink_aec;
  bool enable_audio_downlink_aec_pcm_dump;
  audio_codec_option_t audio_codec_opt;
  crypto_option_t crypto_opt;
  bool enable_rdt;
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

/* A channel's periodic statistics. */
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
 * The application's event callbacks; any slot may be NULL (that event is not raised).
 * All but the two packet hooks run on the SDK's callback thread, one at a time, in the
 * order raised; pointer arguments are valid only during the call. The hooks run on the
 * service thread and return the length written to `out` (0 or less: packet unchanged).
 */
typedef struct zeltu_rtc_event_handler {
  void (*on_error)(connection_id_t conn_id, int code, const char *msg);
  void (*on_join_channel_success)(connection_id_t conn_id, uint32_t uid, int elapsed_ms);
  void (*on_reconnecting)(connection_id_t conn_id);
  void (*on_connection_lost)(connection_id_t conn_id);
  void (*on_rejoin_channel_success)(connection_id_t conn_id, uint32_t uid, int elapsed_ms);
  void (*on_token_privilege_will_expire)(connection_id_t conn_id, const char *token);
  void (*on_user_joined)(connection_id_t conn_id, uint32_t uid, int elapsed_ms);
  void (*on_user_offline)(connection_id_t conn_id, uint32_t uid, int reason);
  void (*on_user_joined_with_user_account)(connection_id_t conn_id, const user_info_t *user,
                                           int elapsed_ms);
  void (*on_user_offline_with_user_account)(connection_id_t conn_id, const user_info_t *user,
                                            int reason);
  void (*on_user_info_updated)(connection_id_t conn_id, const user_info_t *user);
  void (*on_user_mute_audio)(connection_id_t conn_id, uint32_t uid, bool muted);
  void (*on_user_mute_video)(connection_id_t conn_id, uint32_t uid, bool muted);
  void (*on_audio_data)(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data,
                        size_t len, const audio_frame_info_t *info);
  void (*on_mixed_audio_data)(connection_id_t conn_id, const void *data, size_t len,
                              const audio_frame_info_t *info);
  void (*on_video_data)(connection_id_t conn_id, uint32_t uid, uint16_t sent_ts, const void *data,
                        size_t len, const video_frame_info_t *info);
  void (*on_target_bitrate_changed)(connection_id_t conn_id, uint32_t target_bps);
  void (*on_key_frame_gen_req)(connection_id_t conn_id, uint32_t uid,
                               video_stream_type_e stream_type);
  void (*on_rtc_stats)(connection_id_t conn_id, rtc_stats_t stats);
  void (*on_media_ctrl_msg)(connection_id_t conn_id, uint32_t uid, const void *payload,
                            size_t length);
  void (*on_rdt_state)(connection_id_t conn_id, uint32_t uid, rdt_state_e state);
  void (*on_rdt_msg)(connection_id_t conn_id, uint32_t uid, rdt_stream_type_e type, const void *msg,
                     size_t len);
  void (*on_stream_message)(connection_id_t conn_id, uint32_t uid, int stream_id, const char *data,
                            size_t length, uint64_t sent_ts);
  int (*on_packet_input_hook)(connection_id_t conn_id, rtc_packet_type_e type, const void *in,
                              uint16_t in_len, void *out, uint16_t out_cap);
  int (*on_packet_output_hook)(connection_id_t conn_id, rtc_packet_type_e type, const void *in,
                               uint16_t in_len, void *out, uint16_t out_cap);
} zeltu_rtc_event_handler_t;

/*
 * Starts the SDK: blocks until the service thread has initialised. The handler table, the
 * options and every text in them are copied. 0; -1 (no handler table, or the service could
 * not start), -2 (no app_id), -23 (a service exists already). A second call while the SDK
 * runs returns 0 and does nothing; after a failure a later call may try again.
 */
int zeltu_rtc_init(const char *app_id, const zeltu_rtc_event_handler_t *event_handler,
                   rtc_service_option_t *option);

/*
 * Stops the SDK: the calls still queued run, then everything is torn down; blocks until done.
 * 0; -2 when the SDK is not running; -1 when called from the service thread or from an
 * event callback (which would wait for itself).
 */
int zeltu_rtc_fini(void);

/* The name of an error code; the sign is ignored. Needs no init. */
const char *zeltu_rtc_err_2_str(int err);

/* The SDK version, "major.minor.patch". Needs no init. */
const char *zeltu_rtc_get_version(void);

/*
 * Applies a JSON text of "rtc." parameters to one connection, or with conn_id 0 to the
 * process and every connection. Keys that allow it may be set before init.
 */
int zeltu_rtc_set_params(connection_id_t conn_id, const char *params);

/*
 * The calls below need zeltu_rtc_init (-7 before it and after zeltu_rtc_fini) unless they
 * say otherwise, and refuse connection 0xFFFFFFFF with -2. Calls that return a result wait
 * for the service thread; from an event callback they may be made too, and return -12
 * rather than wait when the service thread is itself waiting for the callback thread.
 * -12: the call could not be carried to the service thread.
 */

/* Not available: -4. */
int zeltu_rtc_get_memory_used(void);
int zeltu_rtc_dump_memory_info(void);
int zeltu_rtc_dump_memory_info_r(int *cnts, char *buf, int len);

/* Connections (wait). At most 1024 exist at once. */
int zeltu_rtc_create_connection(connection_id_t *conn_id);
int zeltu_rtc_destroy_connection(connection_id_t conn_id);
int zeltu_rtc_get_connection_info(connection_id_t conn_id, connection_info_t *conn_info);
/* String-uid mode only (-3 otherwise). */
int zeltu_rtc_get_user_info_by_user_account(connection_id_t conn_id, const char *user_account,
                                            user_info_t *user);
int zeltu_rtc_get_user_info_by_uid(connection_id_t conn_id, uint32_t uid, user_info_t *user);

/*
 * Starts joining a channel (waits for the start, not for the join: on_join_channel_success
 * tells that). channel_name at most 64 characters; token NULL, empty, or 32..512 characters.
 * 0 also when the connection is already in a call; -1 when the channel could not be
 * prepared; -8 no such connection; -123 the server banned this client; -202 bad codec option.
 */
int zeltu_rtc_join_channel(connection_id_t conn_id, const char *channel_name, uint32_t uid,
                           const char *token, rtc_channel_options_t *options);
/* As above, in string-uid mode: user_account 1..255 characters. */
int zeltu_rtc_join_channel_with_user_account(connection_id_t conn_id, const char *channel_name,
                                             const char *user_account, const char *token,
                                             rtc_channel_options_t *options);
/* Queued; the connection stays for a later join. */
int zeltu_rtc_leave_channel(connection_id_t conn_id);
/* Queued; token of 32..512 characters. */
int zeltu_rtc_renew_token(connection_id_t conn_id, const char *token);
/* Queued; for applications that watch the network themselves. */
int zeltu_rtc_notify_network_event(network_event_e event);

/* Queued; conn_id 0: every connection. remote_uid 0: every remote user. */
int zeltu_rtc_mute_local_audio(connection_id_t conn_id, bool mute);
int zeltu_rtc_mute_local_video(connection_id_t conn_id, bool mute);
int zeltu_rtc_mute_remote_audio(connection_id_t conn_id, uint32_t remote_uid, bool mute);
int zeltu_rtc_mute_remote_video(connection_id_t conn_id, uint32_t remote_uid, bool mute);

/* Log settings (queued; no init check: -1 while no service runs). Levels 1..8. */
int zeltu_rtc_set_log_level(rtc_log_level_e level);
int zeltu_rtc_set_module_log_level(log_mod_id mod, int level);
/* per_logfile_size at most 10485760 bytes, logfile_roll_count at most 100. */
int zeltu_rtc_config_log(int per_logfile_size, int logfile_roll_count);

/*
 * Media (queued; the frame is copied, video is split into packets, on the caller's thread).
 * Audio: an encoded frame fits one packet ("rtc.net_mtu" - 73 bytes); PCM needs the join's
 * encoder. -6 before the join, -3 muted, -201 bad length. Video: a bad stream type or frame
 * rate drops the frame and returns 0; the call may write frame_type and rotation back.
 */
int zeltu_rtc_send_audio_data(connection_id_t conn_id, const void *data, size_t len,
                              audio_frame_info_t *audio_info);
int zeltu_rtc_send_video_data(connection_id_t conn_id, const void *frame, size_t len,
                              video_frame_info_t *video_info);
int zeltu_rtc_request_video_key_frame(connection_id_t conn_id, uint32_t remote_uid,
                                      video_stream_type_e stream_type);
/* Queued; conn_id 0: every connection. max_bps non-zero and not below min or start. */
int zeltu_rtc_set_bwe_param(connection_id_t conn_id, uint32_t min_bps, uint32_t max_bps,
                            uint32_t start_bps);
/* Queued; at most 1024 bytes; remote_uid 0: every user. */
int zeltu_rtc_send_media_ctrl_msg(connection_id_t conn_id, uint32_t remote_uid, const void *payload,
                                  size_t length);
/* Waits; ratio -1 (chosen by congestion control) or 0..10; conn_id 0: every connection. */
int zeltu_rtc_set_fec_config(connection_id_t conn_id, bool enable, int ratio);

/* Data streams (wait). Reliable streams are ordered (-4 otherwise); messages <= 1024 bytes. */
int zeltu_rtc_create_data_stream(connection_id_t conn_id, int *stream_id, bool reliable,
                                 bool ordered);
int zeltu_rtc_send_stream_message(connection_id_t conn_id, int stream_id, const char *data,
                                  size_t length);

/* Reliable per-user data (wait). Commands <= 256 bytes, data <= 131072 bytes. */
int zeltu_rtc_send_rdt_msg(connection_id_t conn_id, uint32_t peer_uid, rdt_stream_type_e type,
                           const void *msg, size_t length);
int zeltu_rtc_get_rdt_status_info(connection_id_t conn_id, uint32_t remote_uid,
                                  rdt_status_info_t *info);

/* Real-time messaging (wait). rtm_uid at most 64 characters; messages <= 31744 bytes. */
int zeltu_rtc_login_rtm(const char *rtm_uid, const char *rtm_token,
                        const zeltu_rtm_handler_t *event_handler);
int zeltu_rtc_logout_rtm(void);
int zeltu_rtc_send_rtm_data(const char *peer_id, const void *data, size_t data_len,
                            uint32_t msg_id);

#ifdef __cplusplus
}
#endif

#endif /* ZELTU_RTC_API_H */
