// The log command's summary, made from the figures of one log pass.
#pragma once

#include <string>

#include "log/stats.h"

// The summary body after the "210" line, up to and including ".\r\n": at
// most list_len items per list, then "Other".
std::string log_summary(const log_pass& pass, int list_len, long log_size);
