// Measuring the column listing while the walk runs.
#include "output/walk_measure.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "output/column.h"
#include "records/packed.h"
#include "records/records.h"

namespace {

// A process to measure: a copy of its record (the walk's array of them may
// move as it grows), where it is in that array, and its packed records.
struct Job {
    lproc process;
    size_t index;
    const char* block;
};

// The files listed of process `job`, measured from its packed records a
// few at a time (a process may have many thousands) through `room` copies.
int measure_packed(const Job& job, lfile* copies, size_t room) {
    int listed = 0;
    PackedRecords packed(job.block);
    while (packed.next(copies, room) > 0) listed += measure_files(&job.process, copies);
    return listed;
}

// The thread that measures the processes the walk hands it, one after the
// other, in widths of its own. It lives for the run and waits when there is
// nothing to measure; it reads only the packed blocks and the copies of the
// process records, which nothing changes or releases before the printing
// pass, and it writes only its own state.
class MeasureThread {
public:
    // Throws std::system_error when no thread can be started.
    MeasureThread() {
        std::thread([this] { run(); }).detach();
    }

    // Back to the start of a cycle, once the thread has measured what it
    // was given.
    void start_cycle(const ColumnWidths& start) {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.notify_one();
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
        start_ = start;
        widths_ = start;
        restart_ = true;
        listed_.clear();
        failed_ = false;
    }

    void add(const Job& job) {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            jobs_.push_back(job);
        } catch (const std::bad_alloc&) {
            failed_ = true;
            return;
        }
        // Woken for a batch of processes, not for each: a wake-up costs the
        // walk more than measuring one process costs the thread.
        if (jobs_.size() >= BATCH) work_.notify_one();
    }

    // Takes a process the thread has not begun to measure: once the walk
    // has ended, its thread measures what is left beside this one rather
    // than wait for it (the machine's cores may all be busy). False when
    // none is left.
    bool take(Job* job) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (jobs_.empty()) return false;
        *job = jobs_.front();
        jobs_.pop_front();
        return true;
    }

    // Waits until every process given has been measured. False when one of
    // them could not be (memory ran out); otherwise the widths measured, and
    // the files listed of each process by its place in the walk's array (-1
    // for a process the thread was not given).
    bool finish(ColumnWidths* widths, std::vector<int>* listed) {
        std::unique_lock<std::mutex> lock(mutex_);
        work_.notify_one();
        idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
        if (failed_) return false;
        *widths = widths_;
        listed->swap(listed_);
        listed_.clear();
        return true;
    }

private:
    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                work_.wait(lock, [this] { return !jobs_.empty(); });
                job = jobs_.front();
                jobs_.pop_front();
                busy_ = true;
                if (restart_) set_column_widths(start_);  // a new cycle's first process
                restart_ = false;
            }
            const int listed = measure_packed(job, records_, RECORDS);
            const ColumnWidths widths = column_widths();
            std::lock_guard<std::mutex> lock(mutex_);
            try {
                if (listed_.size() <= job.index) listed_.resize(job.index + 1, -1);
                listed_[job.index] = listed;
            } catch (const std::bad_alloc&) {
                failed_ = true;
            }
            widths_ = widths;
            busy_ = false;
            if (jobs_.empty()) idle_.notify_all();
        }
    }

    static constexpr size_t BATCH = 16;
    static constexpr size_t RECORDS = 256;
    lfile records_[RECORDS];  // the thread's copies of the records it measures
    std::mutex mutex_;
    std::condition_variable work_, idle_;
    std::deque<Job> jobs_;
    bool busy_ = false, restart_ = false, failed_ = false;
    ColumnWidths start_{}, widths_{};
    std::vector<int> listed_;
};

// The thread, once a run has needed it; never ended (it holds nothing
// when it waits), so that leaving the run early has nothing to wait for.
MeasureThread* Thread = nullptr;
bool OnThread = false;

// The widths measured on the walk's thread: a printing in the middle of
// the walk (a single -p process) uses the columns of its own.
ColumnWidths Walked{};

// Runs `measure` on the walk's thread in the widths measured there.
template <class Measure>
void measure_walked(Measure measure) {
    const ColumnWidths saved = column_widths();
    set_column_widths(Walked);
    measure();
    Walked = column_widths();
    set_column_widths(saved);
}

// Measures `lp` on the walk's thread, from its records.
void measure_here(lproc* lp) {
    measure_walked([lp] { lp->listed_files = measure_files(lp, lp->files); });
}

// Measures on this thread a process handed to the measuring thread, from
// its packed records.
void measure_job_here(const Job& job) {
    static lfile copies[256];
    measure_walked([&job] {
        Lproc[job.index].listed_files =
            measure_packed(job, copies, sizeof copies / sizeof copies[0]);
    });
}

}  // namespace

void begin_walk_measure(bool on_thread) {
    const ColumnWidths start = starting_widths();
    Walked = start;
    OnThread = false;
    if (!on_thread) return;
    try {
        if (!Thread) Thread = new MeasureThread;
    } catch (const std::exception&) {  // no thread, or no memory: measured here
        return;
    }
    Thread->start_cycle(start);
    OnThread = true;
}

void measure_walked_files(lproc* lp, const char* block) {
    if (!lp->state) return;
    lp->listed_files = 0;
    // Records that stay unpacked (memory ran out) are measured here: the
    // walk may yet pack them and release them.
    if (!OnThread || !block) {
        measure_here(lp);
        return;
    }
    Job job{*lp, static_cast<size_t>(lp - Lproc), block};
    job.process.files = nullptr;
    job.process.packed = nullptr;
    Thread->add(job);
}

bool take_walk_measure(lproc* const* processes, int count) {
    if (OnThread)
        for (Job job; Thread->take(&job);) measure_job_here(job);
    ColumnWidths widths = Walked;
    if (OnThread) {
        ColumnWidths measured;
        std::vector<int> listed;
        if (!Thread->finish(&measured, &listed)) return false;
        widen_columns(&widths, measured);
        for (size_t i = 0; i < listed.size() && i < static_cast<size_t>(Nlproc); ++i)
            if (listed[i] >= 0) Lproc[i].listed_files = listed[i];
    }
    set_column_widths(widths);
    PrPass = 0;
    for (int i = 0; i < count; ++i) measure_user_column(processes[i]);
    PrPass = 1;
    return true;
}
