// The sites command: the site file's entries for the velkp service (all
// services at protocol levels with long site lines).
#include <string>

#include "core/conn.h"
#include "log/log.h"
#include "net/listener.h"
#include "protocol/handlers.h"
#include "replication/sites.h"

void cmd_sites(session& s, arg_record& a) {
    if (a.nwords > 1) {
        reply(s.io, "500 Command syntax error.\r\n");
        return;
    }
    s.sites_log_used = 1;  // the connection was of use: no "no handshake" note
    bool long_form = s.has_feature(FEAT_LONG_SITES);
    int listed = 0;
    site_rewind();
    while (const site_record* r = site_next(site_scan::info)) {
        if (!long_form && r->service != SERVICE_VELKP) continue;
        if (listed++ == 0)
            reply(s.io, "%s%s", "210 OK, site information follows ", "(until terminating `.')\r\n");
        std::string lat = format_coordinate(r->latitude);
        std::string lon = format_coordinate(r->longitude);
        if (long_form)
            reply(s.io, "%s %s %d %s %s %s %s\r\n", r->name, r->service_name, r->port, r->address,
                  lat.c_str(), lon.c_str(), r->description);
        else
            reply(s.io, "%s %d %s %s %s\r\n", r->name, r->port, lat.c_str(), lon.c_str(),
                  r->description);
    }
    site_close();
    if (listed == 0) {
        reply(s.io, "401 No site information available.\r\n");
        return;
    }
    reply(s.io, ".\r\n");
    log_msg(LOG_INFO | LOG_SITES, "Site list downloaded from %s.", s.remote.name.c_str());
}
