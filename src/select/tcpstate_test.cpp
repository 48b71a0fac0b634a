// The TCP state filter: which states a -s list lets through.
#include "select/tcpstate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/settings.h"

namespace {

TEST(TcpStateListed, FollowsTheListsOfTheOption) {
    static char pn[] = "vrix";
    Pn = pn;
    struct Case {
        std::vector<const char*> values;  // one -s value each
        std::vector<int> listed;          // the states listed of -1 .. 11
    } cases[] = {
        {{}, {-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {{"TCP:LISTEN"}, {1}},
        {{"TCP:LISTEN", "tcp:time_wait"}, {1, 10}},
        // A state not known (unreadable, or beyond the names) is in no list.
        {{"TCP:^LISTEN,ESTABLISHED"}, {-1, 0, 2, 3, 5, 6, 7, 8, 9, 10, 11}},
        {{"TCP:LISTEN,^ESTABLISHED"}, {1}},
        // Left out wins over listed.
        {{"TCP:LISTEN,CLOSED", "TCP:^LISTEN"}, {0}},
    };
    for (const Case& c : cases) {
        TcpStIn = TcpStEx = 0;
        std::string trace;
        for (const char* v : c.values) {
            trace += std::string(v) + " ";
            ASSERT_EQ(enter_tcp_states(v), 0) << v;
        }
        SCOPED_TRACE(trace);
        std::vector<int> listed;
        for (int state = -1; state <= 11; state++)
            if (tcp_state_listed(state)) listed.push_back(state);
        EXPECT_EQ(listed, c.listed);
    }
    TcpStIn = TcpStEx = 0;
}

TEST(TcpStateValue, IsAProtocolNameAndAColon) {
    EXPECT_TRUE(is_tcp_state_value("TCP:LISTEN"));
    EXPECT_TRUE(is_tcp_state_value("udp6:"));
    EXPECT_FALSE(is_tcp_state_value(nullptr));
    EXPECT_FALSE(is_tcp_state_value(""));
    EXPECT_FALSE(is_tcp_state_value(":LISTEN"));
    EXPECT_FALSE(is_tcp_state_value("/tmp/a:b"));
    EXPECT_FALSE(is_tcp_state_value("nPU"));
}

}  // namespace
