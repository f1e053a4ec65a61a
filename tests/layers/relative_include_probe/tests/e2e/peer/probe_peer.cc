// Climbs two folders by a relative path: refused.
#include "../../common/probe_util.h"
