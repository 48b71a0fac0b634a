/*
 * Turns the numbers found in network file records into fixed words, falling back to the number
 * itself when there is no word for it. Protocol names go into the current file's proto text and
 * undecoded families into Namech, while TCP state and queue lengths go straight to stdout. The
 * functions do not call each other and share only constant tables, but Lf, or Namech and Namechl,
 * must be set before the call. Names are found by position, so the order of the tables matters.
 */
#include "net/protonames.h"

#include <cstdio>

#include "app/settings.h"
#include "records/records.h"
#include "sys/safestr.h"

// Position is the state number; a missing initialiser would leave a null that print_tcptpi hands
// to fputs.
const char* const tcpstates[TCP_NSTATES] = {"CLOSED",      "LISTEN",     "SYN_SENT",   "SYN_RCVD",
                                            "ESTABLISHED", "CLOSE_WAIT", "FIN_WAIT_1", "CLOSING",
                                            "LAST_ACK",    "FIN_WAIT_2", "TIME_WAIT"};

namespace {

// Short names of the Internet protocols, indexed by protocol number; null
// where the number has no name.
struct ProtoNames {
    // Starts as all nulls; numbers the list below skips, such as 5, 55 to 57 and 101 to 253, stay
    // null and print as numbers.
    const char* by_number[256] = {};
    ProtoNames() {
        static const struct {
            int number;
            const char* name;
        } names[] = {
            {0, "HOPOPTS"},  {1, "ICMP"},     {2, "IGMP"},     {3, "GGP"},      {4, "IPIP"},
            {6, "TCP"},      {7, "ST"},       {8, "EGP"},      {9, "PIGP"},     {10, "RCCMON"},
            {11, "NVPII"},   {12, "PUP"},     {13, "ARGUS"},   {14, "EMCON"},   {15, "XNET"},
            {16, "CHAOS"},   {17, "UDP"},     {18, "MUX"},     {19, "MEAS"},    {20, "HMP"},
            {21, "PRM"},     {22, "IDP"},     {23, "TRUNK1"},  {24, "TRUNK2"},  {25, "LEAF1"},
            {26, "LEAF2"},   {27, "RDP"},     {28, "IRTP"},    {29, "TP"},      {30, "BLT"},
            {31, "NSP"},     {32, "INP"},     {33, "SEP"},     {34, "3PC"},     {35, "IDPR"},
            {36, "XTP"},     {37, "DDP"},     {38, "CMTP"},    {39, "TPXX"},    {40, "IL"},
            {41, "IPV6"},    {42, "SDRP"},    {43, "ROUTING"}, {44, "FRAGMNT"}, {45, "IDRP"},
            {46, "RSVP"},    {47, "GRE"},     {48, "MHRP"},    {49, "BHA"},     {50, "ESP"},
            {51, "AH"},      {52, "INLSP"},   {53, "SWIPE"},   {54, "NHRP"},    {58, "ICMPV6"},
            {59, "NONE"},    {60, "DSTOPTS"}, {61, "AHIP"},    {62, "CFTP"},    {63, "HELLO"},
            {64, "SATEXPK"}, {65, "KRYPTOL"}, {66, "RVD"},     {67, "IPPC"},    {68, "ADFS"},
            {69, "SATMON"},  {70, "VISA"},    {71, "IPCV"},    {72, "CPNX"},    {73, "CPHB"},
            {74, "WSN"},     {75, "PVP"},     {76, "BRSATMN"}, {77, "ND"},      {78, "WBMON"},
            {79, "WBEXPAK"}, {80, "EON"},     {81, "VMTP"},    {82, "SVMTP"},   {83, "VINES"},
            {84, "TTP"},     {85, "IGP"},     {86, "DGP"},     {87, "TCF"},     {88, "IGRP"},
            {89, "OSPFIGP"}, {90, "SRPC"},    {91, "LARP"},    {92, "MTP"},     {93, "AX25"},
            {94, "IPEIP"},   {95, "MICP"},    {96, "SCCSP"},   {97, "ETHERIP"}, {98, "ENCAP"},
            {99, "APES"},    {100, "GMTP"},   {254, "DIVERT"}, {255, "RAW"},
        };
        // Each number in the list must lie in 0 to 255, as nothing checks the index here.
        for (const auto& n : names) by_number[n.number] = n.name;
    }
};

// Names of the address families, indexed by family number.
struct FamilyName {
    // Goes before "AF_" in the text: "pseudo_" and "XTP" give "pseudo_AF_XTP".
    const char* prefix;
    const char* name;
};
// Position is the family number, so the null entries for 25 to 27 must stay to keep INET6 at 28.
const FamilyName family_names[] = {
    {"", "UNSPEC"},    {"", "UNIX"},       {"", "INET"},        {"", "IMPLINK"},
    {"", "PUP"},       {"", "CHAOS"},      {"", "NS"},          {"", "ISO"},
    {"", "ECMA"},      {"", "DATAKIT"},    {"", "CCITT"},       {"", "SNA"},
    {"", "DECnet"},    {"", "DLI"},        {"", "LAT"},         {"", "HYLINK"},
    {"", "APPLETALK"}, {"", "ROUTE"},      {"", "LINK"},        {"pseudo_", "XTP"},
    {"", "COIP"},      {"", "CNT"},        {"pseudo_", "RTIP"}, {"", "IPX"},
    {"", "SIP"},       {nullptr, nullptr}, {nullptr, nullptr},  {nullptr, nullptr},
    {"", "INET6"},
};
constexpr int N_FAMILY_NAMES = sizeof(family_names) / sizeof(family_names[0]);

}  // namespace

void printiproto(int protocol) {
    static const ProtoNames table;
    // The range test keeps negative numbers and those past 255 from indexing the table. Either
    // result below is cut to the size of the proto field.
    const char* name = (protocol >= 0 && protocol <= 255) ? table.by_number[protocol] : nullptr;
    if (name)
        copy_cut(Lf->proto, sizeof(Lf->proto), name);  // one per Internet socket: no printf
    else
        snprintf(Lf->proto, sizeof(Lf->proto), "%d?", protocol);
}

void printunkaf(int family, int /*form*/) {
    // The null test catches the gaps inside the table: 25 prints as 0x19. A negative family such
    // as -1 shows as 0xffffffff.
    if (family >= 0 && family < N_FAMILY_NAMES && family_names[family].name)
        snprintf(Namech, (size_t)Namechl, "no further information on %sAF_%s",
                 family_names[family].prefix, family_names[family].name);
    else
        snprintf(Namech, (size_t)Namechl, "no further information on family %#x", family);
}

void print_tcptpi(int line_end) {
    // Counts the items written. In the column form the first one opens the parenthesis, later ones
    // follow a space, and the end closes it only if something was written: state 1 with only a
    // send queue of 5 known gives "(LISTEN QS=5)".
    int printed = 0;
    if ((Ftcptpi & 2) && Lf->tcp_kind == 0) {
        if (Ffield)
            printf("%cST=", 'T');
        else
            putchar('(');
        if (Lf->tcp_state >= 0 && Lf->tcp_state < TCP_NSTATES)
            fputs(tcpstates[Lf->tcp_state], stdout);
        else
            printf("UNKNOWN_TCP_STATE_%d", Lf->tcp_state);
        if (Ffield) putchar(Terminator);
        printed++;
    }
    if (Ftcptpi & 1) {
        const struct {
            uint8_t known;
            const char* label;
            unsigned long value;
        } queues[] = {{Lf->recv_queue_known, "QR", Lf->recv_queue},
                      {Lf->send_queue_known, "QS", Lf->send_queue}};
        for (const auto& q : queues) {
            // An unknown queue is left out rather than shown as 0, which is a real length.
            if (!q.known) continue;
            if (Ffield)
                putchar('T');
            else
                putchar(printed ? ' ' : '(');
            printf("%s=%lu", q.label, q.value);
            if (Ffield) putchar(Terminator);
            printed++;
        }
    }
    if (!Ffield && printed) putchar(')');
    // Written even when nothing was printed, because print_file leaves the end of the line to this
    // call.
    if (line_end) putchar('\n');
}
