/*
 * Derives feature bits from the protocol level at each query.
 */
#include "core/session.h"

unsigned level_features(int level) {
    static const unsigned added[PROTO_MAX_LEVEL + 1] = {0, 0, FEAT_QUOTING, FEAT_LONG_SITES,
                                                        FEAT_MULTI_EXACT};
    unsigned f = 0;
    // Level 3 gives 0x01 | 0x02 = 0x03; the second bound keeps higher levels inside the table.
    for (int l = 1; l <= level && l <= PROTO_MAX_LEVEL; l++) f |= added[l];
    return f;
}

// With several bits in f, any one suffices.
bool session::has_feature(unsigned f) const { return (level_features(level) & f) != 0; }
