// The writer factory: the trivial writer with the configured limits; other kinds are refused.
#include "bex_stream_writer_interface.h"

#include "bex_simple_stream_writer.h"
#include "rtc_log.h"

// The caller must check for null, which also covers a missing env, stream or config, and releases
// the writer with stream_writer_destroy.
stream_writer_interface_t *stream_writer_create(const stream_writer_env_t *env,
                                                const writer_config_t *cfg) {
  if (!env || !env->stream || !cfg || cfg->writer_type != kTrivial) return nullptr;
  stream_writer_interface_t *w = simple_stream_writer_create(env, cfg->queueing_type, nullptr);
  if (!w) {
    RTC_LOGE(LM_BEX, "Create simple stream writer failed\n");
    return nullptr;
  }
  // is_set tells an unset limit from a zero one: a set 0 is passed on, while an unset limit leaves
  // the writer as it was created.
  if (cfg->max_retry_times.is_set) {
    RTC_LOGD(LM_BEX, "Set stream writer max retry times[%u]\n", cfg->max_retry_times.value);
    w->set_max_retry_times(w, cfg->max_retry_times.value);
  }
  if (cfg->expiration.is_set) {
    // The cast narrows the logged number only; the setter gets the full 64-bit value.
    RTC_LOGD(LM_BEX, "set stream writer expiration[%u]\n", (unsigned)cfg->expiration.value);
    w->set_expiration(w, cfg->expiration.value);
  }
  if (cfg->max_buffer_size.is_set) {
    RTC_LOGD(LM_BEX, "Set stream writer max buffer size[%u]\n",
             (unsigned)cfg->max_buffer_size.value);
    w->set_max_buffer_size(w, cfg->max_buffer_size.value);
  }
  return w;
}

// Null is accepted, so a failed create needs no check before cleanup.
void stream_writer_destroy(stream_writer_interface_t *writer) {
  if (writer && writer->destroy) writer->destroy(writer);
}
