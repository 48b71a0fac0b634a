// End-point texts, and the rule that every host and port is looked up at
// most once per run (shown with a counting resolver double).
#include "net/hostport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "app/settings.h"
#include "net/fake_resolver.h"
#include "records/records.h"

namespace {

// Runs each test against a fake resolver and a single file record, with the program's globals
// pointed at the fixture's own buffers.
struct HostPortTest : ::testing::Test {
    FakeResolver resolver;
    lfile file{};
    char name_buf[1025];
    char pn[8] = "vrix";

    void SetUp() override {
        Pn = pn;
        Fhost = Fport = 1;
        // Portmapper naming stays off, so lkup_port makes no RPC call.
        FportMap = 0;
        // The caches are process-wide, so entries left by an earlier test would otherwise answer
        // in place of this fixture's resolver.
        clear_host_cache();
        clear_port_tables();
        Lf = &file;
        Namech = name_buf;
        Namechl = sizeof(name_buf);
        strcpy(file.proto, "TCP");
        resolver.reverse["10.0.0.1"] = "alpha";
        resolver.reverse["2001:db8::1"] = "beta6";
        // ssh exists for TCP only and domain for both protocols, so a test can tell whether the
        // protocol took part in the lookup.
        resolver.services = {{"ssh", "tcp", 22}, {"domain", "udp", 53}, {"domain", "tcp", 53}};
    }
    void TearDown() override {
        clear_host_cache();
        clear_port_tables();
    }

    // Without `text` the address bytes stay zero. A family other than 28 is parsed as IPv4, which
    // lets a family 5 case carry address bytes that must not appear in the text.
    static inaddr end(int family, const char* text, int port) {
        inaddr a{};
        a.family = family;
        a.port = port;
        if (text) inet_pton(family == 28 ? AF_INET6 : AF_INET, text, a.addr);
        return a;
    }
    // What printinaddr writes for the current file, or "<0>" when it
    // returns 0 (which must come with no output).
    std::string print() {
        testing::internal::CaptureStdout();
        int rc = printinaddr();
        std::string out = testing::internal::GetCapturedStdout();
        if (!rc) return out.empty() ? "<0>" : "<0 with output: " + out + ">";
        return out;
    }
};

TEST_F(HostPortTest, EndPointTexts) {
    // A value-initialised end has family 0 and stands for no end at all. Port 0 shows as "*", port
    // -1 drops the port part, and the host and port switches act independently. IPv6 numbers take
    // brackets, names do not; for ICMP the port stays a number even with Fport set.
    struct Case {
        inaddr local, foreign;
        const char* proto;
        int fhost, fport;
        const char* text;
    } cases[] = {
        {{}, {}, "TCP", 1, 1, "<0>"},
        {{}, end(2, "10.0.0.2", 80), "TCP", 1, 1, "->10.0.0.2:80"},
        {end(2, "0.0.0.0", 0), {}, "TCP", 1, 1, "*:*"},
        {end(2, "0.0.0.0", 22), {}, "TCP", 1, 1, "*:ssh"},
        {end(2, "10.0.0.1", -1), {}, "TCP", 1, 1, "alpha"},
        {end(2, "10.0.0.1", 22), end(2, "10.0.0.3", 53), "tcp", 1, 1, "alpha:ssh->10.0.0.3:domain"},
        {end(2, "10.0.0.1", 22), end(2, "10.0.0.3", 53), "TCP", 0, 0, "10.0.0.1:22->10.0.0.3:53"},
        {end(2, "10.0.0.1", 22), {}, "TCP", 0, 1, "10.0.0.1:ssh"},
        {end(2, "10.0.0.1", 22), {}, "TCP", 1, 0, "alpha:22"},
        {end(2, "10.0.0.1", 22), {}, "ICMP", 1, 1, "alpha:22"},
        {end(28, "::", 0), {}, "UDP", 1, 1, "*:*"},
        {end(28, "::", 53), {}, "UDP", 1, 1, "*:domain"},
        {end(28, "2001:db8::5", 22), end(28, "2001:db8::1", 9), "TCP", 1, 1,
         "[2001:db8::5]:ssh->beta6:9"},
        {end(5, "10.9.9.9", 7), {}, "TCP", 1, 1, "(unknown AF value: 5):7"},
        {end(5, nullptr, 7), {}, "TCP", 1, 1, "(unknown AF value: 5):7"},
    };
    for (const Case& c : cases) {
        clear_host_cache();  // a cached text outlives -n, so each case starts afresh
        clear_port_tables();
        file.local = c.local;
        file.foreign = c.foreign;
        snprintf(file.proto, sizeof(file.proto), "%s", c.proto);
        Fhost = c.fhost;
        Fport = c.fport;
        EXPECT_EQ(print(), c.text);
    }
}

TEST_F(HostPortTest, TooLongTextIsReplaced) {
    std::string huge(1000, 'h');
    // Replaces "alpha" before the first print; afterwards the cached text would win.
    resolver.reverse["10.0.0.1"] = huge;
    resolver.reverse["10.0.0.2"] = "x";
    file.local = end(2, "10.0.0.1", 22);
    file.foreign = end(2, "10.0.0.2", 22);
    EXPECT_EQ(print(), huge + ":ssh->x:ssh");  // 1015 characters: fits
    resolver.reverse["10.0.0.3"] = std::string(30, 'y');
    file.foreign = end(2, "10.0.0.3", 22);
    EXPECT_EQ(print(), "network addresses too long");
}

TEST_F(HostPortTest, EachAddressAndPortIsLookedUpOnce) {
    file.local = end(2, "10.0.0.1", 22);
    file.foreign = end(2, "10.0.0.9", 4444);
    // The first round fills the caches; the other two must be served from them.
    for (int i = 0; i < 3; i++) EXPECT_EQ(print(), "alpha:ssh->10.0.0.9:4444");
    EXPECT_EQ(resolver.by_addr, 2);  // 10.0.0.1 named, 10.0.0.9 not: both cached
    EXPECT_EQ(resolver.by_port, 2);  // ssh found, 4444 remembered as failed
    // The same port number of the other protocol is another lookup.
    strcpy(file.proto, "UDP");
    EXPECT_EQ(print(), "alpha:22->10.0.0.9:4444");
    // udp 22 is asked; 4444 is in the list of failed ports, whatever the protocol.
    EXPECT_EQ(resolver.by_port, 3);
}

TEST_F(HostPortTest, WithoutNamingNothingIsAsked) {
    Fhost = Fport = 0;
    file.local = end(2, "10.0.0.1", 22);
    file.foreign = end(28, "2001:db8::1", 53);
    EXPECT_EQ(print(), "10.0.0.1:22->[2001:db8::1]:53");
    EXPECT_EQ(resolver.by_addr + resolver.by_port + resolver.full_reads, 0);
}

TEST_F(HostPortTest, AfterTenSingleLookupsTheDatabaseIsReadOnce) {
    resolver.services.push_back({"late", "tcp", 5000});
    // Ten unnamed ports use up the ten individual lookups that lkup_svcnam allows before it reads
    // the whole database.
    for (int port = 1000; port < 1010; port++)
        EXPECT_STREQ(lkup_port(port, 0, 1), std::to_string(port).c_str());
    EXPECT_EQ(resolver.by_port, 10);
    EXPECT_EQ(resolver.full_reads, 0);
    // A failed port costs nothing the second time.
    lkup_port(1000, 0, 1);
    EXPECT_EQ(resolver.by_port, 10);
    // The eleventh port that is not in a table: the whole database is read.
    EXPECT_STREQ(lkup_port(5000, 0, 1), "late");
    EXPECT_EQ(resolver.full_reads, 1);
    // Port 22 was not asked for before, so its name can only come from the full read.
    EXPECT_STREQ(lkup_port(22, 0, 1), "ssh");
    EXPECT_STREQ(lkup_port(53, 1, 1), "domain");
    // After the full read a miss in the tables is final and costs no lookup.
    EXPECT_STREQ(lkup_port(6000, 0, 1), "6000");
    EXPECT_EQ(resolver.full_reads, 1);
    EXPECT_EQ(resolver.by_port, 10);
}

TEST_F(HostPortTest, PortmapperNamesAreCompletedOnce) {
    // Built by hand on the heap, as update_portmap frees the old name; no portmapper is involved.
    porttab* e = (porttab*)malloc(sizeof(porttab));
    *e = porttab{2049, 6, 0, strdup("100003"), nullptr};
    update_portmap(e, "nfs");
    EXPECT_STREQ(e->name, "nfs[100003]");
    EXPECT_EQ(e->name_len, 11);
    EXPECT_EQ(e->completed, 1);
    // A completed entry ignores further services; otherwise the name would grow to
    // "other[nfs[100003]]".
    update_portmap(e, "other");
    EXPECT_STREQ(e->name, "nfs[100003]");
    porttab* bare = (porttab*)malloc(sizeof(porttab));
    *bare = porttab{111, 6, 0, strdup("portmapper"), nullptr};
    update_portmap(bare, "");
    EXPECT_STREQ(bare->name, "portmapper");
    EXPECT_EQ(bare->completed, 1);
    // These entries were never put in a table, so clear_port_tables does not free them.
    for (porttab* p : {e, bare}) {
        free(p->name);
        free(p);
    }
}

}  // namespace
