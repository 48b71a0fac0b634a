// -i values: parse errors, the entries made, the entry limit and matching.
#include "select/netaddr.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "app/settings.h"
#include "net/fake_resolver.h"
#include "records/records.h"

namespace {

// Feeds -i values to the parser and compares the status, the exact stderr text and the resulting
// Nwad list with what is expected, then checks the matcher on a list built the same way. Host and
// service lookups are set up in a FakeResolver, so the expected addresses and ports are fixed
// here. The parser leaves its results in globals, so SetUp resets the version settings and the
// list before a test starts. Tests call enter for the status and message, then entries to read the
// list back as text.
struct NetAddrTest : ::testing::Test {
    FakeResolver resolver;
    lfile file{};
    char pn[8] = "vrix";

    void SetUp() override {
        Pn = pn;
        // A version-only value such as "4" changes these, and a nonzero FnetTy changes the family
        // that later values get, so both must start at 0.
        Fnet = FnetTy = 0;
        clear_network_addresses();
        // The matcher is not passed a protocol; the matching test sets it through Lf->proto, so Lf
        // must point at a real record.
        Lf = &file;
        // "both" has one port for both protocols and so needs no protocol in the value, "conflict"
        // has two different ports, and "dnsish" is missing for tcp.
        resolver.services = {{"smtp", "tcp", 25},      {"both", "tcp", 7},
                             {"both", "udp", 7},       {"conflict", "tcp", 100},
                             {"conflict", "udp", 200}, {"dnsish", "udp", 53}};
        // One IPv6 and two IPv4 addresses under one name show the order of families and that
        // further addresses are entered too.
        resolver.hosts6["dual"] = {"2001:db8::1"};
        resolver.hosts4["dual"] = {"192.0.2.1", "192.0.2.2"};
        resolver.hosts4["v4only"] = {"192.0.2.9"};
    }
    void TearDown() override { clear_network_addresses(); }

    // Parses `arg`, returning the status; `err` gets what went to stderr.
    int enter(const char* arg, std::string* err = nullptr) {
        testing::internal::CaptureStderr();
        int rc = enter_network_address(arg);
        // Reading the text also ends the capture, so it is done even when the caller passes no
        // `err`; the next call can then start a new capture.
        std::string e = testing::internal::GetCapturedStderr();
        if (err) *err = e;
        return rc;
    }
    // The entries, oldest first, as "proto family addr low-high".
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (nwad* n = Nwad; n; n = n->next) {
            char addr[64] = "";
            // Family 28 is the entry's own code for IPv6, while inet_ntop needs the platform's
            // AF_INET6. An entry of family 0 takes the other branch and shows as 0.0.0.0.
            if (n->family == 28)
                inet_ntop(AF_INET6, n->addr, addr, sizeof(addr));
            else
                inet_ntop(AF_INET, n->addr, addr, sizeof(addr));
            // Nwad runs newest first, so inserting at the front gives oldest first. An entry for
            // any port has -1 at both ends and reads "-1--1".
            out.insert(out.begin(), std::string(n->proto ? n->proto : "-") + " " +
                                        std::to_string(n->family) + " " + addr + " " +
                                        std::to_string(n->low_port) + "-" +
                                        std::to_string(n->high_port));
        }
        return out;
    }
};

// The list is not cleared between these cases, so the check after the loop covers whatever all of
// them together left behind.
TEST_F(NetAddrTest, ParseErrorsAreReportedByteForByte) {
    struct Case {
        const char* arg;
        const char* message;
    } cases[] = {
        {nullptr, "vrix: no network address specified\n"},
        {"ftp", "vrix: unknown protocol name (ftp) in: -i ftp\n"},
        {"@", "vrix: unacceptable Internet address in: -i @\n"},
        {"tcp@:80", "vrix: unacceptable Internet address in: -i tcp@:80\n"},
        {"6@127.0.0.1", "vrix: IPv4 addresses are prohibited: -i 6@127.0.0.1\n"},
        {"4@[::1]", "vrix: IPv6 addresses are prohibited: -i 4@[::1]\n"},
        {"6@[::ffff:10.1.2.3]", "vrix: IPv4 addresses are prohibited: -i 6@[::ffff:10.1.2.3]\n"},
        {"@[::]", "vrix: unacceptable Internet address in: -i @[::]\n"},
        {"@[::1", "vrix: unacceptable Internet address in: -i @[::1\n"},
        {"@[zz::q]", "vrix: unacceptable Internet address in: -i @[zz::q]\n"},
        {"@nowhere", "vrix: unknown host name (nowhere) in: -i @nowhere\n"},
        {"6@v4only", "vrix: unknown host name (v4only) in: -i 6@v4only\n"},
        {"tcp:", "vrix: unacceptable port specification in: -i tcp:\n"},
        {"@127.0.0.1x", "vrix: unknown host name (127.0.0.1x) in: -i @127.0.0.1x\n"},
        {"@[::1]x", "vrix: unacceptable port specification in: -i @[::1]x\n"},
        {":90-80", "vrix: unacceptable port specification in: -i :90-80\n"},
        {":80-", "vrix: unacceptable port specification in: -i :80-\n"},
        {":80-90-100", "vrix: unacceptable port specification in: -i :80-90-100\n"},
        {":8x", "vrix: unacceptable port specification in: -i :8x\n"},
        {":99999999999", "vrix: unacceptable port specification in: -i :99999999999\n"},
        {":,80", "vrix: invalid service name: -i :,80\n"},
        {":80,,90", "vrix: invalid service name: -i :80,,90\n"},
        {"tcp:dnsish", "vrix: unknown service dnsish for tcp in: -i tcp:dnsish\n"},
        {":nosuch", "vrix: unknown service nosuch in: -i :nosuch\n"},
        {":conflict",
         "vrix: TCP=100 and UDP=200 conflict ports conflict;\n"
         "      specify \"tcp:conflict\" or \"udp:conflict\": -i :conflict\n"},
        {"@0.0.0.0", "vrix: incomplete Internet address specification: -i @0.0.0.0\n"},
        {"", "vrix: incomplete Internet address specification: -i \n"},
        {"@bad\x01name", "vrix: unknown host name (bad^Aname) in: -i @bad^Aname\n"},
    };
    // Names as long as the argument itself are shown whole in the message.
    const std::string long_name(1500, 'x');
    const std::string long_proto = long_name, long_host = "@" + long_name,
                      long_service = "tcp:" + long_name;
    const std::string long_messages[] = {
        "vrix: unknown protocol name (" + long_name + ") in: -i " + long_proto + "\n",
        "vrix: unknown host name (" + long_name + ") in: -i " + long_host + "\n",
        "vrix: unknown service " + long_name + " for tcp in: -i " + long_service + "\n",
    };
    const std::string* long_args[] = {&long_proto, &long_host, &long_service};
    std::vector<Case> all(std::begin(cases), std::end(cases));
    // Case holds bare pointers, so the long strings are named locals that outlive the loop over
    // `all`.
    for (int i = 0; i < 3; i++) all.push_back({long_args[i]->c_str(), long_messages[i].c_str()});
    for (const Case& c : all) {
        std::string err;
        EXPECT_EQ(enter(c.arg, &err), 1) << (c.arg ? c.arg : "(null)");
        EXPECT_EQ(err, c.message);
    }
    // Only ":80,,90" entered something: its first element, before the error.
    EXPECT_EQ(entries(), std::vector<std::string>{"- 0 0.0.0.0 80-80"});
}

// For "@dual:80,443" the ports are the outer loop and the addresses the inner one, IPv6 first: 2
// ports times 3 addresses make 6 entries. A single trailing comma, as in ":80,443,", is accepted
// and adds nothing.
TEST_F(NetAddrTest, EntriesMade) {
    struct Case {
        const char* arg;
        std::vector<std::string> entries;
    } cases[] = {
        {"TCP:80", {"tcp 0 0.0.0.0 80-80"}},
        {"udp", {"udp 0 0.0.0.0 -1--1"}},
        {":80-90", {"- 0 0.0.0.0 80-90"}},
        {":80,443,", {"- 0 0.0.0.0 80-80", "- 0 0.0.0.0 443-443"}},
        {":smtp", {"- 0 0.0.0.0 25-25"}},
        {":both", {"- 0 0.0.0.0 7-7"}},
        {"udp:conflict", {"udp 0 0.0.0.0 200-200"}},
        {":20-smtp", {"- 0 0.0.0.0 20-25"}},
        {":70000", {"- 0 0.0.0.0 70000-70000"}},
        {"@127.0.0.1", {"- 2 127.0.0.1 -1--1"}},
        {"4@127.0.0.1", {"- 2 127.0.0.1 -1--1"}},
        {"@[::ffff:10.1.2.3]", {"- 2 10.1.2.3 -1--1"}},
        {"6tcp@[::1]:22", {"tcp 28 ::1 22-22"}},
        {"@0.0.0.0:25", {"- 2 0.0.0.0 25-25"}},
        {"@v4only", {"- 2 192.0.2.9 -1--1"}},
        // A host name with both kinds of address: each port for each address.
        {"@dual:80,443",
         {"- 28 2001:db8::1 80-80", "- 2 192.0.2.1 80-80", "- 2 192.0.2.2 80-80",
          "- 28 2001:db8::1 443-443", "- 2 192.0.2.1 443-443", "- 2 192.0.2.2 443-443"}},
        {"4@dual", {"- 2 192.0.2.1 -1--1", "- 2 192.0.2.2 -1--1"}},
        {"6@dual", {"- 28 2001:db8::1 -1--1"}},
    };
    for (const Case& c : cases) {
        // entries returns the whole list, so leftovers from the previous case would break the
        // comparison.
        clear_network_addresses();
        std::string err;
        EXPECT_EQ(enter(c.arg, &err), 0) << c.arg << ": " << err;
        EXPECT_EQ(entries(), c.entries) << c.arg;
        // Each entry made from one value carries the full text as typed: "TCP:80" keeps its
        // capitals here although proto becomes "tcp".
        for (nwad* n = Nwad; n; n = n->next) EXPECT_STREQ(n->arg_text, c.arg);
    }
}

TEST_F(NetAddrTest, EarlierElementsStayWhenALaterOneFails) {
    // Elements are entered as they are parsed and a failure does not roll them back: 80 is already
    // in the list when "nosuch" makes the call return 1.
    EXPECT_EQ(enter(":80,nosuch"), 1);
    EXPECT_EQ(entries(), std::vector<std::string>{"- 0 0.0.0.0 80-80"});
}

TEST_F(NetAddrTest, VersionAloneSelectsTheKind) {
    EXPECT_EQ(enter("4"), 0);
    EXPECT_EQ(Fnet, 1);
    EXPECT_EQ(FnetTy, 4);
    // Repeating the same version keeps the restriction; only the other version lifts it.
    EXPECT_EQ(enter("4"), 0);
    EXPECT_EQ(FnetTy, 4);
    // Asking for 6 after 4 means both kinds are wanted, so FnetTy goes back to 0, no restriction.
    EXPECT_EQ(enter("6"), 0);
    EXPECT_EQ(FnetTy, 0);
    EXPECT_TRUE(entries().empty());
    // With the kind restricted, a value without a version takes that family.
    FnetTy = 6;
    // There is no address here, yet the entry gets family 28 instead of 0, with an all-zero
    // address that prints as "::".
    EXPECT_EQ(enter("tcp"), 0);
    EXPECT_EQ(entries(), std::vector<std::string>{"tcp 28 :: -1--1"});
    std::string err;
    EXPECT_EQ(enter("@127.0.0.1", &err), 1);
    EXPECT_EQ(err, "vrix: IPv4 addresses are prohibited: -i @127.0.0.1\n");
}

TEST_F(NetAddrTest, HundredEntriesAtMost) {
    // ASSERT stops at the first failure, since the limit check below needs exactly 99 entries in
    // place.
    for (int i = 1; i <= 99; i++) ASSERT_EQ(enter((":" + std::to_string(i)).c_str()), 0);
    std::string err;
    // Port 100 becomes the hundredth entry and is kept; 101 would be the next one, so the call
    // fails and the list stays at 100.
    EXPECT_EQ(enter(":100,101", &err), 1);
    EXPECT_EQ(err, "vrix: network address limit (100) exceeded: -i :100,101\n");
    EXPECT_EQ(entries().size(), 100u);
}

TEST_F(NetAddrTest, IsIPv4Addr) {
    struct Case {
        const char* text;
        const char* rest;  // null: not an address
        uint8_t bytes[4];
    } cases[] = {
        {"1.2.3.4", "", {1, 2, 3, 4}}, {"255.0.10.200:80", ":80", {255, 0, 10, 200}},
        {"256.1.1.1", nullptr, {}},    {"1.2.3", nullptr, {}},
        {"1.2.3.4.5", nullptr, {}},    {"1..3.4", nullptr, {}},
        {"1.2.3.", nullptr, {}},       {"a.2.3.4", nullptr, {}},
        {"1.2.3.4x", nullptr, {}},
    };
    for (const Case& c : cases) {
        unsigned char a[16] = {};
        const char* r = isIPv4addr(c.text, a, sizeof(a));
        if (!c.rest) {
            EXPECT_EQ(r, nullptr) << c.text;
            // A rejected text has no end position to compare, and the bytes left in `a` are not
            // checked.
            continue;
        }
        ASSERT_NE(r, nullptr) << c.text;
        EXPECT_STREQ(r, c.rest);
        EXPECT_EQ(memcmp(a, c.bytes, 4), 0) << c.text;
    }
    // Four bytes are needed, so a size of 3 must be refused even though the text is a good
    // address.
    unsigned char small[3];
    EXPECT_EQ(isIPv4addr("1.2.3.4", small, 3), nullptr);
}

TEST_F(NetAddrTest, MatchingTakesTheNewestEntryFirst) {
    ASSERT_EQ(enter("tcp:80"), 0);
    ASSERT_EQ(enter(":70-90"), 0);
    ASSERT_EQ(enter("@[::1]"), 0);
    ASSERT_EQ(enter("udp@10.0.0.1"), 0);
    // The list is newest first, so following next from the head gives the entries in the reverse
    // of the order entered above.
    nwad* udp_host = Nwad;
    nwad* v6 = udp_host->next;
    nwad* range = v6->next;
    nwad* tcp80 = range->next;
    // The buffers are 16 bytes, as in an entry's addr; an IPv4 address uses just the first four.
    const uint8_t ten[16] = {10, 0, 0, 1};
    const uint8_t other[16] = {10, 0, 0, 2};
    uint8_t loop6[16] = {};
    loop6[15] = 1;

    strcpy(Lf->proto, "TCP");
    // The udp entry fails on protocol and the ::1 entry on family, so 70-90 is the first to match;
    // the search ends before tcp:80, which would match too.
    EXPECT_EQ(is_nw_addr(ten, 80, 2), 1);
    EXPECT_EQ(range->found, 1);  // the newer entry wins...
    EXPECT_EQ(tcp80->found, 0);  // ...and the older one is not marked
    EXPECT_EQ(is_nw_addr(other, 91, 2), 0);
    EXPECT_EQ(is_nw_addr(loop6, 5, 28), 1);
    EXPECT_EQ(v6->found, 1);
    // The address fits the udp entry but the protocol is TCP, and port 5 is outside both 70-90 and
    // 80.
    EXPECT_EQ(is_nw_addr(ten, 5, 2), 0);  // the host entry is UDP only
    EXPECT_EQ(udp_host->found, 0);
    strcpy(Lf->proto, "udp");
    EXPECT_EQ(is_nw_addr(ten, 5, 2), 1);
    EXPECT_EQ(udp_host->found, 1);
    // The 70-90 entry has family 0 and contains port 80, but "any" family still does not cover an
    // end point of family 1.
    EXPECT_EQ(is_nw_addr(ten, 80, 1), 0);  // another family never matches
}

}  // namespace
