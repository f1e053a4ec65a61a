// testnet: the local test network. Emulates, on loopback only, the servers the
// SDK talks to; stops by itself after its time limit.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include "testnet_server.h"

static testnet_server_t *g_srv;

static void on_signal(int) { testnet_server_stop(g_srv); }

int main(int argc, char **argv) {
  testnet_options_t opt;
  char err[256] = "";
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(testnet_usage(), stdout);
    return 0;
  }
  if (testnet_options_parse(argc, argv, &opt, err, sizeof(err)) != 0) {
    fprintf(stderr, "testnet: %s\n%s", err, testnet_usage());
    return 2;
  }
  g_srv = testnet_server_create(&opt, err, sizeof(err));
  if (!g_srv) {
    fprintf(stderr, "testnet: %s\n", err);
    return 1;
  }
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  // Tests that asked for port 0 read the ports from this line.
  printf("testnet ready bind=%s ap_port=%u report_port=%u", opt.bind,
         testnet_server_port(g_srv, TESTNET_SOCK_AP),
         testnet_server_port(g_srv, TESTNET_SOCK_REPORT));
  if (opt.control) printf(" control_port=%u", testnet_server_port(g_srv, TESTNET_SOCK_CONTROL));
  printf("\n");
  fflush(stdout);
  int rc = testnet_server_run(g_srv);
  testnet_server_destroy(g_srv);
  return rc < 0 ? 1 : 0;
}
