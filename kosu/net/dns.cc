// Host-name look-ups on the long-time-wait pool; answers go back to the asking queue.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

#include "kosu_dns.h"
#include "kosu_mm.h"
#include "kosu_mpq_pool.h"
#include "kosu_socket.h"
#include "net/dns_answer.h"

namespace dns {

namespace {

// The answer carries three words of its own ahead of the caller's, and a
// queued call holds at most 64 words.
constexpr uintptr_t kAnswerWords = 3;
constexpr uintptr_t kMaxCallerArgs = KOSU_MPQ_MAX_ARGS - kAnswerWords;

std::atomic<kosu_dns_getaddrinfo_t> g_gai{nullptr};
std::atomic<kosu_dns_freeaddrinfo_t> g_free{nullptr};

// One look-up in flight. resolve_async allocates it and resolve_job frees it, unless queueing
// fails. hostname and addrs are kept as plain pointers, so the caller's memory must stay valid
// until f has run.
struct Job {
  const char *hostname;
  uint16_t port;
  kosu_sk_addrinfo_t *addrs;
  int addr_count;
  kosu_mpq_t q;
  kosu_mpq_func_argv_t f;
  int socktype;
  int protocol;
  uintptr_t argc;
  uintptr_t argv[KOSU_MPQ_MAX_ARGS];  // answer words: name, count, addrs, caller's
};

void resolve_job(const kosu_ts_t *, kosu_refobj_t, uintptr_t, uintptr_t *argv) {
  Job *job = reinterpret_cast<Job *>(argv[0]);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = job->socktype;
  hints.ai_protocol = job->protocol;
  // The longest port, 65535, takes five digits and the terminator.
  char service[8];
  snprintf(service, sizeof(service), "%u", static_cast<unsigned>(job->port));

  kosu_dns_getaddrinfo_t gai = g_gai.load(std::memory_order_acquire);
  kosu_dns_freeaddrinfo_t fai = g_free.load(std::memory_order_acquire);
  // Both are replaced together, so a list from the system's getaddrinfo goes back to freeaddrinfo,
  // whatever g_free held.
  if (!gai) {
    gai = getaddrinfo;
    fai = freeaddrinfo;
  }
  int stored = 0;
  struct addrinfo *res = nullptr;
  // A failed look-up leaves stored at 0 and still sends the reply, so f sees a failure and an
  // empty answer alike, as a count of 0.
  if (gai(job->hostname, service, &hints, &res) == 0) {
    stored = store_answers(res, job->addrs, job->addr_count);
    if (res && fai) fai(res);
  }
  for (int i = 0; i < stored; i++)
    if (job->addrs[i].sk_af == AF_INET6)
      kosu_mpq_set_ipv6_prefix_on_q(job->q, &job->addrs[i].sk_addr.in6.sin6_addr);

  job->argv[0] = reinterpret_cast<uintptr_t>(job->hostname);
  job->argv[1] = static_cast<uintptr_t>(stored);
  job->argv[2] = reinterpret_cast<uintptr_t>(job->addrs);
  // With two caller's words n is 5: argv[0] to argv[2] hold the answer, argv[3] and argv[4] the
  // caller's.
  uintptr_t n = job->argc + kAnswerWords;
  // If the asking queue refuses the reply, f runs right here on the worker thread, so the caller
  // still gets its answer. A callback must therefore not count on running on q.
  if (kosu_mpq_queue_argv(job->q, -1, -1, "queue_resolve_async_reply", job->f, n, job->argv) < 0) {
    kosu_ts_t now = kosu_tick_now();
    job->f(&now, reinterpret_cast<kosu_refobj_t>(1), n, job->argv);
  }
  kosu_free(job);
}

int resolve_async(int socktype, int protocol, const char *hostname, uint16_t port,
                  kosu_sk_addrinfo_t *addrs, int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                  uintptr_t argc, va_list args) {
  // Checked before any word is read, since the copy below would otherwise run past the end of
  // Job::argv.
  if (argc > kMaxCallerArgs) {
    errno = EPERM;
    return -1;
  }
  if (!f) {
    errno = EINVAL;
    return -1;
  }
  Job *job = static_cast<Job *>(kosu_calloc(1, sizeof(Job)));
  job->hostname = hostname;
  job->port = port;
  job->addrs = addrs;
  // A null array or a negative count becomes 0 room for answers; the look-up still runs and f is
  // still called.
  job->addr_count = addrs && addr_count > 0 ? addr_count : 0;
  job->q = q;
  job->f = f;
  job->socktype = socktype;
  job->protocol = protocol;
  job->argc = argc;
  // Each variadic argument is read as a uintptr_t, so callers must pass that width: a bare int
  // constant needs a cast. The first one lands in argv[3], leaving the answer words free.
  for (uintptr_t i = 0; i < argc; i++) job->argv[kAnswerWords + i] = va_arg(args, uintptr_t);
  uintptr_t w = reinterpret_cast<uintptr_t>(job);
  // Only the pointer travels. Once this succeeds the job belongs to resolve_job, which may already
  // have freed it, so it must not be touched here again.
  if (kosu_mpqp_queue_argv(kosu_ltwp, -1, -1, "____dns_resolve_host", resolve_job, 1, &w) < 0) {
    // Freeing may change errno, so the queue's error is kept across it for the caller.
    int err = errno;
    kosu_free(job);
    errno = err;
    return -1;
  }
  // Means queued, not resolved: the outcome reaches the caller through f alone.
  return 0;
}

}  // namespace

}  // namespace dns

extern "C" {

// The stream type and TCP in the hints keep the resolver from listing an address once per socket
// type; the UDP form below does the same for datagrams.
int kosu_tcp_resolve_host_asyncv(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                 int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                 uintptr_t argc, va_list args) {
  return dns::resolve_async(SOCK_STREAM, IPPROTO_TCP, hostname, port, addrs, addr_count, q, f, argc,
                            args);
}

int kosu_udp_resolve_host_asyncv(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                 int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                 uintptr_t argc, va_list args) {
  return dns::resolve_async(SOCK_DGRAM, IPPROTO_UDP, hostname, port, addrs, addr_count, q, f, argc,
                            args);
}

int kosu_tcp_resolve_host_async(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_tcp_resolve_host_asyncv(hostname, port, addrs, addr_count, q, f, argc, ap);
  // ap was consumed by the call, so it may only be ended here, not read again.
  va_end(ap);
  return r;
}

int kosu_udp_resolve_host_async(const char *hostname, uint16_t port, kosu_sk_addrinfo_t *addrs,
                                int addr_count, kosu_mpq_t q, kosu_mpq_func_argv_t f,
                                uintptr_t argc, ...) {
  va_list ap;
  va_start(ap, argc);
  int r = kosu_udp_resolve_host_asyncv(hostname, port, addrs, addr_count, q, f, argc, ap);
  va_end(ap);
  return r;
}

// A null gai_f brings back the system resolver and drops free_f too. A null free_f with a resolver
// means its lists are not freed here. Look-ups that have already loaded the pointers finish with
// the ones they read.
void kosu_dns_set_resolver(kosu_dns_getaddrinfo_t gai_f, kosu_dns_freeaddrinfo_t free_f) {
  // Stored ahead of g_gai, which resolve_job loads first: a job that sees a newly set resolver
  // does not miss the free function set with it.
  dns::g_free.store(gai_f ? free_f : nullptr, std::memory_order_release);
  dns::g_gai.store(gai_f, std::memory_order_release);
}

}  // extern "C"
