// Crypt managers: crypto option checks, configuration, creation and destruction.
#include "crypt_mgr.h"

#include <stdio.h>
#include <string.h>

#include "kosu_mm.h"
#include "rtc_log.h"
#include "rtc_priv_cfg.h"

namespace {

// Wipes a heap string before releasing it. The volatile pointer keeps the compiler from dropping
// writes to memory that is about to be freed. The wipe ends at the first NUL, so it fits only
// terminated strings from the kosu allocator; null is accepted.
void free_secret(char *s) {
  if (!s) return;
  volatile char *v = s;
  while (*v) *v++ = 0;
  kosu_free(s);
}

bool is_gcm2(crypto_mode_e m) { return m == AES_128_GCM2 || m == AES_256_GCM2; }

}  // namespace

bool crypt_mgr_check_crypto_option(const crypto_option_t *option) {
  if (!option) return false;
  // A disabled option passes without its mode, key or salt being looked at.
  if (!option->enable) return true;
  if (option->mode < AES_128_XTS || option->mode >= CRYPTO_MODE_END) {
    RTC_LOGE(LM_CRYPT, "invalid crypto mode %d\n", (int)option->mode);
    return false;
  }
  // Testing the last byte alone bounds the string: with index 128 zero, strlen(key) is at most
  // 128, the longest key crypt_mgr_set_config accepts. A shorter key must still leave that byte
  // zero.
  if (option->key[CRYPT_MGR_KEY_MAX] != '\0') {
    RTC_LOGE(LM_CRYPT, "Invalid key string terminal\n");
    return false;
  }
  if (option->key[0] == '\0') {
    RTC_LOGE(LM_CRYPT, "Null key string\n");
    return false;
  }
  if (is_gcm2(option->mode)) {
    bool any = false;
    for (uint8_t b : option->salt) any |= b != 0;
    if (!any) {
      RTC_LOGE(LM_CRYPT, "must set salt in aes gcm2 mode\n");
      return false;
    }
  }
  return true;
}

// Both copies are made before anything in the manager changes, so a failed call leaves the
// previous configuration intact.
int crypt_mgr_set_config(rtc_crypt_mgr_t *mgr, const crypt_mgr_config_t *config) {
  if (!mgr || !config) return -1;
  // With enable 0 the key may be null, and copies already held stay until the next enabled
  // configuration or the destroy.
  if (config->enable) {
    if (!config->master_key) {
      RTC_LOGE(LM_CRYPT, "[crypt_mgr] master_key is null\n");
      RTC_LOGE(LM_CRYPT, "[crypt_mgr] set config failed\n");
      return -1;
    }
    size_t n = strlen(config->master_key);
    if (n > CRYPT_MGR_KEY_MAX) {
      RTC_LOGE(LM_CRYPT, "[crypt_mgr] master_key is too long %d\n", (int)n);
      RTC_LOGE(LM_CRYPT, "[crypt_mgr] set config failed\n");
      return -1;
    }
    char *keys = kosu_strdup(config->master_key);
    if (!keys) {
      RTC_LOGE(LM_CRYPT, "[crypt_mgr] set crypt keys failed\n");
      return -1;
    }
    char *salt = nullptr;
    if (config->salt) {
      salt = kosu_strdup(config->salt);
      if (!salt) {
        // The manager does not own this copy yet, so it has to be released here.
        free_secret(keys);
        RTC_LOGE(LM_CRYPT, "[crypt_mgr] set crypt salt failed\n");
        return -1;
      }
    }
    free_secret(mgr->m_keys);
    free_secret(mgr->m_salt);
    mgr->m_keys = keys;
    mgr->m_salt = salt;
  }
  // Mode and salt type are stored as bare pointers, so the caller's strings must outlive the
  // manager.
  mgr->m_enable = config->enable;
  mgr->m_mode = config->mode;
  mgr->m_salt_type = config->salt_type;
  RTC_LOGN(LM_CRYPT, "[crypt_mgr] set config success\n");
  return 0;
}

rtc_crypt_mgr_t *crypt_mgr_create(const crypt_mgr_config_t *config) {
  if (!config) {
    RTC_LOGE(LM_CRYPT, "[crypt_mgr] config is null\n");
    return nullptr;
  }
  // Zeroed memory matters: set_config and destroy both pass m_keys and m_salt to free_secret,
  // which skips null.
  auto *mgr = (rtc_crypt_mgr_t *)kosu_calloc(1, sizeof(rtc_crypt_mgr_t));
  if (!mgr) {
    RTC_LOGE(LM_CRYPT, "[crypt_mgr] malloc faile, %d\n", (int)sizeof(rtc_crypt_mgr_t));
    return nullptr;
  }
  if (crypt_mgr_set_config(mgr, config) != 0) {
    RTC_LOGE(LM_CRYPT, "[crypt_mgr] set config failed\n");
    RTC_LOGE(LM_CRYPT, "[crypt_mgr] create ex failed\n");
    crypt_mgr_destroy(mgr);
    return nullptr;
  }
  return mgr;
}

// Frees only the two owned copies; m_mode and m_salt_type are borrowed.
void crypt_mgr_destroy(rtc_crypt_mgr_t *mgr) {
  if (!mgr) return;
  free_secret(mgr->m_keys);
  free_secret(mgr->m_salt);
  kosu_free(mgr);
}

rtc_crypt_mgr_t *crypt_mgr_create_with_option(const crypto_option_t *option, const char *name_id,
                                              int *out_failed) {
  int failed_dummy;
  int *failed = out_failed ? out_failed : &failed_dummy;
  *failed = 1;
  if (!option) return nullptr;
  if (!name_id) name_id = "";
  if (!option->enable) {
    *failed = 0;
    return nullptr;
  }
  // The join checked the option on the application's thread; a copy that no longer
  // passes is refused here too rather than trusted.
  if (!crypt_mgr_check_crypto_option(option)) {
    RTC_LOGE(LM_CRYPT, "[%s] [crypt_mgr] Create crypt manager failed\n", name_id);
    return nullptr;
  }
  // Two digits per byte plus a terminator. Each snprintf writes three bytes, and the next one
  // overwrites its NUL: 0x0a then 0xff gives "0aff". Other modes keep the empty string.
  char salt_hex[2 * sizeof(option->salt) + 1] = "";
  if (is_gcm2(option->mode))
    for (size_t i = 0; i < sizeof(option->salt); i++)
      snprintf(salt_hex + 2 * i, 3, "%02x", option->salt[i]);
  crypt_mgr_config_t cfg;
  cfg.enable = 1;
  cfg.mode = crypto_mode_enum_to_string(option->mode);
  // Borrowed for this call only; crypt_mgr_set_config duplicates key and salt, so the stack buffer
  // can be cleared afterwards.
  cfg.master_key = option->key;
  cfg.salt = salt_hex;
  cfg.salt_type = "HEX";
  RTC_LOGN(LM_CRYPT, "[%s] [crypt_mgr] enable=%d mode=%s\n", name_id, (int)cfg.enable,
           cfg.mode ? cfg.mode : "");
  // A mode without a name yields no manager and takes the failure path below.
  rtc_crypt_mgr_t *mgr = cfg.mode ? crypt_mgr_create(&cfg) : nullptr;
  memset(salt_hex, 0, sizeof(salt_hex));
  if (!mgr) {
    RTC_LOGE(LM_CRYPT, "[%s] [crypt_mgr] Create crypt manager failed\n", name_id);
    return nullptr;
  }
  // The packetisers leave room for the encryption overhead from now on.
  __atomic_store_n(&rtc_global_priv_cfg_get()->data_crypto, true, __ATOMIC_RELAXED);
  *failed = 0;
  return mgr;
}
