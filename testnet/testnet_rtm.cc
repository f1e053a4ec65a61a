// The messaging server of the local test network: the engine and its TCP loop.
#include "testnet_rtm.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "kosu_marshalling.h"
#include "kosu_psb.h"
#include "netc.h"
#include "wev_rtm.h"

namespace {

// Server type of everything the engine sends. Requests must carry WEV_SERVER_TYPE_RTM instead,
// which rtm_emu_input checks.
constexpr uint16_t kServerTypeOut = 0;

// Strings and the payload are left in data, which outlives every decoded message here.
template <typename T>
bool decode(const kosu_type_info_t *type, T *m, const uint8_t *data, size_t len) {
  // A failed decode finishes m itself, so callers simply return. After a success, a message that
  // holds strings is finished by its caller.
  kosu_init_typed_obj(type, m);
  kosu_psb_t *psb = kosu_alloc_user_psb(const_cast<uint8_t *>(data), len);
  if (!psb) return false;
  // The whole envelope counts as filled, then the header is stepped over, so unmarshalling starts
  // at the body.
  kosu_psb_put(psb, len);
  kosu_psb_pull(psb, WEV_HEADER_SIZE);
  const bool ok = kosu_unmarshal_view(type, m, psb) >= 0;
  kosu_free_psb_list(psb);
  if (!ok) kosu_fini_typed_obj(type, m);
  return ok;
}

// Returns a copy, so the scratch buffer is free for the next call on this thread. A failure gives
// an empty vector, which push() leaves out.
std::vector<uint8_t> encode(uint16_t uri, const kosu_type_info_t *type, const void *msg) {
  // Marshalled into one buffer per thread: an answer costs its own size, not a zeroed 64 KB.
  thread_local std::vector<uint8_t> scratch(WEV_ENVELOPE_MAX);
  kosu_psb_t *psb = kosu_alloc_user_psb(scratch.data(), scratch.size());
  ssize_t n = psb ? netc_marshal_typed_data(psb, kServerTypeOut, uri, type, msg) : -1;
  kosu_free_psb_list(psb);
  return std::vector<uint8_t>(scratch.begin(), scratch.begin() + (n > 0 ? n : 0));
}

// The length comes from count, so no terminator is needed. Null values give an empty string.
std::string text(const kosu_dynamic_string_t &s) {
  return std::string(static_cast<const char *>(s.values), s.values ? s.count : 0);
}

}  // namespace

// users and conns are two directions of one relation: a login writes both and rtm_emu_closed
// removes both. Nothing here locks; the TCP server holds its own lock around each engine call.
struct rtm_emu {
  std::map<std::string, int> users;  // uid -> connection
  std::map<int, std::string> conns;  // connection -> uid
  // (instance, dialogue, seq) of relayed messages -> the sender's connection
  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, int> pending;
  // Any value but 0 refuses every login with that code.
  uint32_t login_code = 0;
  uint32_t drop_nth = 0;  // the nth message from now on is dropped (0: none)
  uint32_t seen_since_drop = 0;
  // When false, a receiver's acknowledgement produces no result and its pending entry stays.
  bool ack = true;
  bool silent = false;
  bool damage = false;     // every envelope toward a TCP link is damaged, in turns of six ways
  std::string damage_uid;  // only toward this user's links, when set
  bool ffff_once = false;  // the next envelope toward a TCP link claims 0xffff bytes
  uint32_t damaged = 0;
  // Connections that carried a damaged envelope: a length that lied can swallow the start of
  // a later honest frame, so their byte streams stay broken after the damage stops.
  std::set<int> damaged_conns;
  // logins counts accepted logins only; results counts both delivered messages and those for
  // absent users.
  uint32_t logins = 0, relayed = 0, results = 0, dropped = 0;
};

rtm_emu_t *rtm_emu_create(void) { return new rtm_emu(); }
void rtm_emu_destroy(rtm_emu_t *e) { delete e; }

int rtm_emu_conn_of(rtm_emu_t *e, const char *uid) {
  auto it = e->users.find(uid ? uid : "");
  return it == e->users.end() ? -1 : it->second;
}

// Also the way to log a connection out: logout, kick and the closing commands all come through
// here, whether or not the socket closes.
void rtm_emu_closed(rtm_emu_t *e, int conn) {
  e->damaged_conns.erase(conn);
  auto it = e->conns.find(conn);
  // A login that was displaced is already gone from conns. If a user moved from connection 5 to 7,
  // closing 5 ends here and the entry for 7 survives.
  if (it == e->conns.end()) return;
  auto u = e->users.find(it->second);
  if (u != e->users.end() && u->second == conn) e->users.erase(u);
  e->conns.erase(it);
}

static void push(std::vector<rtm_emu_out> *outs, int conn, std::vector<uint8_t> bytes) {
  if (!bytes.empty()) outs->push_back({conn, std::move(bytes)});
}

// Echoes the three key fields so the sender can match the result to its message. The key's own
// fourth field is ignored in favour of code.
static void result_to(rtm_emu_t *e, int conn, const PMessageAckV1 &key, uint32_t code,
                      std::vector<rtm_emu_out> *outs) {
  PMessageResV1 res{key.instance_id, key.dialogue_id, key.seq, code};
  push(outs, conn, encode(URI_PMessageResV1, &PMessageAckV1_struct_type, &res));
  e->results++;
}

void rtm_emu_input(rtm_emu_t *e, int conn, const uint8_t *data, size_t len,
                   std::vector<rtm_emu_out> *outs) {
  wev_header_t hdr;
  // data must be exactly one envelope. Malformed ones and those for another server type get no
  // answer at all.
  if (netc_check_envelope(data, len, &hdr, nullptr) != NETC_ENVELOPE_OK) return;
  if (hdr.server_type != WEV_SERVER_TYPE_RTM || e->silent) return;
  switch (hdr.uri) {
    case URI_PPingV1: {
      PPingV1 p;
      if (!decode(&PPingV1_struct_type, &p, data, len)) return;
      // The pong is the ping's own fields sent back under another uri.
      push(outs, conn, encode(URI_PPongV1, &PPingV1_struct_type, &p));
      break;
    }
    case URI_PLoginReqV1: {
      PLoginReqV1 req;
      if (!decode(&PLoginReqV1_struct_type, &req, data, len)) return;
      const std::string uid = text(req.user_id);
      PLoginResV1 res;
      kosu_init_typed_obj(&PLoginResV1_struct_type, &res);
      res.seq = req.seq;
      kosu_dynamic_string_strcpy(&res.user_id, uid.c_str());
      res.code = e->login_code;
      if (res.code == 0) {
        auto old = e->users.find(uid);
        // Logging in again on the same connection kicks nobody. Otherwise the old connection is
        // told first, then forgotten, so its later messages fail the login check although its
        // socket stays open.
        if (old != e->users.end() && old->second != conn) {
          PKickedOffV1 k{10019};
          push(outs, old->second, encode(URI_PKickedOffV1, &PKickedOffV1_struct_type, &k));
          e->conns.erase(old->second);
        }
        e->users[uid] = conn;
        e->conns[conn] = uid;
        e->logins++;
      }
      // Sent for refused logins too, carrying the chosen code.
      push(outs, conn, encode(URI_PLoginResV1, &PLoginResV1_struct_type, &res));
      kosu_fini_typed_obj(&PLoginResV1_struct_type, &res);
      kosu_fini_typed_obj(&PLoginReqV1_struct_type, &req);
      break;
    }
    case URI_PLogoutReqV1:
      rtm_emu_closed(e, conn);
      break;
    case URI_PMessageV1: {
      if (!e->conns.count(conn)) return;  // not logged in
      // Counts messages from logged-in connections only. After "rtm-drop 3" two pass, the third
      // vanishes without a result, and drop_nth returns to 0 so the rest pass.
      if (e->drop_nth && ++e->seen_since_drop == e->drop_nth) {
        e->drop_nth = 0;
        e->dropped++;
        return;
      }
      PMessageV1 msg;
      if (!decode(&PMessageV1_struct_type, &msg, data, len)) return;
      const PMessageAckV1 key{msg.instance_id, msg.dialogue_id, msg.seq, 0};
      auto dst = e->users.find(text(msg.dst_user_id));
      if (dst == e->users.end()) {
        // An absent user gives the sender its result at once, and nothing is left pending.
        result_to(e, conn, key, 1, outs);
      } else {
        // The original bytes are relayed rather than marshalled again, so the body arrives
        // unchanged. Only the server type at offsets 2 and 3, low byte first, is rewritten.
        std::vector<uint8_t> copy(data, data + len);
        copy[2] = kServerTypeOut & 0xFF;  // same body, server type of a push
        copy[3] = kServerTypeOut >> 8;
        push(outs, dst->second, std::move(copy));
        // A resend with the same key overwrites the entry, so the result goes to the connection
        // that sent last.
        e->pending[{key.instance_id, key.dialogue_id, key.seq}] = conn;
        e->relayed++;
      }
      kosu_fini_typed_obj(&PMessageV1_struct_type, &msg);
      break;
    }
    case URI_PMessageAckV1: {
      PMessageAckV1 ack;
      if (!decode(&PMessageAckV1_struct_type, &ack, data, len)) return;
      auto it = e->pending.find({ack.instance_id, ack.dialogue_id, ack.seq});
      // With acknowledgements off the entry is kept, so one arriving after "rtm-ack on" still
      // yields a result. Once answered, the entry is erased and a repeated acknowledgement does
      // nothing.
      if (it == e->pending.end() || !e->ack) return;
      result_to(e, it->second, ack, 0, outs);
      e->pending.erase(it);
      break;
    }
    default:
      break;
  }
}

void rtm_emu_damage(rtm_emu_t *e, int conn, std::vector<uint8_t> *bytes) {
  std::vector<uint8_t> &b = *bytes;
  if (b.size() < WEV_HEADER_SIZE) return;
  if (!e->damage && !e->ffff_once) return;
  // The user is looked up by the link's current login, so a link not logged in, or already logged
  // out by a kick, does not match.
  if (!e->damage_uid.empty()) {
    auto it = e->conns.find(conn);
    if (it == e->conns.end() || it->second != e->damage_uid) return;
  }
  e->damaged_conns.insert(conn);
  // Takes precedence over the running damage and does not use up one of its turns.
  if (e->ffff_once) {
    e->ffff_once = false;
    b[0] = b[1] = 0xff;
    return;
  }
  if (!e->damage) return;
  // Writes the length field low byte first, keeping the low 16 bits.
  auto set_len = [&](uint32_t l) {
    b[0] = (uint8_t)l;
    b[1] = (uint8_t)(l >> 8);
  };
  switch (e->damaged++ % 6) {
    case 0:  // a zero-length frame first
      b.insert(b.begin(), {0, 0, 0, 0, 0, 0});
      break;
    case 1:  // a length that lies a little
      // A 20-byte envelope claims 27, so the reader takes 7 bytes of whatever follows.
      set_len(b.size() + 7);
      break;
    case 2:  // cut short
      // The length field is untouched: 20 bytes become 10 that still claim 20.
      b.resize(b.size() / 2);
      break;
    case 3:  // counts and lengths at their extreme
      // The header and the first 8 body bytes survive. An envelope with no more than that has
      // header bytes 4 and 5 overwritten instead.
      for (size_t i = WEV_HEADER_SIZE + 8; i < b.size(); i++) b[i] = 0xff;
      if (b.size() <= WEV_HEADER_SIZE + 8) b[4] = b[5] = 0xff;
      break;
    case 4:  // the longest length there is
      set_len(0xffff);
      break;
    default:  // a request's server type
      b[2] = (uint8_t)WEV_SERVER_TYPE_RTM;
      b[3] = (uint8_t)(WEV_SERVER_TYPE_RTM >> 8);
      break;
  }
}

int rtm_emu_control(rtm_emu_t *e, const char *cmd, char *reply, size_t cap,
                    std::vector<rtm_emu_out> *outs, std::vector<int> *close_conns) {
  close_conns->clear();
  char word[32] = "", a[80] = "", b[32] = "";
  // Each width is one less than its array, leaving room for the terminator. n tells which
  // arguments were given.
  const int n = sscanf(cmd, "%31s %79s %31s", word, a, b);
  // Anything but "on" or "off" leaves the switch as it was and makes the command fail.
  auto on_off = [&](bool *v) {
    if (n < 2 || (strcmp(a, "on") && strcmp(a, "off"))) return false;
    *v = strcmp(a, "on") == 0;
    return true;
  };
  bool ok = true;
  if (n >= 1 && strcmp(word, "rtm-login-code") == 0 && n >= 2) {
    e->login_code = (uint32_t)strtoul(a, nullptr, 10);
  } else if (strcmp(word, "rtm-drop") == 0 && n >= 2) {
    e->drop_nth = (uint32_t)strtoul(a, nullptr, 10);
    e->seen_since_drop = 0;
  } else if (strcmp(word, "rtm-ack") == 0) {
    ok = on_off(&e->ack);
  } else if (strcmp(word, "rtm-silent") == 0) {
    ok = on_off(&e->silent);
  } else if (strcmp(word, "rtm-damage") == 0) {
    ok = on_off(&e->damage);
    e->damage_uid = n >= 3 ? b : "";
    e->damaged = 0;  // each spell of damage starts with the same turn
    if (ok && !e->damage) {
      // Once "off" is answered, every open connection carries honest bytes only.
      close_conns->assign(e->damaged_conns.begin(), e->damaged_conns.end());
      for (int c : *close_conns) rtm_emu_closed(e, c);
    }
  } else if (strcmp(word, "rtm-damage-ffff") == 0) {
    e->ffff_once = true;
    e->damage_uid = n >= 2 ? a : "";
  } else if (strcmp(word, "rtm-kick") == 0 && n >= 2) {
    const int conn = rtm_emu_conn_of(e, a);
    ok = conn >= 0;
    if (ok) {
      PKickedOffV1 k{n >= 3 ? (uint32_t)strtoul(b, nullptr, 10) : 10019u};
      // The push is queued before the logout. close_conns stays empty, so the socket remains open,
      // unlike with "rtm-close".
      push(outs, conn, encode(URI_PKickedOffV1, &PKickedOffV1_struct_type, &k));
      rtm_emu_closed(e, conn);
    }
  } else if (strcmp(word, "rtm-close") == 0 && n >= 2) {
    const int conn = rtm_emu_conn_of(e, a);
    ok = conn >= 0;
    if (ok) {
      close_conns->push_back(conn);
      rtm_emu_closed(e, conn);
    }
  } else if (strcmp(word, "rtm-stats") == 0) {
    snprintf(reply, cap, "logins %u relayed %u results %u dropped %u", e->logins, e->relayed,
             e->results, e->dropped);
    // Returns early so that the final "ok" does not overwrite the numbers.
    return 0;
  } else {
    snprintf(reply, cap, "error: unknown messaging command");
    return -1;
  }
  snprintf(reply, cap, ok ? "ok" : "error: bad argument or no such user");
  return ok ? 0 : -1;
}

// ---- TCP server ----

struct testnet_rtm {
  int listen_fd = -1;
  // Pipe that testnet_rtm_destroy writes to, ending the loop's poll.
  int wake[2] = {-1, -1};
  std::mutex lock;  // engine and connections: loop thread and control calls
  rtm_emu_t *emu = nullptr;
  // A key here means the socket is open; code checks for it before using a descriptor.
  std::map<int, std::vector<uint8_t>> bufs;                  // connection fd -> bytes not yet cut
  std::map<int, std::vector<std::vector<uint8_t>>> bex_out;  // reliable-UDP conn -> envelopes
  std::thread loop;
};

// Call with the lock held. The connection number picks the path: from TESTNET_RTM_BEX_CONN up it
// is queued, below that it is a socket descriptor.
static void send_outs(testnet_rtm_t *t, std::vector<rtm_emu_out> &outs) {
  for (auto &o : outs) {
    if (o.conn >= TESTNET_RTM_BEX_CONN) {
      auto it = t->bex_out.find(o.conn);
      // Unknown connections, and those with 1024 envelopes waiting, lose this one.
      if (it != t->bex_out.end() && it->second.size() < 1024)
        it->second.push_back(std::move(o.bytes));
      continue;
    }
    if (!t->bufs.count(o.conn)) continue;
    rtm_emu_damage(t->emu, o.conn, &o.bytes);
    size_t off = 0;
    while (off < o.bytes.size()) {
      // The socket is non-blocking and may take only part of the bytes, so off tracks what has
      // gone.
      ssize_t w = send(o.conn, o.bytes.data() + off, o.bytes.size() - off, MSG_NOSIGNAL);
      if (w > 0) {
        off += (size_t)w;
      } else if (w < 0 && (errno == EAGAIN || errno == EINTR)) {
        struct pollfd p = {o.conn, POLLOUT, 0};
        if (poll(&p, 1, 1000) <= 0) break;  // a stuck peer loses this envelope
      } else {
        break;
      }
    }
  }
  outs.clear();
}

static void close_conn(testnet_rtm_t *t, int fd) {
  // The engine must forget fd before it is closed, since the system may give the same number to
  // the next connection.
  rtm_emu_closed(t->emu, fd);
  t->bufs.erase(fd);
  close(fd);
}

static void serve_conn(testnet_rtm_t *t, int fd) {
  uint8_t in[65536];
  ssize_t n = recv(fd, in, sizeof(in), 0);
  if (n <= 0) {
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    close_conn(t, fd);
    return;
  }
  // May already hold the start of an envelope from an earlier read.
  std::vector<uint8_t> &buf = t->bufs[fd];
  buf.insert(buf.end(), in, in + n);
  std::vector<rtm_emu_out> outs;
  size_t off = 0;
  while (buf.size() - off >= WEV_LEN_SIZE) {
    const uint16_t len = (uint16_t)(buf[off] | (buf[off + 1] << 8));
    if (len < WEV_HEADER_SIZE) {  // a broken stream cannot be cut any more
      // Answers gathered from this read are discarded too. buf is gone after this call, hence the
      // immediate return.
      close_conn(t, fd);
      return;
    }
    // With 30 bytes buffered and lengths 20 and 15, the first is handled and the other 10 bytes
    // wait for the next read.
    if (buf.size() - off < len) break;
    rtm_emu_input(t->emu, fd, buf.data() + off, len, &outs);
    off += len;
  }
  buf.erase(buf.begin(), buf.begin() + (long)off);
  send_outs(t, outs);
}

static void run(testnet_rtm_t *t) {
  for (;;) {
    std::vector<struct pollfd> pfd;
    {
      // The descriptors are copied under the lock so that poll can wait without it, leaving
      // control calls free to run.
      std::lock_guard<std::mutex> g(t->lock);
      pfd.push_back({t->wake[0], POLLIN, 0});
      pfd.push_back({t->listen_fd, POLLIN, 0});
      for (auto &b : t->bufs) pfd.push_back({b.first, POLLIN, 0});
    }
    if (poll(pfd.data(), pfd.size(), 200) < 0 && errno != EINTR) return;
    if (pfd[0].revents) return;
    std::lock_guard<std::mutex> g(t->lock);
    if (pfd[1].revents & POLLIN) {
      int c = accept4(t->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      // Creating the empty buffer is what registers the connection; it is polled from the next
      // round on.
      if (c >= 0) t->bufs[c];
    }
    // Entries 0 and 1 are the pipe and the listener. A control call may have closed a connection
    // since the copy was made, hence the lookup.
    for (size_t i = 2; i < pfd.size(); i++)
      if (pfd[i].revents && t->bufs.count(pfd[i].fd)) serve_conn(t, pfd[i].fd);
  }
}

testnet_rtm_t *testnet_rtm_create(const struct sockaddr *addr, socklen_t len, char *err,
                                  size_t errlen) {
  int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (fd < 0 || bind(fd, addr, len) != 0 || listen(fd, 16) != 0) {
    snprintf(err, errlen, "messaging server: %s", strerror(errno));
    if (fd >= 0) close(fd);
    return nullptr;
  }
  auto *t = new testnet_rtm();
  t->listen_fd = fd;
  if (pipe2(t->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    snprintf(err, errlen, "pipe: %s", strerror(errno));
    close(fd);
    delete t;
    return nullptr;
  }
  t->emu = rtm_emu_create();
  // Started last, since the thread uses the descriptors and the engine at once.
  t->loop = std::thread(run, t);
  return t;
}

void testnet_rtm_destroy(testnet_rtm_t *t) {
  if (!t) return;
  char c = 1;
  ssize_t w = write(t->wake[1], &c, 1);
  (void)w;
  // After the join no other thread of this server runs, so the rest is torn down without the lock.
  if (t->loop.joinable()) t->loop.join();
  for (auto &b : t->bufs) close(b.first);
  close(t->listen_fd);
  close(t->wake[0]);
  close(t->wake[1]);
  rtm_emu_destroy(t->emu);
  delete t;
}

int testnet_rtm_control(testnet_rtm_t *t, const char *cmd, size_t len, char *reply, size_t cap) {
  // 0 lets the caller try other command sets. With a null server, messaging commands still get an
  // error reply.
  if (len < 4 || strncmp(cmd, "rtm-", 4) != 0) return 0;
  if (!t) {
    snprintf(reply, cap, "error: no messaging server");
    return 1;
  }
  std::string line(cmd, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  std::lock_guard<std::mutex> g(t->lock);
  std::vector<rtm_emu_out> outs;
  std::vector<int> closing;
  rtm_emu_control(t->emu, line.c_str(), reply, cap, &outs, &closing);
  // Before the closing, so that queued pushes still find their sockets open.
  send_outs(t, outs);
  for (int fd : closing) {
    // The engine has already forgotten these. Reliable-UDP numbers are not in bufs and must not
    // reach close().
    if (!t->bufs.count(fd)) continue;
    t->bufs.erase(fd);
    close(fd);
  }
  return 1;
}

void testnet_rtm_bex_input(testnet_rtm_t *t, int conn, const uint8_t *data, size_t len) {
  // Lower numbers would be confused with socket descriptors.
  if (!t || conn < TESTNET_RTM_BEX_CONN) return;
  std::lock_guard<std::mutex> g(t->lock);
  // Creates the queue on first contact; without it send_outs would drop the answers.
  t->bex_out[conn];
  std::vector<rtm_emu_out> outs;
  rtm_emu_input(t->emu, conn, data, len, &outs);
  send_outs(t, outs);
}

void testnet_rtm_bex_closed(testnet_rtm_t *t, int conn) {
  if (!t) return;
  std::lock_guard<std::mutex> g(t->lock);
  rtm_emu_closed(t->emu, conn);
  t->bex_out.erase(conn);
}

std::vector<std::vector<uint8_t>> testnet_rtm_bex_take(testnet_rtm_t *t, int conn) {
  std::vector<std::vector<uint8_t>> r;
  if (!t) return r;
  std::lock_guard<std::mutex> g(t->lock);
  auto it = t->bex_out.find(conn);
  // The swap empties the queue but keeps it registered, so later envelopes still collect there.
  if (it != t->bex_out.end()) r.swap(it->second);
  return r;
}
