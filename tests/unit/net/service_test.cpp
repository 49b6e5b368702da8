/*
 * Checks how a service name is looked up and how a service number becomes a TCP port, compared in
 * network byte order.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include "net/listener.h"

namespace {

TEST(ServiceTable, LookupByNameIgnoresCase) {
    const std::pair<const char*, int> cases[] = {
        {"velkp", SERVICE_VELKP}, {"VELKP", SERVICE_VELKP}, {"smtp", SERVICE_SMTP},
        {"Http", SERVICE_HTTP},   {"ftp", -1},              {"", -1},
        {"velk", -1},             {nullptr, -1},
    };
    for (const auto& [name, want] : cases)
        EXPECT_EQ(service_lookup(name), want) << (name != nullptr ? name : "(null)");
}

TEST(ServiceTable, ConfiguredPortIsUsedAsGiven) {
    EXPECT_EQ(service_port(8888, SERVICE_VELKP), htons(8888));
    EXPECT_EQ(service_port(25, SERVICE_HTTP), htons(25));
    // 0x10000 + 21 is 65557; cut to 16 bits it leaves 21.
    EXPECT_EQ(service_port(0x10000 + 21, SERVICE_SMTP), htons(21));  // low 16 bits
}

TEST(ServiceTable, DefaultPortComesFromServicesOrTable) {
    const int defaults[] = {888, 25, 80};
    const char* names[] = {"velkp", "smtp", "http"};
    // s is both array index and service number, so both arrays must keep the order of the SERVICE_
    // constants.
    for (int s = 0; s < 3; s++) {
        const servent* se = getservbyname(names[s], "tcp");
        // s_port is already in network byte order; only the fallback needs htons.
        uint16_t want = se != nullptr ? static_cast<uint16_t>(se->s_port)
                                      : htons(static_cast<uint16_t>(defaults[s]));
        EXPECT_EQ(service_port(0, s), want) << names[s];
    }
    if (getservbyname("velkp", "tcp") == nullptr) {
        EXPECT_EQ(ntohs(service_port(0, SERVICE_VELKP)), 888);
    }
}

}  // namespace
