// The built-in client capability set and its wire text.
#include "capability_set.h"

#include "kosu_mm.h"

// Turns a table of category and value pairs into the bytes a login carries. capabilitySetGet hands
// the process-wide g_set to capabilitySetToStr, which builds a temporary PCapabilities, marshals
// it into the caller's string and frees the temporary. capabilitySetAiqos edits the same table in
// place, so it affects only encodings made after it.
static constexpr kosu_type_info_t PCapability_fields[] = {
    KOSU_FIELD_INT8(PCapability, category), KOSU_FIELD_BYTES(PCapability, value), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PCapability_struct_type, PCapability, PCapability_fields);

static constexpr kosu_type_info_t PCapabilities_fields[] = {
    KOSU_FIELD_VECTOR(PCapabilities, capability_set, PCapability_struct_type), KOSU_FIELDS_END};
KOSU_DEFINE_STRUCT_TYPE(PCapabilities_struct_type, PCapabilities, PCapabilities_fields);

namespace {

// Changed only by capabilitySetAiqos on the service thread, at each login.
CapabilitySetItem g_caps[] = {
    {kChannelProfile, 2}, {kAudioCodec, 17358}, {kVideoCodec, 24},
    {kH264Feature, 1},    {kVideoFec, 4},       {kWebrtc, 1},
    {kBframe, 3},         {kMinorStream, 1},    {kAudioNonClockedStreaming, 1},
};
// The count comes from the array itself, so a new row in g_caps needs no second edit.
CapabilitySet g_set = {(int)(sizeof(g_caps) / sizeof(g_caps[0])), g_caps};

// Frees the buffer only when allocated is non-zero, then resets to empty; the string must
// therefore be initialised before it gets here.
void release(wev_string_t *s) {
  if (s->allocated) kosu_free(s->values);
  kosu_dynamic_array_init(s);
}

}  // namespace

extern "C" {

int capabilitySetToStr(const CapabilitySet *set, wev_string_t *capstr) {
  if (!set || !capstr) return -1;
  release(capstr);
  PCapabilities msg;
  kosu_init_typed_obj(&PCapabilities_struct_type, &msg);
  int rc = 0;
  for (int i = 0; i < set->cnt && set->caps && rc == 0; i++) {
    uint32_t v = set->caps[i].capability;
    // Low byte first: 17358 is 0x43CE, giving CE 43 00 00, and the trim below leaves n = 2.
    uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
    size_t n = 4;
    while (n > 0 && b[n - 1] == 0) n--;
    if (n == 0) continue;
    PCapability c;
    kosu_init_typed_obj(&PCapability_struct_type, &c);
    c.category = (uint8_t)set->caps[i].category;
    rc = kosu_dynamic_bytes_copy_data(&c.value, b, n);
    if (rc == 0) rc = kosu_dynamic_array_add_elems(&msg.capability_set, &c, sizeof(c), 1);
    // After a successful append the vector owns c.value, so c is finalised only on failure; doing
    // it always would free the bytes twice.
    if (rc != 0) kosu_fini_typed_obj(&PCapability_struct_type, &c);
  }
  if (rc == 0 && msg.capability_set.count > 0 &&
      netc_marshal(&PCapabilities_struct_type, &msg, capstr) != 0)
    rc = -1;
  kosu_fini_typed_obj(&PCapabilities_struct_type, &msg);
  // A partial text would mislead the server more than none.
  if (rc != 0) release(capstr);
  // A failed encoding also returns 0 and shows only as an empty capstr.
  return 0;
}

int capabilitySetGet(wev_string_t *capstr) {
  if (!capstr) return 0;
  return capabilitySetToStr(&g_set, capstr);
}

// Clears bit 0 before setting it, so the other bits survive. An item of value 1 drops to 0 when
// disabled, and the encoder then omits it.
void capabilitySetAiqos(bool enable) {
  for (int i = 0; i < g_set.cnt; i++)
    if (g_caps[i].category == kAudioNonClockedStreaming)
      g_caps[i].capability = (g_caps[i].capability & ~1u) | (enable ? 1u : 0u);
}

}  // extern "C"
