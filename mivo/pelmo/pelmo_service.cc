// The report sender: numbers reports, keeps them until acknowledged, resends and expires them.
#include "pelmo_service.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "kosu_mm.h"
#include "rtc_log.h"

// Gives each submitted report a sequence number, sends it through ops.send and holds it in a
// red-black tree keyed by that number. A report leaves the tree when a matching response arrives,
// when it grows too old or when too many are pending; until then the resend passes may send it
// again. A caller obtains a record, fills its payload and submits it, or lets the send helpers do
// all three. Small records are recycled through free_records. That list and the timeout list share
// the record's link field, so a record must leave one before joining the other.
static constexpr kosu_type_info_t PReportHeader_fields[] = {
    KOSU_FIELD_INT8(PReportHeader, type),
    KOSU_FIELD_INT8(PReportHeader, qos),
    KOSU_FIELD_INT32(PReportHeader, seq),
    KOSU_FIELD_INT32(PReportHeader, sent_ts),
    KOSU_FIELD_INT32(PReportHeader, vid),
    KOSU_FIELD_INT32(PReportHeader, cid),
    KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PReportHeader_struct_type, PReportHeader, PReportHeader_fields);
// Two single bytes and four 32-bit fields make 18. The packet code below uses fixed offsets 0, 1,
// 2, 6, 10 and 14, so a change to the field table must be matched there; this stops the build if
// the size drifts.
static_assert(kosu_desc::min_wire_size(PReportHeader_struct_type) == PELMO_REPORT_HEADER_WIRE_SIZE);

namespace {

// Writes byte by byte, so neither host byte order nor alignment matters: 0x01020304 becomes 04 03
// 02 01.
void put_le32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

uint16_t get_le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t get_le32(const uint8_t *p) {
  // Each byte is widened to unsigned before its shift; a top byte of 0x80 or more would otherwise
  // be shifted into the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int report_cmp(kosu_rb_node *rb_node, kosu_rb_node *, va_list args) {
  // The key travels as a variadic argument, so tree calls must pass exactly a uint32_t. The sign
  // of the result places the node relative to the key.
  const uint32_t key = va_arg(args, uint32_t);
  const uint32_t seq = kosu_rb_entry(rb_node, struct pelmo_report, node)->header.seq;
  return seq > key ? 1 : (seq < key ? -1 : 0);
}

struct pelmo_report *alloc_report(pelmo_service_t *pelmo, size_t len) {
  if (len <= PELMO_POOL_PAYLOAD && !list_empty(&pelmo->free_records)) {
    auto *r = list_first_entry(&pelmo->free_records, struct pelmo_report, link);
    list_del(&r->link);
    pelmo->free_count--;
    return r;
  }
  // A small request gets the full 512 bytes, so that its record can later serve any other small
  // payload: 40 bytes allocate 512, while 600 allocate 600 and bypass the pool.
  const size_t cap = len <= PELMO_POOL_PAYLOAD ? PELMO_POOL_PAYLOAD : len;
  return static_cast<struct pelmo_report *>(kosu_malloc(sizeof(struct pelmo_report) + cap));
}

// Judges capacity by data_len: 512 or less means the record was allocated with room for 512. The
// record must be out of the tree and off every list, because link is overwritten here.
void release_report(pelmo_service_t *pelmo, struct pelmo_report *r) {
  if (r->data_len <= PELMO_POOL_PAYLOAD && pelmo->free_count < PELMO_POOL_MAX) {
    list_add(&r->link, &pelmo->free_records);
    pelmo->free_count++;
    return;
  }
  kosu_free(r);
}

void free_report(pelmo_service_t *pelmo, struct pelmo_report *r) {
  kosu_rb_erase(&pelmo->sent_reports, &r->node);
  release_report(pelmo, r);
}

// Sequence numbers rise, so a new report nearly always goes to the right end of the tree.
void insert_report(pelmo_service_t *pelmo, struct pelmo_report *r) {
  kosu_rb_root *root = &pelmo->sent_reports;
  // kosu_rb_last has no node to give for an empty tree, so the first report becomes the root
  // directly.
  if (!root->rb_node) {
    kosu_rb_link_node(&r->node, nullptr, &root->rb_node);
    kosu_rb_insert_color(&r->node, root);
    return;
  }
  kosu_rb_node *last = kosu_rb_last(root);
  if (kosu_rb_entry(last, struct pelmo_report, node)->header.seq < r->header.seq) {
    // The rightmost node has no right child, so the new one can hang there without a search; only
    // the rebalancing remains.
    kosu_rb_link_node(&r->node, last, &last->rb_right);
    kosu_rb_insert_color(&r->node, &pelmo->sent_reports);
    return;
  }
  // Reached when the number is not above the current highest, as when the 32-bit counter wraps to
  // 0 with reports still pending.
  kosu_rb_insert_node(&pelmo->sent_reports, &r->node, r->header.seq);
}

void send_once(pelmo_service_t *pelmo, struct pelmo_report *r) {
  // A failed or refused send leaves the count unchanged, and the report remains pending either
  // way.
  if (pelmo->ops.send && pelmo->ops.send(pelmo->ops.ctx, r) > 0) r->sent_count++;
}

// Keeps the pending set bounded when no server answers: the oldest give way first.
void make_room(pelmo_service_t *pelmo, kosu_ts_t now) {
  while (pelmo->sent_reports.count > 0) {
    kosu_rb_node *first = kosu_rb_first(&pelmo->sent_reports);
    auto *r = kosu_rb_entry(first, struct pelmo_report, node);
    const bool expired = now - r->sent_at > PELMO_RESEND_MAX_AGE_MS;
    // Runs before the new report is inserted, so the limit includes it: at 256 pending the oldest
    // is dropped, 255 remain, and the insertion brings back 256. Expired reports go even below the
    // limit.
    if (!expired && pelmo->sent_reports.count < PELMO_MAX_PENDING) break;
    RTC_LOGW(LM_PELMO, "drop pending seq=%u, %s\n", r->header.seq,
             expired ? "expired" : "too many pending");
    free_report(pelmo, r);
  }
}

// State handed through the tree walk. count covers resend attempts, whether or not the transport
// took them.
struct resend_walk {
  pelmo_service_t *pelmo;
  kosu_ts_t now;
  size_t max;
  size_t count;
};

// Returns 1 to end the walk and 0 to go on. With ages of 120000, 50000, 6000 and 3000 ms and max
// 1, the first report is listed as timed out, the second is resent and the third ends the walk.
int resend_one(kosu_rb_node *node, void *arg) {
  auto *w = static_cast<resend_walk *>(arg);
  auto *r = kosu_rb_entry(node, struct pelmo_report, node);
  const unsigned long long sent = r->sent_at, now = w->now;
  // A send time later than now counts as age 0. Plain unsigned subtraction would give a huge age
  // and expire a fresh report.
  const unsigned long long age = now >= sent ? now - sent : 0;
  const unsigned seq = r->header.seq;
  if (age < PELMO_RESEND_MIN_AGE_MS) {
    RTC_LOGD(LM_PELMO, "skip < 4s resend seq=%u, sent_at=%llu now=%llu elapsed_ms=%llu\n", seq,
             sent, now, age);
    // Stopping is enough because the walk follows the sequence numbers: reports after this one
    // were submitted later.
    return 1;
  }
  if (age <= PELMO_RESEND_MAX_AGE_MS) {
    if (w->count >= w->max) {
      RTC_LOGD(LM_PELMO, "finish rb walk. count=%d, max=%d\n", static_cast<int>(w->count),
               static_cast<int>(w->max));
      return 1;
    }
    RTC_LOGD(LM_PELMO, "resend seq=%u, sent_at=%llu, now=%llu, elapsed_ms=%llu\n", seq, sent, now,
             age);
    send_once(w->pelmo, r);
    w->count++;
    return 0;
  }
  RTC_LOGD(LM_PELMO, "timeout list insert seq=%u, sent_at=%llu now=%llu elapsed_ms=%llu\n", seq,
           sent, now, age);
  // Only listed here, since erasing a node would change the tree under the walk.
  // pelmo_service_resend_reports frees these once the walk is over.
  list_add_tail(&r->link, &w->pelmo->sent_report_timeout_list);
  return 0;
}

}  // namespace

size_t pelmo_payload_limit(int net_mtu, size_t buf_len) {
  const long by_mtu = static_cast<long>(net_mtu) - PELMO_MTU_RESERVE;
  const size_t mtu_limit = by_mtu > 0 ? static_cast<size_t>(by_mtu) : 0;
  const size_t buf_limit =
      buf_len > PELMO_REPORT_PACKET_OVERHEAD ? buf_len - PELMO_REPORT_PACKET_OVERHEAD : 0;
  // The last bound exists because the 16-bit length field counts the whole packet. For an MTU of
  // 1400 and a 1500-byte buffer the candidates are 1352, 1480 and 65515, so the limit is 1352.
  return std::min(
      {mtu_limit, buf_limit, static_cast<size_t>(UINT16_MAX - PELMO_REPORT_PACKET_OVERHEAD)});
}

pelmo_service_t *pelmo_service_create(const pelmo_service_ops_t *ops) {
  auto *p = static_cast<pelmo_service_t *>(kosu_calloc(1, sizeof(pelmo_service_t)));
  if (!p) return nullptr;
  kosu_rb_root_init(&p->sent_reports, report_cmp);
  INIT_LIST_HEAD(&p->sent_report_timeout_list);
  INIT_LIST_HEAD(&p->free_records);
  p->seq = 0;
  // Without ops the callbacks stay null from the zeroed allocation: nothing is sent, and the
  // payload limit is 0, so only empty reports are accepted.
  if (ops) p->ops = *ops;
  return p;
}

void pelmo_service_destroy(pelmo_service_t *pelmo) {
  if (!pelmo) return;
  // The tree must be emptied before the spare list, because free_report may move small records
  // onto that list. A record still held by a caller is in neither and has to be submitted or
  // discarded beforehand.
  while (pelmo->sent_reports.count > 0) {
    auto *r = kosu_rb_entry(kosu_rb_first(&pelmo->sent_reports), struct pelmo_report, node);
    free_report(pelmo, r);
  }
  struct pelmo_report *r, *n;
  list_for_each_entry_safe(r, n, &pelmo->free_records, link) kosu_free(r);
  kosu_free(pelmo);
}

struct pelmo_report *pelmo_service_new_report(pelmo_service_t *pelmo, const char *report_name,
                                              size_t len) {
  const char *name = report_name ? report_name : "Unknown";
  if (!pelmo) {
    errno = EINVAL;
    return nullptr;
  }
  const size_t limit = pelmo->ops.payload_limit ? pelmo->ops.payload_limit(pelmo->ops.ctx) : 0;
  if (len > limit) {
    RTC_LOGE(LM_PELMO, "msg too big msg=%s len=%d\n", name, static_cast<int>(len));
    errno = EMSGSIZE;
    return nullptr;
  }
  struct pelmo_report *r = alloc_report(pelmo, len);
  if (!r) return nullptr;  // the platform allocator aborts first; kept for the static analysers
  INIT_LIST_HEAD(&r->link);
  KOSU_RB_CLEAR_NODE(&r->node);
  r->sent_at = 0;
  // Only the pointer is kept, and later logging reads it, so the name must outlive the report; a
  // string literal does.
  r->report_name = name;
  // The record may be a recycled one, so its fields are reset one by one. The payload bytes are
  // not cleared: the caller has to write all len of them.
  r->header = PReportHeader{};
  r->sent_count = 0;
  r->data_len = static_cast<uint32_t>(len);
  return r;
}

// Only for records that were not submitted; a submitted one is linked in the tree and must leave
// through free_report.
void pelmo_service_discard_report(pelmo_service_t *pelmo, struct pelmo_report *r) {
  if (pelmo && r) release_report(pelmo, r);
}

// Takes over the record: from here on a response, a timeout or a later submit may free it, so the
// caller must not keep using it.
void pelmo_service_submit_report(pelmo_service_t *pelmo, struct pelmo_report *r,
                                 const pelmo_report_stamp_t *stamp, uint32_t cid,
                                 pelmo_report_type_t type, pelmo_report_qos_t level) {
  if (!pelmo || !r) return;
  const pelmo_report_stamp_t st = stamp ? *stamp : pelmo_report_stamp_t{};
  make_room(pelmo, st.tick_ms);
  r->header.type = static_cast<uint8_t>(type);
  // The wire value is odd for each level: PRL_CRIT gives 1, PRL_HIGH gives 21 and PRL_TEST gives
  // 101, all within a byte.
  r->header.qos = static_cast<uint8_t>(level * 2 + 1);
  // Numbered before the send because the packet carries the header. Resends keep the number, so a
  // response to any attempt matches the same report.
  r->header.seq = pelmo->seq++;
  r->header.sent_ts = st.wall_sec;
  r->header.vid = pelmo->ops.vid ? pelmo->ops.vid(pelmo->ops.ctx) : 0;
  r->header.cid = cid;
  r->sent_at = st.tick_ms;
  send_once(pelmo, r);
  // Kept whatever the send gave: a report nobody took waits for the resend passes.
  insert_report(pelmo, r);
  RTC_LOGD(LM_PELMO, "send new seq=%u, report name=%s, len=%d\n", r->header.seq, r->report_name,
           static_cast<int>(sizeof(*r) + r->data_len));
  pelmo->last_send_ts = r->sent_at;
}

int pelmo_service_send_report_parts(pelmo_service_t *pelmo, const pelmo_report_stamp_t *stamp,
                                    uint32_t cid, pelmo_report_type_t type,
                                    pelmo_report_qos_t level, const char *report_name,
                                    const void *head, size_t head_len, const void *body,
                                    size_t body_len) {
  if (!pelmo || (head_len > 0 && !head) || (body_len > 0 && !body)) {
    errno = EINVAL;
    return -1;
  }
  struct pelmo_report *r = pelmo_service_new_report(pelmo, report_name, head_len + body_len);
  if (!r) return -1;
  // A piece of length 0 may have a null pointer, and memcpy must not be given one even for zero
  // bytes.
  if (head_len) memcpy(r->data, head, head_len);
  if (body_len) memcpy(r->data + head_len, body, body_len);
  pelmo_service_submit_report(pelmo, r, stamp, cid, type, level);
  return 0;
}

int pelmo_service_send_report_data(pelmo_service_t *pelmo, const pelmo_report_stamp_t *stamp,
                                   uint32_t cid, pelmo_report_type_t type, pelmo_report_qos_t level,
                                   const char *report_name, const void *data, size_t len) {
  return pelmo_service_send_report_parts(pelmo, stamp, cid, type, level, report_name, nullptr, 0,
                                         data, len);
}

bool pelmo_service_server_silent(pelmo_service_t *pelmo, kosu_ts_t now) {
  if (!pelmo) return false;
  // With nothing pending the watch stops, so idle time does not count as silence.
  if (pelmo->sent_reports.count == 0) {
    pelmo->last_response_ts = 0;
    return false;
  }
  // The first call with reports pending only starts the watch. Started at 1000, it answers false
  // at 18499 and true at 18500, then resets to 0 so that the next call starts a new period.
  if (pelmo->last_response_ts == 0) {
    pelmo->last_response_ts = now;
    return false;
  }
  if (now - pelmo->last_response_ts < PELMO_SILENCE_MS) return false;
  pelmo->last_response_ts = 0;
  return true;
}

struct pelmo_report *pelmo_service_find(pelmo_service_t *pelmo, uint32_t seq) {
  // The root test also protects the loop below, which uses both ends of the tree without checking
  // them.
  if (!pelmo || !pelmo->sent_reports.rb_node) return nullptr;
  // Acknowledgements mostly name the newest or the oldest report.
  for (kosu_rb_node *end :
       {kosu_rb_last(&pelmo->sent_reports), kosu_rb_first(&pelmo->sent_reports)}) {
    auto *r = kosu_rb_entry(end, struct pelmo_report, node);
    if (r->header.seq == seq) return r;
  }
  kosu_rb_node *n = kosu_find_rb_node(&pelmo->sent_reports, nullptr, seq);
  return n ? kosu_rb_entry(n, struct pelmo_report, node) : nullptr;
}

void pelmo_service_handle_report_response(pelmo_service_t *pelmo, const char *ip_str,
                                          struct PReportHeader *header, const kosu_ts_t *now) {
  if (!pelmo || !header || !now) return;
  // Noted before the lookup, so a late or repeated response, whose report is already gone, still
  // shows that the server is answering.
  pelmo->last_response_ts = *now;
  struct pelmo_report *r = pelmo_service_find(pelmo, header->seq);
  if (!r) {
    RTC_LOGD(LM_PELMO, "No recent node for %u from %s\n", header->seq, ip_str ? ip_str : "");
    return;
  }
  RTC_LOGD(LM_PELMO, "remove response report seq=%u\n", header->seq);
  free_report(pelmo, r);
}

bool pelmo_service_handle_packet(pelmo_service_t *pelmo, const char *ip_str, const uint8_t *p,
                                 size_t len, const kosu_ts_t *now) {
  // Guarantees at least three bytes, enough for the length field and the type byte read before the
  // full header check.
  if (len <= PELMO_REPORT_LEN_SIZE || !p) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "data_len %u should not be less than a header length\n",
                  static_cast<unsigned>(len));
    return false;
  }
  const uint16_t pkt_len = get_le16(p);
  if (pkt_len != len) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Data_len %u should be the same as pkt_len %d\n",
                  static_cast<unsigned>(len), pkt_len);
    return false;
  }
  const uint8_t type = p[2];
  if (type != PELMO_REPORT_TYPE_EVENT && type != PELMO_REPORT_TYPE_SESSION) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Invalid type %u(len=%u), ignore.\n", type,
                  static_cast<unsigned>(len));
    return false;
  }
  // A whole packet needs at least 2 + 18 = 20 bytes. Longer ones pass too, and whatever follows
  // the header is ignored.
  if (len < PELMO_REPORT_LEN_SIZE + PELMO_REPORT_HEADER_WIRE_SIZE) {
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Failed to unmarshal wev_header_struct, err: %d\n", EBADMSG);
    return false;
  }
  const uint8_t *h = p + PELMO_REPORT_LEN_SIZE;
  PReportHeader header;
  header.type = h[0];
  header.qos = h[1];
  header.seq = get_le32(h + 2);
  header.sent_ts = get_le32(h + 6);
  header.vid = get_le32(h + 10);
  header.cid = get_le32(h + 14);
  if (!pelmo) return false;
  pelmo_service_handle_report_response(pelmo, ip_str, &header, now);
  // True means a well-formed response, not that a pending report matched it.
  return true;
}

void pelmo_service_resend_reports(pelmo_service_t *pelmo, size_t max, const kosu_ts_t *now) {
  if (!pelmo || !now || pelmo->sent_reports.count == 0) return;
  resend_walk w = {pelmo, *now, max, 0};
  kosu_rb_traverse_ldr(&pelmo->sent_reports, resend_one, &w);
  struct pelmo_report *r, *tmp;
  list_for_each_entry_safe(r, tmp, &pelmo->sent_report_timeout_list, link) {
    const unsigned long long sent = r->sent_at, t = *now;
    RTC_LOGD(LM_PELMO, "delete timeout item, seq=%u, sent_at=%llu, now=%llu, elapsed_ms=%llu\n",
             r->header.seq, sent, t, t - sent);
    // Must come before free_report, which may put the record on the spare list through the same
    // link field.
    list_del(&r->link);
    free_report(pelmo, r);
  }
  if (w.count > 0) {
    pelmo->last_resend_ts = *now;
    RTC_LOGI(LM_PELMO, "Resent %u/%u reports\n", static_cast<unsigned>(w.count),
             static_cast<unsigned>(pelmo->sent_reports.count));
  }
}

int marshal_pelmo_marshal(kosu_psb_t *psb, const struct pelmo_report *report) {
  if (!psb || !report) return -1;
  // Leaves two bytes in front of the body. The length is pushed into them at the end, which is why
  // the buffer must be empty on entry.
  if (kosu_psb_reserve(psb, PELMO_REPORT_LEN_SIZE) != 0) return -1;
  const size_t body = PELMO_REPORT_HEADER_WIRE_SIZE + static_cast<size_t>(report->data_len);
  if (body + PELMO_REPORT_LEN_SIZE > UINT16_MAX || kosu_psb_tailroom(psb) < body) {
    // The payload limit keeps this from happening; if it does, this report is lost, not the
    // process.
    RTC_LOG_SHORT(RTC_LOG_ERROR, "Marshalling Pelmo Report %s len=%u error: %d, dropped\n",
                  report->report_name ? report->report_name : "", report->data_len, ENOBUFS);
    return -1;
  }
  // Explicit bytes in the order of PReportHeader_struct_type: every report goes through here.
  auto *h = static_cast<uint8_t *>(kosu_psb_put(psb, body));
  if (!h) return -1;
  const PReportHeader &hd = report->header;
  h[0] = hd.type;
  h[1] = hd.qos;
  put_le32(h + 2, hd.seq);
  put_le32(h + 6, hd.sent_ts);
  put_le32(h + 10, hd.vid);
  put_le32(h + 14, hd.cid);
  if (report->data_len) memcpy(h + PELMO_REPORT_HEADER_WIRE_SIZE, report->data, report->data_len);
  auto *len = static_cast<uint8_t *>(kosu_psb_push(psb, PELMO_REPORT_LEN_SIZE));
  if (!len) return -1;
  // A 300-byte payload gives a body of 318 and a total of 320, or 0x0140, written as 40 01.
  // pelmo_service_handle_packet expects the same self-inclusive count in responses.
  const size_t total = body + PELMO_REPORT_LEN_SIZE;
  len[0] = static_cast<uint8_t>(total & 0xFF);
  len[1] = static_cast<uint8_t>(total >> 8);
  return static_cast<int>(total);
}
