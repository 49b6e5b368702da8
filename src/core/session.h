// The state of the one connection (or request, or run) this process serves:
// protocol level, hello, the current host permission record, the user id.
// Handlers receive it with the argument record.
#pragma once

#include <cstdint>

#include "core/settings.h"

constexpr int PROTO_MAX_LEVEL = 4;
// Level features, cumulative: level n has the features of every lower level.
constexpr unsigned FEAT_QUOTING = 0x01;      // level 2
constexpr unsigned FEAT_LONG_SITES = 0x02;   // level 3
constexpr unsigned FEAT_MULTI_EXACT = 0x04;  // level 4

struct session {
    int level = 1;
    int hello_count = 0;
    int error_count = 0;
    host_perms perms;          // the current host permission record
    std::uint32_t user_id = 0;  // CRC of "user host remotehost", set by hello
    int active_users = 0;       // from the last user_limit_check

    bool has_feature(unsigned f) const;
};

// Feature bits of a level (cumulative).
unsigned level_features(int level);

session& sess();
