// Signal start-up: SIGPIPE ignored.
#include <signal.h>
#include <string.h>

#include "kosu_os.h"
#include "kernel/kosu_init_internal.h"

extern "C" {

// Writes to a closed socket or pipe then fail with EPIPE instead of ending the process.
void k_signal_init(void) {
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_handler = SIG_IGN;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, NULL);
}

}  // extern "C"
