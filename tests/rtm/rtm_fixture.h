// A messaging manager without service, transport or timer whose output is recorded: what it
// sends (decoded again from the wire form) and the callbacks it raises.
#pragma once

#include <string.h>

#include <string>
#include <vector>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "netc.h"
#include "rtm_manager.h"

namespace rtm_test {

// One message the manager passed to rec_send, kept in encoded form so that a test can check what
// the bytes decode to.
struct Sent {
  uint16_t uri;
  std::vector<uint8_t> wire;  // whole envelope, server type 410
};

struct Result {
  std::string peer;
  uint64_t msg_id;
  rtm_msg_state_e state;
};

struct Event {
  int type;
  uint32_t code;
};

struct Recorder {
  std::vector<Sent> sent;
  std::vector<std::string> data;  // delivered payloads
  std::vector<std::string> data_from;
  std::vector<Result> results;
  std::vector<Event> events;
  // While true, rec_send returns -1 and records nothing.
  bool fail_send = false;
};

// The callbacks take no user pointer, so they find their recorder here. They use it unchecked: set
// it before a manager can raise anything, and keep one Manager alive at a time, since a second
// takes over the pointer and leaves it null when destroyed.
inline Recorder *&current() {
  static Recorder *r = nullptr;
  return r;
}

inline std::vector<uint8_t> envelope(uint16_t server_type, uint16_t uri,
                                     const kosu_type_info_t *type, const void *msg) {
  std::vector<uint8_t> buf(WEV_ENVELOPE_MAX);
  kosu_psb_t *psb = kosu_alloc_user_psb(buf.data(), buf.size());
  const ssize_t n = netc_marshal_typed_data(psb, server_type, uri, type, msg);
  kosu_free_psb_list(psb);
  // The buffer starts at the largest envelope size and is cut to the bytes written; a failed
  // marshal gives an empty vector.
  buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return buf;
}

template <typename T>
bool decode(const kosu_type_info_t *type, T *m, const std::vector<uint8_t> &wire) {
  kosu_init_typed_obj(type, m);
  kosu_psb_t *psb = kosu_alloc_user_psb(const_cast<uint8_t *>(wire.data()), wire.size());
  // Marks the whole wire as filled, then skips the header so that unmarshalling starts at the
  // body.
  kosu_psb_put(psb, wire.size());
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  const bool ok = kosu_unmarshal(type, m, psb) >= 0;
  kosu_free_psb_list(psb);
  return ok;
}

inline ssize_t rec_send(rtm_manager_t *, uint16_t uri, const kosu_type_info_t *type,
                        const void *msg) {
  if (current()->fail_send) return -1;
  std::vector<uint8_t> w = envelope(WEV_SERVER_TYPE_RTM, uri, type, msg);
  current()->sent.push_back({uri, w});
  return static_cast<ssize_t>(w.size());
}
inline void rec_event(rtm_manager_t *, const char *, rtm_event_type_e e, uint32_t code) {
  current()->events.push_back({static_cast<int>(e), code});
}
inline void rec_data(rtm_manager_t *, const char *peer, const uint8_t *d, uint32_t len) {
  // Built from pointer and length, so a payload may hold zero bytes; data_from gets the sender at
  // the same index.
  current()->data.emplace_back(reinterpret_cast<const char *>(d), len);
  current()->data_from.emplace_back(peer);
}
inline void rec_result(rtm_manager_t *, const char *peer, uint64_t id, rtm_msg_state_e st) {
  current()->results.push_back({peer, id, st});
}

class Manager {
 public:
  explicit Manager(const char *uid = "alice") {
    // Set before the manager exists and cleared after it is destroyed, so callbacks raised in
    // either step still have a recorder.
    current() = &rec;
    rtm_ops_t ops = {rec_send, rec_event, rec_data, rec_result};
    m = rtm_manager_create_detached(uid, &ops);
    m->rtm_state = RTM_STATE_RUNNING;
  }
  ~Manager() {
    // A derived fixture may have destroyed the manager already and set m to null.
    if (m) rtm_manager_destroy_detached(m);
    current() = nullptr;
  }
  // A copy would destroy m twice, and current() would still point at the first object's rec.
  Manager(const Manager &) = delete;
  Manager &operator=(const Manager &) = delete;

  std::vector<Sent> SentOf(uint16_t uri) const {
    std::vector<Sent> v;
    for (const auto &s : rec.sent)
      if (s.uri == uri) v.push_back(s);
    return v;
  }
  // Feeds one envelope as the server would send it.
  template <typename T>
  void Receive(uint16_t uri, const kosu_type_info_t *type, const T &msg, kosu_ts_t now,
               uint16_t server_type = 0) {
    std::vector<uint8_t> w = envelope(server_type, uri, type, &msg);
    rtm_manager_on_data(m, w.data(), w.size(), &now);
  }

  Recorder rec;
  rtm_manager_t *m = nullptr;
};

// A peer message as the server relays it, fields borrowed from the arguments.
struct InMessage {
  PMessageV1 msg;
  std::string src, dst, payload;
  InMessage(const std::string &s, const std::string &d, uint64_t dialogue, uint64_t seq,
            uint64_t options, const std::string &p)
      : src(s), dst(d), payload(p) {
    kosu_init_typed_obj(&PMessageV1_struct_type, &msg);
    // Needs more than 32 bits: cut to 32 it would read 0.
    msg.instance_id = 1ull << 40;
    msg.dialogue_id = dialogue;
    msg.seq = seq;
    msg.options = options;
    // Lengths are 16 bits: a string of 65537 bytes would be passed as length 1.
    kosu_dynamic_array_init_with(&msg.src_user_id, src.data(), (uint16_t)src.size());
    kosu_dynamic_array_init_with(&msg.dst_user_id, dst.data(), (uint16_t)dst.size());
    kosu_dynamic_array_init_with(&msg.payload, payload.data(), (uint16_t)payload.size());
  }
};

}  // namespace rtm_test
