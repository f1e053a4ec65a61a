// A messaging peer for the end-to-end runs: initialises the SDK, logs in to messaging and
// prints every messaging callback; text commands on a loopback UDP port make it send, log out
// or log in again; --login-at has peers log in at one wall-clock instant. Payloads carry their
// message id and a pattern derived from it (one that does not compress for ids with bit 28 set),
// so the receiver can tell that a message arrived intact. With --join it is also in a channel
// (encrypted with --crypto-mode) while it messages.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/e2e/peer_util.h"
#include "zeltu_rtc_api.h"

namespace {

// Ids with kNoise set carry bytes that do not compress, so a large one travels as many packets.
constexpr uint32_t kNoise = 0x10000000u;

uint8_t pattern(uint32_t id, size_t i) {
  if (!(id & kNoise)) return (uint8_t)(id * 31u + (i / 16) * 7u);
  uint32_t x = (id ^ (uint32_t)i) * 2654435761u;
  x ^= x >> 15;
  x *= 2246822519u;
  return (uint8_t)(x >> 13);
}

std::vector<uint8_t> payload(uint32_t id, size_t size) {
  std::vector<uint8_t> p(size);
  for (size_t i = 0; i < size; i++) p[i] = pattern(id, i);
  for (size_t i = 0; i < 4 && i < size; i++) p[i] = (uint8_t)(id >> (8 * i));
  return p;
}

void on_event(const char *uid, rtm_event_type_e ev, rtm_err_code_e code) {
  printf("rtm event type=%d code=%d user=%s\n", (int)ev, (int)code, uid ? uid : "");
}

void on_data(const char *peer, const void *data, size_t len) {
  const auto *b = static_cast<const uint8_t *>(data);
  uint32_t id = 0;
  for (size_t i = 0; i < 4 && i < len; i++) id |= (uint32_t)b[i] << (8 * i);
  bool intact = len >= 4;
  for (size_t i = 4; i < len && intact; i++) intact = b[i] == pattern(id, i);
  printf("rtm data from=%s len=%zu id=%u intact=%d\n", peer ? peer : "", len, id, intact ? 1 : 0);
}

void on_result(const char *peer, uint32_t msg_id, rtm_msg_state_e st) {
  printf("rtm result peer=%s msg=%u state=%d\n", peer ? peer : "", msg_id, (int)st);
}

const zeltu_rtm_handler_t kHandler = {on_event, on_data, on_result};

std::atomic<bool> g_joined{false};

void on_join(connection_id_t, uint32_t uid, int) {
  printf("joined uid=%u\n", uid);
  g_joined = true;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char *uid = nullptr, *login_at = nullptr, *join = nullptr;
  int link = 1, port = 0, seconds = 90, channel_uid = 0;
  peer::ParseOptions(argc, argv,
                     {{"--uid", nullptr, &uid},
                      {"--login-at", nullptr, &login_at},
                      {"--link", &link, nullptr},
                      {"--cmd-port", &port, nullptr},
                      {"--join", nullptr, &join},
                      {"--channel-uid", &channel_uid, nullptr},
                      {"--seconds", &seconds, nullptr}});
  if (!uid || !port) {
    fprintf(stderr,
            "usage: rtm_peer --uid UID --cmd-port N [--link 1|3|4] [--seconds S] "
            "[--login-at WALL_MS] [--join CHANNEL --channel-uid N [--crypto-mode 1..8]]\n");
    return 2;
  }
  peer::StopOnSignals();
  const int fd = peer::BindCommandPort(port);
  if (fd < 0) return 1;
  rtc_service_option_t opt;
  memset(&opt, 0, sizeof(opt));
  static zeltu_rtc_event_handler_t events;  // no channel events wanted but the join's
  events.on_join_channel_success = on_join;
  events.on_error = peer::PrintError;
  const int init_rc = zeltu_rtc_init("app", &events, &opt);
  if (init_rc < 0) {
    printf("init failed rc=%d\n", init_rc);
    return 1;
  }
  char params[64];
  snprintf(params, sizeof(params), "{\"rtc.rtm_link_type\": %d}", link);
  printf("set params rc=%d\n", zeltu_rtc_set_params(0, params));
  connection_id_t conn = 0;
  if (join) {
    rtc_channel_options_t ch;
    memset(&ch, 0, sizeof(ch));
    peer::CryptoOption(argc, argv, &ch);
    const int rc = zeltu_rtc_create_connection(&conn) < 0
                       ? -1
                       : zeltu_rtc_join_channel(conn, join, (uint32_t)channel_uid, nullptr, &ch);
    printf("join rc=%d\n", rc);
    for (int ticks = 0; rc == 0 && !g_joined && !peer::g_stop && ticks < 600; ticks++)
      usleep(50000);
  }
  if (login_at) {
    // An absolute wall-clock instant, so that peers started apart log in together.
    const unsigned long long ms = strtoull(login_at, nullptr, 10);
    struct timespec now, at = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    clock_gettime(CLOCK_REALTIME, &now);
    if (at.tv_sec > now.tv_sec + 30) at = now;  // bounded: never wait past half a minute
    while (!peer::g_stop && clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
  }
  printf("login rc=%d\n", zeltu_rtc_login_rtm(uid, "tok", &kHandler));
  for (int ticks = 0; !peer::g_stop && ticks < seconds * 20; ticks++) {
    peer::Command cmd;
    if (!peer::NextCommand(fd, 50, &cmd)) continue;
    char word[16] = "", peer[80] = "";
    unsigned size = 0, id = 0;
    int rc = -100;
    sscanf(cmd.text, "%15s %79s %u %u", word, peer, &size, &id);
    if (!strcmp(word, "send")) {
      std::vector<uint8_t> body = payload(id, size);
      rc = zeltu_rtc_send_rtm_data(peer, body.data(), body.size(), id);
    } else if (!strcmp(word, "burst")) {
      // size messages back to back (id picks the count): the first refusal and its index.
      std::vector<uint8_t> body = payload(1, size);
      rc = 0;
      unsigned i = 0;
      for (; i < id && rc == 0; i++)
        rc = zeltu_rtc_send_rtm_data(peer, body.data(), size, 1000 + i);
      if (rc != 0) printf("burst refused rc=%d at %u\n", rc, i - 1);
    } else if (!strcmp(word, "logout")) {
      rc = zeltu_rtc_logout_rtm();
    } else if (!strcmp(word, "login")) {
      rc = zeltu_rtc_login_rtm(uid, "tok", &kHandler);
    }
    printf("cmd %s rc=%d\n", word, rc);
    peer::Reply(fd, cmd, rc);
  }
  zeltu_rtc_logout_rtm();
  if (join) zeltu_rtc_leave_channel(conn);
  zeltu_rtc_fini();
  close(fd);
  printf("bye\n");
  return 0;
}
