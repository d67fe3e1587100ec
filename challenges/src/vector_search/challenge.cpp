// The challenge record has no operations of its own beyond its release,
// which is the release of its two buffers (slice.h). This unit keeps the
// record's layout checks compiled into every plug-in.
#include "challenges/src/vector_search/challenge.h"
