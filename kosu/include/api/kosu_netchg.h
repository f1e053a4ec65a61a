/* Network changes: interfaces, default routes and the route-change subscription.
 * The subscription on a queue thread, which gets the events; the route calls on any thread. */
#ifndef KOSU_NETCHG_H
#define KOSU_NETCHG_H

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "kosu_socket.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kosu_netif {
  int if_index; /* -1: none */
  int if_type;  /* ARPHRD type, -1 when unknown */
  char if_name[64];
} kosu_netif_t;

/* One default route; valid when if_index >= 0 and gw carries AF_INET or AF_INET6. */
typedef struct kosu_rt {
  kosu_netif_t netif;
  int if_cellnet;
  int if_wireless;
  int def_rt_cnt; /* default routes of this family, counted up to 2 */
  kosu_sk_addr_t gw;
} kosu_rt_t;

typedef struct kosu_def_rt {
  kosu_rt_t IPv4;
  kosu_rt_t IPv6;
} kosu_def_rt_t;

typedef enum kosu_net_ev {
  KOSU_NET_EV_NONE = 0,
  KOSU_NET_EV_NET_DOWN = 1,
  KOSU_NET_EV_NET_UP = 2,
  KOSU_NET_EV_NET_UP_CHANGED = 3,
  KOSU_NET_EV_NET_SWITCH = 4,
  KOSU_NET_EV_RT_CNT_CHANGED = 5,
} kosu_net_ev_t;

/* a and b point to copies that live only during the call. */
typedef void (*kosu_net_ev_func_t)(kosu_net_ev_t ev, void *arg, const kosu_def_rt_t *a,
                                   const kosu_def_rt_t *b);

int kosu_subscribe_net_events(kosu_net_ev_func_t f, void *arg);
void kosu_net_route_changed(int net_type, uintptr_t arg);
int kosu_get_default_rt(kosu_def_rt_t *def_rt);
int kosu_network_is_down(void);
int kosu_is_mobile_net(sa_family_t af);
int kosu_ip_sk_create(kosu_ip_sk_t *sk, int type, int protocol);

void kosu_init_def_rt(kosu_def_rt_t *def_rt);
void kosu_invalidate_rt(kosu_rt_t *rt);
void kosu_invalidate_def_rt(kosu_def_rt_t *def_rt);
int kosu_rt_valid(const kosu_rt_t *rt);
int kosu_def_rt_valid(const kosu_def_rt_t *def_rt);
int kosu_same_rt(const kosu_rt_t *rt1, const kosu_rt_t *rt2);
int kosu_same_def_rt(const kosu_def_rt_t *def_rt1, const kosu_def_rt_t *def_rt2);
const char *kosu_rt_str(const kosu_rt_t *rt, char *buf, size_t buf_size);
const char *kosu_def_rt_str(const kosu_def_rt_t *def_rt, char *buf, size_t buf_size);

#ifdef __cplusplus
}
#endif

#endif
