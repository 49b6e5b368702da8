// Handlers of commands whose modules are not built yet. Each module removes
// its handlers from here when it defines them.
#include "core/conn.h"
#include "core/handlers.h"

#define VELK_PENDING(fn) \
    void fn(session&, arg_record&) { reply("500 Command unimplemented.\r\n"); }

VELK_PENDING(cmd_discid)
VELK_PENDING(cmd_lscat)
VELK_PENDING(cmd_query)
VELK_PENDING(cmd_read)
VELK_PENDING(cmd_write)
VELK_PENDING(cmd_update)
VELK_PENDING(cmd_validate)
VELK_PENDING(cmd_log)
VELK_PENDING(cmd_stat)
VELK_PENDING(cmd_sites)
