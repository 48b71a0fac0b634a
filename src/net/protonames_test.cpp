// Protocol and family names, and the TCP/TPI information in both output
// forms.
#include "net/protonames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/settings.h"
#include "records/records.h"

namespace {

// Points the globals at local buffers and starts from the column form with the state requested but
// tcp_kind at -1, so a test must set tcp_kind to 0 to see a state.
struct ProtoNamesTest : ::testing::Test {
    lfile file{};
    char name_buf[1025];
    void SetUp() override {
        Lf = &file;
        Namech = name_buf;
        Namechl = sizeof(name_buf);
        Ffield = 0;
        Terminator = '\n';
        Ftcptpi = 2;
        file.tcp_kind = -1;
    }
    std::string tcptpi(int line_end) {
        testing::internal::CaptureStdout();
        print_tcptpi(line_end);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(ProtoNamesTest, ProtocolNames) {
    // Covers both ends of the table, numbers in its gaps, and numbers just outside 0 to 255.
    struct Case {
        int number;
        const char* text;
    } cases[] = {
        {0, "HOPOPTS"},        {6, "TCP"},      {17, "UDP"},   {34, "3PC"},
        {58, "ICMPV6"},        {89, "OSPFIGP"}, {100, "GMTP"}, {254, "DIVERT"},
        {255, "RAW"},          {5, "5?"},       {55, "55?"},   {103, "103?"},
        {253, "253?"},         {256, "256?"},   {-1, "-1?"},   {-32768, "-32768?"},
        {-1000000, "-100000"},  // cut to 7 characters
    };
    for (const Case& c : cases) {
        printiproto(c.number);
        EXPECT_STREQ(file.proto, c.text) << c.number;
    }
}

TEST_F(ProtoNamesTest, FamilyTexts) {
    // Families 25 and 26 are gaps inside the table, 30 lies past its end and -1 before its start;
    // these fall back to hexadecimal.
    struct Case {
        int family;
        const char* text;
    } cases[] = {
        {0, "no further information on AF_UNSPEC"},
        {7, "no further information on AF_ISO"},
        {12, "no further information on AF_DECnet"},
        {19, "no further information on pseudo_AF_XTP"},
        {22, "no further information on pseudo_AF_RTIP"},
        {24, "no further information on AF_SIP"},
        {25, "no further information on family 0x19"},
        {26, "no further information on family 0x1a"},
        {28, "no further information on AF_INET6"},
        {30, "no further information on family 0x1e"},
        {-1, "no further information on family 0xffffffff"},
    };
    for (const Case& c : cases) {
        printunkaf(c.family, 1);
        EXPECT_STREQ(Namech, c.text) << c.family;
    }
}

TEST_F(ProtoNamesTest, TcpInformationInTheColumnListing) {
    file.tcp_kind = 0;
    file.tcp_state = 4;
    file.recv_queue = 12;
    file.send_queue = 0;
    file.recv_queue_known = file.send_queue_known = 1;
    // The queue lengths are known, but Ftcptpi is 2 and lacks the 1 that asks for them, so only
    // the state shows.
    EXPECT_EQ(tcptpi(1), "(ESTABLISHED)\n");
    Ftcptpi = 3;
    EXPECT_EQ(tcptpi(1), "(ESTABLISHED QR=12 QS=0)\n");
    Ftcptpi = 1;
    // With no state printed, the first queue opens the parenthesis.
    EXPECT_EQ(tcptpi(0), "(QR=12 QS=0)");
    file.send_queue_known = 0;
    EXPECT_EQ(tcptpi(0), "(QR=12)");
    file.recv_queue_known = 0;
    EXPECT_EQ(tcptpi(1), "\n");  // nothing known: no parentheses
    Ftcptpi = 0;
    EXPECT_EQ(tcptpi(0), "");
    Ftcptpi = 2;
    // 11 is the first number past tcpstates; the others lie before its start and far beyond its
    // end.
    for (int state : {11, -1, 1000}) {
        file.tcp_state = state;
        EXPECT_EQ(tcptpi(0), "(UNKNOWN_TCP_STATE_" + std::to_string(state) + ")");
    }
    file.tcp_state = 0;
    EXPECT_EQ(tcptpi(0), "(CLOSED)");
    file.tcp_state = 10;
    EXPECT_EQ(tcptpi(0), "(TIME_WAIT)");
    // With a kind other than 0 the state is skipped, even though tcp_state still holds a valid
    // number.
    file.tcp_kind = -1;
    EXPECT_EQ(tcptpi(0), "");
}

TEST_F(ProtoNamesTest, TcpInformationInTheFieldOutput) {
    Ffield = 1;
    Terminator = '\0';
    Ftcptpi = 3;
    file.tcp_kind = 0;
    file.tcp_state = 1;
    file.recv_queue = 0;
    file.send_queue = 4096;
    file.recv_queue_known = file.send_queue_known = 1;
    // The length is given because the text holds NULs, at which a plain C string would end: 11 + 6
    // + 9 = 26 bytes.
    EXPECT_EQ(tcptpi(0), std::string("TST=LISTEN\0TQR=0\0TQS=4096\0", 26));
    Terminator = '\n';
    // Only the terminator differs; the field form uses neither parentheses nor spaces.
    EXPECT_EQ(tcptpi(0), "TST=LISTEN\nTQR=0\nTQS=4096\n");
}

}  // namespace
