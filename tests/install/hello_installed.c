/* A program built against the installed SDK: joins a channel and says so. */
#define _DEFAULT_SOURCE
#include <stdatomic.h>
#include <stdio.h>
#include <unistd.h>
#include <zeltu_rtc_api.h>

/* Set by the callback and polled in main, hence atomic. */
static atomic_int joined;
static void on_join(connection_id_t conn, uint32_t uid, int ms) {
  (void)conn;
  (void)ms;
  printf("joined as %u\n", uid);
  atomic_store(&joined, 1);
}

int main(void) {
  zeltu_rtc_event_handler_t handler = {0};
  handler.on_join_channel_success = on_join;
  connection_id_t conn;
  if (zeltu_rtc_init("app", &handler, NULL) != 0 || zeltu_rtc_create_connection(&conn) != 0)
    return 1;
  if (zeltu_rtc_join_channel(conn, "room", 1003, NULL, NULL) != 0) return 1;
  /* Polls at most 150 times, 100 ms apart, so a join that is never reported ends the wait after
     about 15 seconds and main returns 1. */
  for (int i = 0; i < 150 && !atomic_load(&joined); i++) usleep(100000);
  zeltu_rtc_leave_channel(conn);
  zeltu_rtc_fini();
  return atomic_load(&joined) ? 0 : 1;
}
