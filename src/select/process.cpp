// Process-level selection tests and the end-of-process decision.
#include "select/process.h"

#include <cstring>

#include "app/settings.h"
#include "output/column.h"

namespace {

constexpr int PROC_KINDS = SEL_BY_PGID | SEL_BY_PID | SEL_BY_UID;  // 0x380

id_entry* find_id(id_entry* table, int n, int id) {
    for (int i = 0; i < n; i++)
        if (table[i].id == id) return &table[i];
    return nullptr;
}

// Searches the first `limit` entries of the user table whose exclusion mark
// is `excl` for `uid`.
uid_entry* find_uid(uint32_t uid, bool excl, int limit) {
    int seen = 0;
    for (int i = 0; i < Nuid && seen < limit; i++) {
        if (static_cast<bool>(Suid[i].excl) != excl) continue;
        seen++;
        if (Suid[i].uid == uid) return &Suid[i];
    }
    return nullptr;
}

}  // namespace

int EarlyPrinted = 0;

int is_proc_excl(int pid, int pgid, uint32_t uid, uint16_t* state, uint16_t* kinds) {
    *state = 0;
    *kinds = 0;
    if (Myuid != 0 && uid != static_cast<uint32_t>(Myuid)) return 1;
    if (Nuidexcl > 0 && find_uid(uid, true, Nuidexcl)) return 1;
    if (Selall) {
        *state = LP_SELECTED;
        *kinds = SEL_ALL_KINDS;
        return 0;
    }
    constexpr int GO_ON = -1;
    // The outcome of one requested process-level kind: a match marks the
    // entry and the process; when it is the only kind asked for, a match
    // selects at once and a miss excludes.
    auto kind_test = [&](auto* entry, uint16_t kind) {
        if (entry) {
            entry->found = 1;
            *state = LP_SELECTED;
            *kinds |= kind;
            return Selflags == kind ? 0 : GO_ON;
        }
        return Selflags == kind ? 1 : GO_ON;
    };
    int r;
    if (Npgid > 0 && (Selflags & SEL_BY_PGID) &&
        (r = kind_test(find_id(Spgid, Npgid, pgid), SEL_BY_PGID)) != GO_ON)
        return r;
    if (Npid > 0 && (Selflags & SEL_BY_PID) &&
        (r = kind_test(find_id(Spid, Npid, pid), SEL_BY_PID)) != GO_ON)
        return r;
    if (Nuidincl > 0 && (Selflags & SEL_BY_UID) &&
        (r = kind_test(find_uid(uid, false, Nuidincl), SEL_BY_UID)) != GO_ON)
        return r;
    if (*kinds == 0) return (Fand && (Selflags & PROC_KINDS)) ? 1 : 0;
    if (!Fand) return 0;
    return *kinds == (Selflags & PROC_KINDS) ? 0 : 1;
}

int is_cmd_excl(const char* cmd, uint16_t* state, uint16_t* kinds) {
    if (!(Selflags & SEL_BY_COMMAND)) return 0;
    // Every prefix and expression that matches is marked, so that none of
    // them is reported as not located while it selected the process. The
    // expressions are tried only when no prefix matched, or when one of them
    // is still unmarked.
    bool matched = false;
    for (prefix_entry* c = Cmdl; c; c = c->next) {
        if (std::strncmp(c->str, cmd, static_cast<size_t>(c->len)) == 0) {
            c->found = 1;
            matched = true;
        }
    }
    for (int i = 0; i < NCmdRxU; i++) {
        if (matched && CmdRx[i].found) continue;
        if (regexec(&CmdRx[i].regex, cmd, 0, nullptr, 0) == 0) {
            CmdRx[i].found = 1;
            matched = true;
        }
    }
    if (matched) {
        *state |= LP_SELECTED;
        *kinds |= SEL_BY_COMMAND;
        return 0;
    }
    if (Selflags == SEL_BY_COMMAND) return 1;
    return Fand ? 1 : 0;
}

std::vector<int> only_selected_pids() {
    if (Selall || Npid < 1 || !(Selflags & SEL_BY_PID)) return {};
    // Under AND, a process other than those asked for fails the PID test
    // before its command or files are looked at; but its group and user
    // are tested first, and a match marks their entries as located (-V).
    if (Selflags != SEL_BY_PID && !(Fand && !(Selflags & (SEL_BY_PGID | SEL_BY_UID)))) return {};
    std::vector<int> pids;
    for (int i = 0; i < Npid; ++i) pids.push_back(Spid[i].id);
    return pids;
}

int is_file_sel(const lproc* lp, const lfile* lf) {
    if (!lf || !lf->sel_kinds) return 0;
    (void)lp;
    return Selall || !Fand || (lf->sel_kinds & Selflags) == Selflags;
}

int examine_lproc() {
    if (RptTm) return 0;
    bool pid_seen = false;
    if ((Lp->sel_kinds & SEL_BY_PID) && !Selall &&
        (Selflags == SEL_BY_PID || (Fand && (Selflags & SEL_BY_PID)))) {
        Npuns--;
        pid_seen = true;
    }
    if (Lp->state && Npid == 1 && pid_seen) {
        lfile* spare = Lf;  // the walker's spare file record
        print_init();
        int listed = print_proc();
        PrPass++;
        if (PrPass <= 1) listed = print_proc();
        if (listed) EarlyPrinted++;
        Lf = spare;
        Lp->state = 0;
    }
    if (!Lp->state) {
        free_lproc(Lp);
        Nlproc--;
    }
    return (pid_seen && Npuns == 0) ? 1 : 0;
}
