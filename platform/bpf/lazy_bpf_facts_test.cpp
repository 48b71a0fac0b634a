#include "platform/bpf/lazy_bpf_facts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/bpf/bpf_source.h"
#include "platform/live/arena.h"
#include "platform/live/process_objects.h"

namespace {

// The process of this test in a process list.
const LinuxProcess* self_in(const std::vector<LinuxProcess>& list) {
    for (const LinuxProcess& p : list)
        if (p.pid == getpid()) return &p;
    return nullptr;
}

TEST(LazyBpfFacts, ProcUntilAWalkListsEveryProcessOfAMachineWorthTheIterators) {
    if (geteuid() != 0) GTEST_SKIP() << "loading BPF iterators needs root";
    std::string why;
    if (!make_bpf_facts("/proc", &why)) GTEST_SKIP() << "BPF iterators cannot be loaded: " << why;

    struct Case {
        long min_files;
        bool served;  // the iterators answer once the walk lists every process
    } cases[] = {{0, true}, {LONG_MAX, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE("min_files " + std::to_string(c.min_files));
        std::unique_ptr<LiveFacts> facts = make_lazy_bpf_facts("/proc", c.min_files);
        ASSERT_TRUE(facts);
        LiveArena arena;
        for (int snapshot = 0; snapshot < 2; ++snapshot) {
            SCOPED_TRACE("snapshot " + std::to_string(snapshot));
            std::vector<LinuxProcess> list;
            std::string err;
            ASSERT_TRUE(facts->processes(&list, &err)) << err;
            const LinuxProcess* self = self_in(list);
            ASSERT_TRUE(self);
            // A snapshot after the iterators were loaded reads them from
            // its start; before that, /proc answers the first tables.
            bool from_start = c.served && snapshot > 0;
            EXPECT_EQ(facts->descriptors(arena, *self) != nullptr, from_start);
            EXPECT_EQ(facts->walk_lists_all(), c.served);
            std::unique_ptr<ProcFdReads> reads = facts->descriptors(arena, *self);
            EXPECT_EQ(reads != nullptr, c.served);
            if (reads) {
                EXPECT_TRUE(reads->listed);
                EXPECT_FALSE(reads->fds.empty());
            }
            std::vector<FileMapping> maps;
            EXPECT_EQ(facts->mappings(*self, &maps), c.served);
            if (c.served) EXPECT_FALSE(maps.empty());
        }
    }
}

// What a stand-in for the BPF source was asked, shared with the loading
// thread, which may outlive the facts that started it.
struct Seen {
    std::atomic<int> loads{0}, lists{0}, whole_walks{0};
    // Snapshots taken on from a list /proc gave, and whether the last such
    // list held this process.
    std::atomic<int> taken{0};
    std::atomic<bool> taken_with_self{false};
    std::promise<void> release;  // lets the load finish
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> begun;  // the load has begun, on its own thread
    std::shared_future<void> has_begun = begun.get_future().share();
    std::promise<void> finished;  // the load has returned
    std::atomic<bool> timed_out{false};
};

// A stand-in that takes a snapshot on from the list /proc gave, or, when
// not `takes`, lists its own.
class StandInFacts : public LiveFacts {
public:
    StandInFacts(std::shared_ptr<Seen> seen, bool takes) : seen_(std::move(seen)), takes_(takes) {}
    bool processes(std::vector<LinuxProcess>* out, std::string*) override {
        ++seen_->lists;
        out->assign(1, LinuxProcess{});
        return true;
    }
    bool take_snapshot(const std::vector<LinuxProcess>& list) override {
        if (!takes_) return false;
        ++seen_->taken;
        seen_->taken_with_self = self_in(list) != nullptr;
        return true;
    }
    std::unique_ptr<ProcFdReads> descriptors(LiveArena&, const LinuxProcess&) override {
        auto r = std::make_unique<ProcFdReads>();
        r->listed = true;
        return r;
    }
    bool mappings(const LinuxProcess&, std::vector<FileMapping>*) override { return true; }
    bool walk_lists_all() override {
        ++seen_->whole_walks;
        return true;
    }

private:
    std::shared_ptr<Seen> seen_;
    bool takes_;
};

// A loader that waits to be released (at most a few seconds: a test that
// wrongly waits for it fails instead of hanging) and then gives a stand-in
// (that takes the snapshot /proc listed when `takes`), or nothing when
// `refused`.
BpfFactsLoader held_loader(std::shared_ptr<Seen> seen, bool refused, bool takes = true) {
    return [seen, refused, takes](std::string* why) -> std::unique_ptr<LiveFacts> {
        if (seen->loads++ == 0) seen->begun.set_value();
        if (seen->released.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
            seen->timed_out = true;
        std::unique_ptr<LiveFacts> facts;
        if (refused)
            *why = "refused";
        else
            facts = std::make_unique<StandInFacts>(seen, takes);
        seen->finished.set_value();
        return facts;
    };
}

// A child that holds `count` more descriptors until the test ends.
struct Holder {
    pid_t pid = -1;
    int release[2] = {-1, -1};
    explicit Holder(int count) {
        if (pipe(release) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(release[1]);
            for (int i = 0; i < count; ++i) open("/dev/null", O_RDONLY);
            char c;
            (void)!read(release[0], &c, 1);
            _exit(0);
        }
        close(release[0]);
    }
    ~Holder() {
        close(release[1]);
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
};

// Waits until process `pid` holds at least `count` descriptors.
bool holds(pid_t pid, int count) {
    struct stat st;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (int i = 0; i < 5000; ++i) {
        if (stat(dir.c_str(), &st) == 0 && st.st_size >= count) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

const LinuxProcess* process_in(const std::vector<LinuxProcess>& list, pid_t pid) {
    for (const LinuxProcess& p : list)
        if (p.pid == pid) return &p;
    return nullptr;
}

// Lazy facts whose load waits for the test, and the snapshot /proc listed.
struct HeldSnapshot {
    std::shared_ptr<Seen> seen = std::make_shared<Seen>();
    std::future<void> finished = seen->finished.get_future();
    std::unique_ptr<LiveFacts> facts = make_lazy_bpf_facts("/proc", 0, held_loader(seen, false));
    std::vector<LinuxProcess> list;
    bool listed() {
        std::string err;
        return facts && facts->processes(&list, &err);
    }
};

TEST(LazyBpfFacts, TheLoadBeginsWithTheSnapshotAndTheWalkTakesItAtTheFirstTableItNeeds) {
    struct Case {
        const char* name;
        bool refused;
        bool takes;  // the loaded source takes the snapshot /proc listed on
    } cases[] = {{"loaded, going on with the walk's list", false, true},
                 {"loaded, listing its own", false, false},
                 {"refused", true, true}};
    // A process /proc reads cheaply (a few descriptors) and one it does not.
    Holder few(2), many(100);
    ASSERT_TRUE(holds(few.pid, 3));
    ASSERT_TRUE(holds(many.pid, 100));
    struct stat fd_dir;
    if (stat("/proc/self/fd", &fd_dir) != 0 || fd_dir.st_size == 0)
        GTEST_SKIP() << "this kernel does not count a process's descriptors";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        std::unique_ptr<LiveFacts> facts =
            make_lazy_bpf_facts("/proc", 0, held_loader(seen, c.refused, c.takes));
        ASSERT_TRUE(facts);
        LiveArena arena;
        std::vector<LinuxProcess> list;
        std::string err;
        ASSERT_TRUE(facts->processes(&list, &err)) << err;
        ASSERT_TRUE(self_in(list));  // read from /proc
        const LinuxProcess* cheap = process_in(list, few.pid);
        const LinuxProcess* costly = process_in(list, many.pid);
        ASSERT_TRUE(cheap && costly);
        // The load is under way: the first tables are read from /proc.
        EXPECT_EQ(facts->descriptors(arena, *costly), nullptr);
        // (Begun on a thread of its own, which may not have run yet.)
        EXPECT_EQ(seen->has_begun.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(seen->loads.load(), 1);
        // The walk lists every process: it goes on without waiting (a wait
        // would hold the load's time limit), from /proc for a table that
        // is cheap there.
        EXPECT_TRUE(facts->walk_lists_all());
        EXPECT_EQ(facts->descriptors(arena, *cheap), nullptr);
        EXPECT_EQ(seen->whole_walks.load(), 0);
        // The first table that is not waits for the load.
        std::thread releaser([seen] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            seen->release.set_value();
        });
        EXPECT_EQ(facts->descriptors(arena, *costly) != nullptr, !c.refused);
        releaser.join();
        // Refused: /proc reads on (ahead, for the rest of the walk).
        EXPECT_EQ(facts->walk_lists_all(), !c.refused);
        EXPECT_EQ(facts->descriptors(arena, *cheap) != nullptr, !c.refused);
        // The loaded source went on with the walk's snapshot (or began one
        // of its own), and it was told that the walk lists every process.
        EXPECT_EQ(seen->taken.load(), !c.refused && c.takes ? 1 : 0);
        if (seen->taken) EXPECT_TRUE(seen->taken_with_self);
        EXPECT_EQ(seen->lists.load(), !c.refused && !c.takes ? 1 : 0);
        EXPECT_EQ(seen->whole_walks.load(), c.refused ? 0 : 1);
        // The next snapshot: from the loaded source from its start, or from
        // /proc with no second load.
        ASSERT_TRUE(facts->processes(&list, &err)) << err;
        EXPECT_EQ(self_in(list) == nullptr, !c.refused);
        EXPECT_EQ(facts->walk_lists_all(), !c.refused);
        EXPECT_EQ(seen->lists.load(), c.refused ? 0 : c.takes ? 1 : 2);
        EXPECT_EQ(seen->loads.load(), 1);
        EXPECT_FALSE(seen->timed_out);
    }
}

// A load that is done by the time the walk is seen to list every process
// is taken at once, whatever the table.
TEST(LazyBpfFacts, ALoadDoneByThenIsTakenAtOnce) {
    HeldSnapshot held;
    ASSERT_TRUE(held.listed());
    held.seen->release.set_value();
    held.finished.wait();
    // The loading thread hands its facts over just after the loader returns.
    for (int i = 0; i < 5000 && held.seen->whole_walks == 0; ++i) {
        EXPECT_TRUE(held.facts->walk_lists_all());
        if (held.seen->whole_walks == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(held.seen->whole_walks.load(), 1);
    LiveArena arena;
    EXPECT_NE(held.facts->descriptors(arena, held.list.front()), nullptr);
    EXPECT_FALSE(held.seen->timed_out);
}

TEST(LazyBpfFacts, ThisProcesssOwnTableWaitsForTheLoad) {
    // Its table is to show none of the loading thread's passing
    // descriptors: it is read once the load is done.
    HeldSnapshot held;
    ASSERT_TRUE(held.listed());
    ASSERT_TRUE(self_in(held.list));
    std::thread releaser([seen = held.seen] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen->release.set_value();
    });
    LiveArena arena;
    EXPECT_EQ(held.facts->descriptors(arena, *self_in(held.list)), nullptr);  // still from /proc
    EXPECT_EQ(held.finished.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    releaser.join();
    held.finished.wait();
    EXPECT_FALSE(held.seen->timed_out);
}

TEST(LazyBpfFacts, ARunThatNeverListsEveryProcessDoesNotWaitForTheLoad) {
    struct Case {
        long min_files;
        int loads;  // started by the snapshot
    } cases[] = {{0, 1}, {LONG_MAX, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("min_files " + std::to_string(c.min_files));
        auto seen = std::make_shared<Seen>();
        std::future<void> finished = seen->finished.get_future();
        {
            std::unique_ptr<LiveFacts> facts =
                make_lazy_bpf_facts("/proc", c.min_files, held_loader(seen, false));
            ASSERT_TRUE(facts);
            std::vector<LinuxProcess> list;
            std::string err;
            ASSERT_TRUE(facts->processes(&list, &err)) << err;
            if (c.loads) {
                // Wait until the loading thread is in the loader.
                for (int i = 0; i < 20000 && seen->loads == 0; ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        // The facts are gone and the load is still held.
        EXPECT_EQ(seen->loads.load(), c.loads);
        EXPECT_FALSE(seen->timed_out);
        seen->release.set_value();
        if (c.loads) {
            finished.wait();
            EXPECT_FALSE(seen->timed_out);
        }
    }
}

}  // namespace
