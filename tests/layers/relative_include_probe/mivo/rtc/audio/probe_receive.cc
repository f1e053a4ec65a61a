// Reaches a neighbouring folder by a relative path: refused.
#include "../video_stream/probe_frame.h"
