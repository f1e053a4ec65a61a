// Descriptors of the peer-to-peer messages and the IPv4 endpoint conversions.
#include "p2p_prot.h"

#include <netinet/in.h>
#include <string.h>

// Builds the descriptors through which the message bodies are marshalled, and converts IPv4
// endpoints to and from the pair those messages carry. Each table lists the members of one struct
// up to KOSU_FIELDS_END, and KOSU_DEFINE_STRUCT_TYPE makes it the exported type that senders and
// receivers pass to the marshalling calls. The size checks add up the members without struct
// padding, so a member whose width changes stops the build instead of quietly changing the
// message.
#define F16(T, f) KOSU_FIELD_INT16(T, f)
#define F32(T, f) KOSU_FIELD_INT32(T, f)
#define F64(T, f) KOSU_FIELD_INT64(T, f)
// The endpoint's descriptor lives in another unit: the sizes of the messages that carry one
// are checked by the tests' byte vectors instead of here.
#define ADDR(T, f) KOSU_FIELD_REF(T, f, i32_i16_pair_t_type)
// Nests a whole PeerQosStat, 12 bytes for each use.
#define QOS(T, f) KOSU_FIELD_REF(T, f, PeerQosStat_struct_type)

static constexpr kosu_type_info_t PStunLoginReq_fields[] = {
    F32(PStunLoginReq, cid), F32(PStunLoginReq, uid), KOSU_FIELD_STRING(PStunLoginReq, ticket),
    ADDR(PStunLoginReq, lan_address), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunLoginReq_struct_type, PStunLoginReq, PStunLoginReq_fields);

static constexpr kosu_type_info_t PStunLoginRes_fields[] = {F32(PStunLoginRes, code),
                                                            KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunLoginRes_struct_type, PStunLoginRes, PStunLoginRes_fields);
static_assert(kosu_desc::min_wire_size(PStunLoginRes_struct_type) == 4);

static constexpr kosu_type_info_t PStunStartReq_fields[] = {ADDR(PStunStartReq, peer_address),
                                                            KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunStartReq_struct_type, PStunStartReq, PStunStartReq_fields);

static constexpr kosu_type_info_t PStunStartRes_fields[] = {
    F32(PStunStartRes, threshold), KOSU_FIELD_STRING(PStunStartRes, label), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunStartRes_struct_type, PStunStartRes, PStunStartRes_fields);
// 4 bytes of threshold plus 2 for the label, the least an empty string takes.
static_assert(kosu_desc::min_wire_size(PStunStartRes_struct_type) == 6);

// The member unused is left out of the table, so the body has no bytes and a quit is just its
// 6-byte envelope header.
static constexpr kosu_type_info_t PStunQuitReq_fields[] = {KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunQuitReq_struct_type, PStunQuitReq, PStunQuitReq_fields);
static_assert(kosu_desc::min_wire_size(PStunQuitReq_struct_type) == 0);

static constexpr kosu_type_info_t PStunTouchV2_fields[] = {F16(PStunTouchV2, send_bitrate),
                                                           F16(PStunTouchV2, receive_bitrate),
                                                           F64(PStunTouchV2, seq), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunTouchV2_struct_type, PStunTouchV2, PStunTouchV2_fields);
// 2 + 2 + 8 bytes. Where a 64-bit integer is aligned to 8, the struct itself takes 16, because of
// a gap before seq that is not sent.
static_assert(kosu_desc::min_wire_size(PStunTouchV2_struct_type) == 12);

static constexpr kosu_type_info_t PStunNotify_fields[] = {
    F16(PStunNotify, status), F32(PStunNotify, uid), ADDR(PStunNotify, peer_lan_address),
    ADDR(PStunNotify, peer_wan_address), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunNotify_struct_type, PStunNotify, PStunNotify_fields);

// The members of PStunNotify, then seq, by which stun_client_del_touch_req finds the touch being
// answered.
static constexpr kosu_type_info_t PStunNotifyV2_fields[] = {F16(PStunNotifyV2, status),
                                                            F32(PStunNotifyV2, uid),
                                                            ADDR(PStunNotifyV2, peer_lan_address),
                                                            ADDR(PStunNotifyV2, peer_wan_address),
                                                            F64(PStunNotifyV2, seq),
                                                            KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PStunNotifyV2_struct_type, PStunNotifyV2, PStunNotifyV2_fields);

static constexpr kosu_type_info_t PPeerTouchReq_fields[] = {
    F32(PPeerTouchReq, cid),
    F32(PPeerTouchReq, uid),
    F32(PPeerTouchReq, to_peer_audio_packets),
    F32(PPeerTouchReq, to_peer_video_packets),
    F32(PPeerTouchReq, to_peer_total_packets),
    F64(PPeerTouchReq, ts),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPeerTouchReq_struct_type, PPeerTouchReq, PPeerTouchReq_fields);
// Five 32-bit members and one 64-bit member: 5 x 4 + 8 = 28.
static_assert(kosu_desc::min_wire_size(PPeerTouchReq_struct_type) == 28);

// Has to come before PPeerTouchRes, whose size check reads this descriptor at compile time.
static constexpr kosu_type_info_t PeerQosStat_fields[] = {
    F32(PeerQosStat, to_peer_packets), F32(PeerQosStat, peer_rx_packets),
    F32(PeerQosStat, peer_tx_packets), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PeerQosStat_struct_type, PeerQosStat, PeerQosStat_fields);
static_assert(kosu_desc::min_wire_size(PeerQosStat_struct_type) == 12);

static constexpr kosu_type_info_t PPeerTouchRes_fields[] = {F32(PPeerTouchRes, cid),
                                                            F32(PPeerTouchRes, uid),
                                                            F64(PPeerTouchRes, ts),
                                                            F64(PPeerTouchRes, peer_ts),
                                                            F32(PPeerTouchRes, peer_uid),
                                                            F32(PPeerTouchRes, version),
                                                            QOS(PPeerTouchRes, audio_qos_stat),
                                                            QOS(PPeerTouchRes, video_qos_stat),
                                                            QOS(PPeerTouchRes, total_qos_stat),
                                                            KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPeerTouchRes_struct_type, PPeerTouchRes, PPeerTouchRes_fields);
// Four 32-bit members (16), two 64-bit times (16) and three nested PeerQosStat records (36) make
// 68.
static_assert(kosu_desc::min_wire_size(PPeerTouchRes_struct_type) == 68);

static constexpr kosu_type_info_t PPeerSyncDataSet_fields[] = {
    F32(PPeerSyncDataSet, uid), F32(PPeerSyncDataSet, version), F32(PPeerSyncDataSet, stream_type),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PPeerSyncDataSet_struct_type, PPeerSyncDataSet, PPeerSyncDataSet_fields);
static_assert(kosu_desc::min_wire_size(PPeerSyncDataSet_struct_type) == 12);

extern "C" {

bool p2p_pair_from_addr(const kosu_sk_addr_t *addr, i32_i16_pair_t *pair) {
  if (!pair) return false;
  pair->i32 = 0;
  pair->i16 = 0;
  if (!addr || addr->sa.sa_family != AF_INET) return false;
  // Network order in memory stays network order on the wire: the words are not swapped.
  pair->i32 = addr->in.sin_addr.s_addr;
  // Port 5000 is 0x1388, stored as the bytes 13 88. A little-endian host reads that word as
  // 0x8813, and this value goes into the pair as it is.
  pair->i16 = addr->in.sin_port;
  return true;
}

// The reverse of p2p_pair_from_addr. The family is AF_INET even for a null or zeroed pair, so the
// family alone does not show that an endpoint was given; callers look at the port, as add_addr in
// stun.cc does.
void p2p_addr_from_pair(const i32_i16_pair_t *pair, kosu_sk_addr_t *addr) {
  if (!addr) return;
  memset(addr, 0, sizeof(*addr));
  addr->in.sin_family = AF_INET;
  if (!pair) return;
  // No htonl or htons here: the pair holds the words in network order already, and swapping them
  // would give another address.
  addr->in.sin_addr.s_addr = pair->i32;
  addr->in.sin_port = pair->i16;
}

}  // extern "C"
