// A media-layer object that reaches the core by a declaration of its own: it compiles and
// links, and only the archives' symbols show it. Never linked into anything.
extern "C" const char *zeltu_rtc_get_version(void);
extern "C" const char *layer_symbol_probe_version(void);

extern "C" const char *layer_symbol_probe_version(void) { return zeltu_rtc_get_version(); }
