// JSON output of whole listings (-J, -j): read back with a JSON parser, every
// value equals the field output's value of the same file; names keep their
// bytes where they are UTF-8; repeat mode makes one document or one end line
// per cycle; the whole machine's listing parses line by line with jq.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "live_holder.h"
#include "net_test_support.h"
#include "support/helper_process.h"
#include "support/run.h"
#include "sys/safestr.h"

using Json = nlohmann::json;

namespace {

// Every field letter there is but the marker, the stream and the terminator.
const char* const kLetters = "-FacCdDfFGgiklLnNoPprRstTu";

// One process or file set of the field output: letter -> value; the TCP
// items are kept under "TST", "TQR" and "TQS".
using Set = std::map<std::string, std::string>;
struct FieldProcess {
    Set fields;
    std::vector<Set> files;
};

std::vector<FieldProcess> parse_fields(const std::string& out) {
    std::vector<FieldProcess> procs;
    for (const std::string& l : split_lines(out)) {
        if (l.empty()) continue;
        std::string key(1, l[0]), value = l.substr(1);
        if (key == "T") {
            key += value.substr(0, 2);
            value = value.substr(3);
        }
        if (key == "p") procs.emplace_back();
        if (procs.empty()) continue;
        if (key == "f") procs.back().files.emplace_back();
        (procs.back().files.empty() ? procs.back().fields : procs.back().files.back())[key] = value;
    }
    return procs;
}

// The field letter of every key, and how its value is written there.
enum Form { NUMBER, TEXT, DEVICE, OFFSET };
const std::map<std::string, std::pair<std::string, Form>> kKeys = {
    {"pid", {"p", NUMBER}},
    {"pgid", {"g", NUMBER}},
    {"ppid", {"R", NUMBER}},
    {"command", {"c", TEXT}},
    {"uid", {"u", NUMBER}},
    {"user", {"L", TEXT}},
    {"fd", {"f", TEXT}},
    {"access", {"a", TEXT}},
    {"lock", {"l", TEXT}},
    {"type", {"t", TEXT}},
    {"file_addr", {"F", TEXT}},
    {"file_count", {"C", NUMBER}},
    {"file_flags", {"G", TEXT}},
    {"node_id", {"N", TEXT}},
    {"device_text", {"d", TEXT}},
    {"device", {"D", DEVICE}},
    {"rdev", {"r", DEVICE}},
    {"size", {"s", NUMBER}},
    {"offset", {"o", OFFSET}},
    {"node", {"i", NUMBER}},
    {"nlink", {"k", NUMBER}},
    {"protocol", {"P", TEXT}},
    {"name", {"n", TEXT}},
    {"tcp_state", {"TST", TEXT}},
    {"recv_queue", {"TQR", NUMBER}},
    {"send_queue", {"TQS", NUMBER}},
};

// A device number as the field output writes it ("0x%lx") from the column
// form major,minor.
std::string device_field(const std::string& majmin) {
    unsigned long major = std::stoul(majmin),
                  minor = std::stoul(majmin.substr(majmin.find(',') + 1));
    char buf[32];
    snprintf(buf, sizeof buf, "0x%lx", (minor & ~0xffUL) | (major << 8) | (minor & 0xff));
    return buf;
}

// The field output's set for a JSON object: what each member becomes
// there. A text the field output writes in printable form is compared in
// that form, unless JSON had to give it so already ("<key>_escaped").
Set as_fields(const Json& object) {
    Set set;
    for (const auto& [key, value] : object.items()) {
        if (key == "files" || key.ends_with("_escaped")) continue;
        auto known = kKeys.find(key);
        if (known == kKeys.end()) {
            ADD_FAILURE() << "unknown key " << key;
            continue;
        }
        const auto& [letter, form] = known->second;
        std::string text;
        if (value.is_number()) {
            text = std::to_string(value.get<unsigned long long>());
        } else if (value.is_string()) {
            text = value.get<std::string>();
        } else {
            ADD_FAILURE() << key << " is neither a number nor a string: " << value.dump();
            continue;
        }
        if (form == DEVICE) text = device_field(text);
        if (form == OFFSET && text.size() > 8) {
            char buf[32];
            snprintf(buf, sizeof buf, "%#llx", value.get<unsigned long long>());
            text = buf;
        } else if (form == OFFSET) {
            text = "0t" + text;
        }
        if (form == TEXT && !object.value(key + "_escaped", false))
            text = safestr_text(text.c_str());
        set[letter] = text;
    }
    return set;
}

// The field output's set less the mode and lock fields that say "none",
// which JSON leaves out.
Set without_blanks(Set set) {
    for (const char* key : {"a", "l"})
        if (set.count(key) && set[key] == " ") set.erase(key);
    return set;
}

// The helpers whose files the tests list: files, pipes, locks and a mapping
// (live_holder); TCP listeners and connections, UDP, UNIX and netlink
// sockets (net_sockets); files with hostile names and a command name that
// is not UTF-8 (harden_names).
struct Helpers : ::testing::Test {
    TempDir dir;
    // A newline, a quote, a backslash, a control byte, UTF-8 ("ünïcöde")
    // and bytes that are not UTF-8.
    std::vector<std::string> names = {
        "new\nline",      "quo\"te", "back\\slash", "ctl\001byte", "\303\274n\303\257c\303\266de",
        "bad\377\376utf8"};
    std::unique_ptr<LiveHolder> holder;
    std::unique_ptr<Background> sockets;
    std::unique_ptr<HelperProcess> named;

    void SetUp() override {
        ASSERT_EQ(mkdir(dir.file("holder").c_str(), 0755), 0);
        holder = std::make_unique<LiveHolder>(dir.file("holder"));
        ASSERT_TRUE(holder->ok());
        sockets = std::make_unique<Background>(
            std::vector<std::string>{helper_path("net_sockets"), dir.file("unix.sock")});
        ASSERT_NE(sockets->read_until("ready").find("ready\n"), std::string::npos);
        std::vector<std::string> argv = {helper_path("harden_names"), "-n", "cmd\377\"x"};
        for (const std::string& n : names) {
            std::ofstream(dir.file(n)) << "x";
            argv.push_back(dir.file(n));
        }
        named = std::make_unique<HelperProcess>(argv);
        ASSERT_TRUE(named->ready());
    }
    // The source the runs read: the live system, or an image (-m FILE).
    std::vector<std::string> source;

    // Takes a snapshot of the system with the helpers and reads it from now
    // on: every run then sees the same kernel addresses, which the live
    // source hands out afresh in each run.
    void use_snapshot() {
        RunResult r = run_program({VRIX_KIMAGE_BIN, "snapshot", "-o", dir.file("image")}, {}, 120);
        ASSERT_EQ(r.status, 0) << r.err;
        source = {"-m", dir.file("image")};
    }
    std::vector<std::string> args(std::vector<std::string> more) {
        std::vector<std::string> a = source;
        a.insert(a.end(), {"-w", "-n", "-P", "-p",
                           std::to_string(holder->pid()) + "," + std::to_string(sockets->pid()) +
                               "," + std::to_string(named->pid())});
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    Json document(std::vector<std::string> more) {
        RunResult r = run_vrix(args(more));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        Json doc = Json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc.is_discarded()) << r.out;
        return doc;
    }
};

// The kernel addresses in the values of a set, hidden: the live source
// hands them out afresh in each run.
Set addresses_hidden(Set set) {
    static const std::regex address("0x[0-9a-f]{8}");
    for (const char* key : {"F", "N", "d", "n"})
        if (set.count(key)) set[key] = std::regex_replace(set[key], address, "0x<address>");
    return set;
}

// The live system, then a snapshot of it, where the addresses must agree too.
TEST_F(Helpers, EveryJsonValueIsTheFieldValueOfTheSameFile) {
    const struct {
        const char* tcp;
        bool snapshot;
    } cases[] = {{"-Tqs", false}, {"-Ts", false}, {"-Tqs", true}};
    for (const auto& [tcp, snapshot] : cases) {
        SCOPED_TRACE(std::string(tcp) + (snapshot ? " snapshot" : " live"));
        if (snapshot) use_snapshot();
        auto same = [live = !snapshot](const Set& set) {
            return live ? addresses_hidden(set) : set;
        };
        Json doc = document({"-J", kLetters, tcp});
        RunResult f = run_vrix(args({kLetters, tcp}));
        ASSERT_EQ(f.status, 0) << f.err;
        std::vector<FieldProcess> want = parse_fields(f.out);
        ASSERT_EQ(doc["processes"].size(), 3u);
        ASSERT_EQ(doc["processes"].size(), want.size());
        size_t files = 0;
        for (size_t i = 0; i < want.size(); i++) {
            const Json& p = doc["processes"][i];
            EXPECT_EQ(as_fields(p), want[i].fields);
            ASSERT_EQ(p["files"].size(), want[i].files.size()) << p.dump();
            for (size_t j = 0; j < want[i].files.size(); j++)
                EXPECT_EQ(same(as_fields(p["files"][j])), same(without_blanks(want[i].files[j])))
                    << p["files"][j].dump();
            files += want[i].files.size();
        }
        EXPECT_GT(files, 40u);
    }
}

TEST_F(Helpers, NamesKeepTheirBytesWhereTheyAreUtf8) {
    Json doc = document({"-J"});
    std::map<std::string, Json> by_name;
    for (const Json& p : doc["processes"])
        for (const Json& f : p["files"]) by_name[f.value("name", "")] = f;
    for (const std::string& n : names) {
        SCOPED_TRACE(safestr_text(n.c_str()));
        if (is_utf8(n.c_str())) {
            ASSERT_TRUE(by_name.count(dir.file(n)));
            EXPECT_FALSE(by_name[dir.file(n)].contains("name_escaped"));
        } else {
            std::string shown = safestr_text(dir.file(n).c_str());
            ASSERT_TRUE(by_name.count(shown));
            EXPECT_EQ(by_name[shown]["name_escaped"], true);
        }
    }
    // The command name is not UTF-8 either.
    const Json& named_process = doc["processes"][2];
    EXPECT_EQ(named_process["command"], "cmd^?\"x");
    EXPECT_EQ(named_process["command_escaped"], true);
}

// Without -F the members are the column listing's, with its optional
// columns as the options ask for them.
TEST_F(Helpers, WithoutFieldLettersTheColumnsChooseTheMembers) {
    const std::vector<std::string> optional = {"pgid",       "ppid",       "file_addr",
                                               "file_count", "file_flags", "node_id",
                                               "nlink",      "recv_queue", "send_queue"};
    auto keys_of = [](const Json& doc) {
        std::set<std::string> keys;
        for (const Json& p : doc["processes"]) {
            for (const auto& [k, v] : p.items()) keys.insert(k);
            for (const Json& f : p["files"])
                for (const auto& [k, v] : f.items()) keys.insert(k);
        }
        return keys;
    };
    std::set<std::string> plain = keys_of(document({"-J"}));
    for (const char* k : {"pid", "command", "uid", "user", "fd", "access", "lock", "type",
                          "device_text", "device", "rdev", "size", "offset", "node", "protocol",
                          "name", "tcp_state", "name_escaped", "command_escaped"})
        EXPECT_TRUE(plain.count(k)) << k;
    for (const std::string& k : optional) EXPECT_FALSE(plain.count(k)) << k;

    std::set<std::string> all = keys_of(document({"-J", "-g", "-R", "+fcfgn", "+L", "-Tqs"}));
    for (const std::string& k : optional) EXPECT_TRUE(all.count(k)) << k;
    EXPECT_FALSE(keys_of(document({"-J", "-T"})).count("tcp_state"));
}

TEST_F(Helpers, JsonLinesCarryTheProcessMembersOnEveryFile) {
    use_snapshot();
    Json doc = document({"-J", kLetters});
    std::vector<Json> want;
    for (const Json& p : doc["processes"]) {
        for (const Json& f : p["files"]) {
            Json line = p;
            line.erase("files");
            line.update(f);
            want.push_back(line);
        }
    }
    RunResult r = run_vrix(args({"-j", kLetters}));
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<Json> got;
    for (const std::string& l : split_lines(r.out)) got.push_back(Json::parse(l));
    EXPECT_EQ(got, want);
}

// vrix running in the background with its standard output on a pipe that
// the test reads as it goes.
class Streaming {
public:
    explicit Streaming(const std::vector<std::string>& args) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close_range(3, ~0u, 0);
            std::vector<char*> argv = {const_cast<char*>(VRIX_BIN)};
            for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(VRIX_BIN, argv.data());
            _exit(127);
        }
        close(out[1]);
        in_ = fdopen(out[0], "r");
    }
    ~Streaming() {
        if (in_) fclose(in_);
        if (pid_ > 0 && !waited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The next line without its newline; false at the end of the output.
    bool line(std::string* l) {
        char* buf = nullptr;
        size_t size = 0;
        ssize_t n = in_ ? getline(&buf, &size, in_) : -1;
        if (n > 0) l->assign(buf, buf[n - 1] == '\n' ? n - 1 : n);
        free(buf);
        return n > 0;
    }
    int status() {
        int st = -1;
        waitpid(pid_, &st, 0);
        waited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }

private:
    pid_t pid_ = -1;
    FILE* in_ = nullptr;
    bool waited_ = false;
};

// A child process that waits until it is killed, as the object goes away
// at the latest.
struct Waiter {
    pid_t pid = fork();
    Waiter() {
        if (pid == 0) {
            for (;;) pause();
        }
    }
    ~Waiter() { end(); }
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
};

// With +r each cycle is one document on one line (or, with -j, ends with its
// end line); once the process is gone, the cycle that found nothing is the
// last.
TEST(JsonRepeat, OneDocumentOrOneEndLinePerCycle) {
    for (const char* form : {"-J", "-j"}) {
        SCOPED_TRACE(form);
        const bool document = std::string(form) == "-J";
        Waiter child;
        ASSERT_GT(child.pid, 0);
        const pid_t pid = child.pid;
        Streaming vrix({form, "+r1", "-p", std::to_string(pid)});
        std::vector<int> listed;  // the files each cycle listed
        int files = 0;
        std::string l;
        while (vrix.line(&l)) {
            Json j = Json::parse(l, nullptr, false);
            ASSERT_FALSE(j.is_discarded()) << l;
            if (document) {
                ASSERT_TRUE(j.contains("processes")) << l;
                for (const Json& p : j["processes"]) {
                    EXPECT_EQ(p["pid"], pid);
                    files += static_cast<int>(p["files"].size());
                }
            } else if (!j.contains("cycle")) {
                EXPECT_EQ(j["pid"], pid);
                files++;
                continue;
            } else {
                EXPECT_EQ(j, Json({{"cycle", listed.size() + 1}, {"end", true}}));
            }
            listed.push_back(files);
            files = 0;
            // Two cycles have listed the process: now it goes.
            if (listed.size() == 2) child.end();
        }
        EXPECT_EQ(vrix.status(), 0);
        ASSERT_GE(listed.size(), 3u);
        EXPECT_EQ(listed.back(), 0);
        for (size_t i = 0; i + 1 < listed.size(); i++) EXPECT_GT(listed[i], 0) << "cycle " << i + 1;
    }
}

// Without an end, repeat mode goes on; each cycle's document is one line.
TEST(JsonRepeat, ForeverRepeatsCompleteDocuments) {
    Waiter child;
    ASSERT_GT(child.pid, 0);
    Streaming vrix({"-J", "-r1", "-p", std::to_string(child.pid)});
    std::string l;
    for (int cycle = 0; cycle < 2; cycle++) {
        ASSERT_TRUE(vrix.line(&l));
        Json j = Json::parse(l, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << l;
        EXPECT_EQ(j["processes"][0]["pid"], child.pid) << l;
    }
}

// A listing of nothing is an empty document; what -V reports is not JSON
// and goes to the standard error; the exit status is the column listing's.
TEST(JsonReports, StandardOutputHoldsJsonAlone) {
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);  // a PID that no process has now
    for (const char* form : {"-J", "-j"}) {
        RunResult r = run_vrix({form, "-V", "-p", std::to_string(gone)});
        EXPECT_EQ(r.status, 1) << form;
        EXPECT_EQ(r.out, std::string(form) == "-J" ? "{\"processes\":[]}\n" : "") << form;
        EXPECT_EQ(r.err, "vrix: process ID not located: " + std::to_string(gone) + "\n") << form;
    }
    // Without JSON the report stays on the standard output.
    RunResult r = run_vrix({"-V", "-p", std::to_string(gone)});
    EXPECT_EQ(r.out, "vrix: process ID not located: " + std::to_string(gone) + "\n");
}

// Every process this machine has, whatever it holds open: each line of -j
// is one JSON object for jq, and -J is one document.
TEST(JsonWholeMachine, ParsesLineByLineWithJq) {
    std::string jq = tool("jq");
    if (jq.empty()) GTEST_SKIP() << "jq is not installed";
    TempDir dir;
    RunResult lines = run_vrix({"-j"});
    ASSERT_TRUE(lines.status == 0 || lines.status == 1) << lines.err;
    size_t count = split_lines(lines.out).size();
    ASSERT_GT(count, 10u);
    std::ofstream(dir.file("lines")) << lines.out;
    RunResult parsed =
        run_program({jq, "-c", "if type == \"object\" and has(\"pid\") then .pid else error end",
                     dir.file("lines")});
    EXPECT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(split_lines(parsed.out).size(), count);

    RunResult doc = run_vrix({"-J"});
    std::ofstream(dir.file("doc")) << doc.out;
    parsed = run_program({jq, "-e", ".processes | length > 1", dir.file("doc")});
    EXPECT_EQ(parsed.status, 0) << parsed.err << parsed.out;
}

}  // namespace
