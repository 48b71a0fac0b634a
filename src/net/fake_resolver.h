// A resolver for tests: a few fixed hosts and services, and a count of
// every lookup, so that tests can show what is asked and how often.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <rpc/netdb.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "net/resolver.h"

// Answers name lookups from tables held in memory by pointing the global Resolv at its own table
// of static functions for as long as the object lives. Those functions receive no object, so they
// reach the tables and counters through current(), which holds one pointer: keep a single instance
// alive at a time. Fill the tables before the lookups that need them. A hit fills a result
// structure inside the object and returns its address, so the caller must copy what it wants to
// keep; a miss returns null.
struct FakeResolver {
    struct Service {
        std::string name, proto;
        int port;  // host byte order
    };
    // Hosts by name: IPv6 and IPv4 addresses as text.
    std::map<std::string, std::vector<std::string>> hosts6, hosts4;
    // Reverse names, by address text.
    std::map<std::string, std::string> reverse;
    // Order matters: lookups return the first match, and getservent hands the entries out in this
    // order.
    std::vector<Service> services;
    std::map<int, std::string> rpc_names;

    // Raised on entry, so misses count too. A full read is counted once at setservent, however
    // many entries getservent then returns.
    int by_addr = 0, by_name = 0, by_port = 0, by_service = 0, full_reads = 0, by_rpc = 0;

    static FakeResolver*& current() {
        static FakeResolver* f = nullptr;
        return f;
    }
    // Makes this resolver the one in use until it goes away.
    FakeResolver() {
        current() = this;
        saved_ = Resolv;
        Resolv = &table_;
    }
    ~FakeResolver() {
        Resolv = saved_;
        current() = nullptr;
    }
    // Resolv and current() hold addresses inside this object, and the destructor resets both, so a
    // copy going away would unhook the original.
    FakeResolver(const FakeResolver&) = delete;
    FakeResolver& operator=(const FakeResolver&) = delete;

private:
    const Resolver* saved_;
    // Answers live here until the next lookup, as the C library's do.
    hostent host_{};
    std::vector<std::vector<char>> addrs_;
    std::vector<char*> addr_ptrs_;
    std::string name_;
    servent serv_{};
    std::string serv_name_, serv_proto_;
    // Index of the entry getservent returns next; setservent and endservent set it back to 0.
    size_t serv_next_ = 0;
    rpcent rpc_{};
    std::string rpc_name_;

    hostent* answer_host(const std::string& name, int af, const std::vector<std::string>& list) {
        addrs_.clear();
        addr_ptrs_.clear();
        int len = af == AF_INET6 ? 16 : 4;
        for (const auto& text : list) {
            std::vector<char> a(16);
            inet_pton(af, text.c_str(), a.data());
            a.resize((size_t)len);
            addrs_.push_back(a);
        }
        for (auto& a : addrs_) addr_ptrs_.push_back(a.data());
        // Callers find the end of h_addr_list by its null pointer, as there is no count.
        addr_ptrs_.push_back(nullptr);
        name_ = name;
        host_.h_name = name_.data();
        host_.h_aliases = nullptr;
        host_.h_addrtype = af;
        host_.h_length = len;
        host_.h_addr_list = addr_ptrs_.data();
        return &host_;
    }
    servent* answer_service(const Service& s) {
        serv_name_ = s.name;
        serv_proto_ = s.proto;
        serv_.s_name = serv_name_.data();
        serv_.s_aliases = nullptr;
        // A servent carries its port in network byte order, while the table keeps host order.
        serv_.s_port = (int)htons((uint16_t)s.port);
        serv_.s_proto = serv_proto_.data();
        return &serv_;
    }

    static hostent* gethostbyaddr(const void* addr, socklen_t len, int type) {
        FakeResolver& f = *current();
        f.by_addr++;
        char text[64];
        if (!inet_ntop(type, addr, text, sizeof(text)) || (type == AF_INET && len != 4))
            return nullptr;
        // The key is the spelling inet_ntop gives, so a reverse entry must be stored as "::1", not
        // as "0:0:0:0:0:0:0:1".
        auto it = f.reverse.find(text);
        if (it == f.reverse.end()) return nullptr;
        return f.answer_host(it->second, type, {text});
    }
    static hostent* gethostbyname2(const char* name, int af) {
        FakeResolver& f = *current();
        f.by_name++;
        auto& table = af == AF_INET6 ? f.hosts6 : f.hosts4;
        auto it = table.find(name);
        if (it == table.end()) return nullptr;
        return f.answer_host(name, af, it->second);
    }
    static servent* getservbyport(int port, const char* proto) {
        FakeResolver& f = *current();
        f.by_port++;
        for (const Service& s : f.services)
            if (s.port == ntohs((uint16_t)port) && s.proto == proto) return f.answer_service(s);
        return nullptr;
    }
    static servent* getservbyname(const char* name, const char* proto) {
        FakeResolver& f = *current();
        f.by_service++;
        for (const Service& s : f.services)
            if (s.name == name && s.proto == proto) return f.answer_service(s);
        return nullptr;
    }
    static void setservent(int) {
        current()->serv_next_ = 0;
        current()->full_reads++;
    }
    static servent* getservent() {
        FakeResolver& f = *current();
        if (f.serv_next_ >= f.services.size()) return nullptr;
        return f.answer_service(f.services[f.serv_next_++]);
    }
    static void endservent() { current()->serv_next_ = 0; }
    static rpcent* getrpcbynumber(int number) {
        FakeResolver& f = *current();
        f.by_rpc++;
        auto it = f.rpc_names.find(number);
        if (it == f.rpc_names.end()) return nullptr;
        f.rpc_name_ = it->second;
        f.rpc_.r_name = f.rpc_name_.data();
        f.rpc_.r_aliases = nullptr;
        f.rpc_.r_number = number;
        return &f.rpc_;
    }
    // Filled by position, so the order must match the fields of Resolver.
    const Resolver table_ = {gethostbyaddr, gethostbyname2, getservbyport, getservbyname,
                             setservent,    getservent,     endservent,    getrpcbynumber};
};
