/* Test hooks of the network-change monitor: failing its subscription socket or its dumps. */
#ifndef KOSU_OS_LINUX_NETCHG_INTERNAL_H
#define KOSU_OS_LINUX_NETCHG_INTERNAL_H

#ifdef __cplusplus
extern "C" {
#endif

/* On the subscriber's queue: fails the subscription socket as a read error
 * -err would (event, then close). For tests of the recovery path. 0; -EPERM off the
 * subscriber's queue, -EBADF without a socket. */
int netchg_fail_socket(int err);

/* The next n route and link dumps fail as a receive timeout would (0 ends it). */
void netchg_fail_dumps(int n);

#ifdef __cplusplus
}
#endif

#endif
