// The process table walk: for each process that the process-level selection
// lets through, a process record and the open-file records of its current
// and root directories, its program text files and its descriptors.
#include "kernel/walk.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/driver.h"
#include "app/settings.h"
#include "kernel/access.h"
#include "kernel/chain_guard.h"
#include "kernel/file.h"
#include "kernel/socket.h"
#include "kernel/vnode.h"
#include "records/packed.h"
#include "records/records.h"
#include "select/process.h"

kern::kinfo_proc* P = nullptr;
int Np = 0;
kern::KAddr Kpa = 0;
kern::KAddr Cfp = 0;

namespace {

// Text vnodes already entered for the current process.
kern::KAddr* Vp = nullptr;
int Nv = 0;

// Makes `*buf` hold at least `want` bytes; false when memory runs out.
bool grow_buffer(void** buf, size_t* have, size_t want) {
    if (*have >= want) return true;
    void* grown = std::realloc(*buf, want);
    if (!grown) return false;
    *buf = grown;
    *have = want;
    return true;
}

// Packs the files of the last process record: the walk has left it, and
// no record of it is the last one linked any more.
void pack_last_process() {
    if (Nlproc > 0) pack_lfiles(&Lproc[Nlproc - 1]);
    Plf = nullptr;
}

// Enters a directory vnode of the descriptor table as " cwd" or " rtd".
void enter_dir_vnode(const char* fdname, kern::KAddr vnode) {
    alloc_lfile(fdname, -1);
    Cfp = 0;
    process_node(vnode);
    if (Lf->sel_kinds) link_lfile();
}

}  // namespace

void gather_proc_info() {
    static void* ofb = nullptr;  // copy of the open-file pointer array
    static size_t ofbb = 0;
    static void* pof = nullptr;  // copy of the per-descriptor flag bytes
    static size_t pofb = 0;

    // When the processes asked for alone can be selected, the table need
    // hold no other: reading every process's record costs more than listing
    // a few.
    const std::vector<int> only = only_selected_pids();
    if (only.empty())
        P = kvm_getprocs(Kd, KERN_PROC_ALL, 0, &Np);
    else if (only.size() == 1)
        P = kvm_getprocs(Kd, KERN_PROC_PID, only[0], &Np);
    else
        P = kvm_getprocs_of(Kd, only.data(), static_cast<int>(only.size()), &Np);
    if (!P) {
        std::fprintf(stderr, "%s: can't read process table: %s\n", Pn, kvm_geterr(Kd));
        Exit(1);
    }
    forget_socket_protocols();
    const bool want_flags = (Fsv & FSV_FILE_FLAGS) != 0;
    for (int px = 0; px < Np; px++) {
        const kern::kinfo_proc* p = &P[px];
        if (p->p_stat == 0 || p->p_stat == kern::SZOMB) continue;

        uint16_t pss = 0, sf = 0;
        if (is_proc_excl(p->p_pid, p->p_pgid, p->p_uid, &pss, &sf)) continue;

        kern::filedesc fd;
        if (!p->p_fd || kread(p->p_fd, &fd, sizeof fd)) continue;
        if (!fd.fd_refcnt ||
            static_cast<uint32_t>(fd.fd_lastfile) > static_cast<uint32_t>(fd.fd_nfiles))
            continue;

        // The command name as the kernel holds it, terminated whatever the
        // record's bytes say.
        char cmd[kern::COMMLEN + 2];
        std::memcpy(cmd, p->p_comm, sizeof p->p_comm);
        cmd[sizeof p->p_comm] = '\0';
        if (is_cmd_excl(cmd, &pss, &sf)) continue;

        pack_last_process();
        alloc_lproc(p->p_pid, p->p_pgid, p->p_ppid, p->p_uid, cmd, pss, sf);
        Plf = nullptr;
        Kpa = p->p_paddr;

        if (fd.fd_cdir) enter_dir_vnode(" cwd", fd.fd_cdir);
        if (fd.fd_rdir) enter_dir_vnode(" rtd", fd.fd_rdir);
        if (p->p_vmspace) process_text(p->p_vmspace);

        if (!fd.fd_ofiles || fd.fd_nfiles <= 0) continue;
        const size_t nfiles = static_cast<size_t>(fd.fd_nfiles);
        // The count comes from kernel memory: the copy grows only as far as
        // the table is really there. (The flag bytes, a quarter of its
        // size, are then no larger than memory that was read.)
        int copied = kread_table(fd.fd_ofiles, nfiles * sizeof(kern::KAddr), &ofb, &ofbb);
        if (copied == 2) {
            std::fprintf(stderr, "%s: PID %d, no file * space\n", Pn, p->p_pid);
            Exit(1);
        }
        if (copied) continue;
        if (want_flags) {
            if (!grow_buffer(&pof, &pofb, nfiles)) {
                std::fprintf(stderr, "%s: PID %d, no file flag space\n", Pn, p->p_pid);
                Exit(1);
            }
            if (!fd.fd_ofileflags || kread(fd.fd_ofileflags, pof, nfiles))
                std::memset(pof, 0, nfiles);
        }
        const auto* files = static_cast<const kern::KAddr*>(ofb);
        const auto* flags = static_cast<const uint8_t*>(pof);
        for (size_t i = 0; i < nfiles; i++) {
            if (!files[i]) continue;
            alloc_lfile(nullptr, static_cast<int>(i));
            Cfp = files[i];
            process_file(files[i]);
            if (Lf->sel_kinds) {
                if (want_flags)
                    Lf->fd_flags =
                        static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(flags[i])));
                link_lfile();
            }
        }
        if (examine_lproc()) break;
    }
    pack_last_process();
}

void process_text(kern::KAddr space) {
    int count = 0;
    kern::vmspace vm;
    if (kread(space, &vm, sizeof vm)) return;

    // The header entry is the first one visited; the others are reached by
    // their next links, at most as many entries as the map says it has.
    kern::vm_map_entry entry = vm.vm_map_header;
    ChainGuard guard;
    for (int32_t i = 0; i < vm.vm_map_nentries; i++) {
        if (i) {
            kern::KAddr next = entry.next;
            if (!next || guard.revisits(next) || kread(next, &entry, sizeof entry)) return;
        }
        if (entry.eflags & kern::MAP_ENTRY_IS_SUB_MAP) continue;
        // The entry's object, then its backing object: no deeper.
        kern::KAddr oa = entry.object;
        for (int depth = 0; depth < 2; depth++) {
            kern::vm_object obj;
            if (!oa || kread(oa, &obj, sizeof obj)) break;
            if (obj.type == kern::OBJT_VNODE && obj.handle) enter_vn_text(obj.handle, &count);
            oa = obj.backing_object;
        }
    }
}

void enter_vn_text(kern::KAddr vnode, int* count) {
    for (int i = 0; i < *count; i++)
        if (Vp[i] == vnode) return;

    alloc_lfile(" txt", -1);
    Cfp = 0;
    process_node(vnode);
    if (Lf->sel_kinds) link_lfile();

    if (*count >= Nv) {
        int grown_count = Nv + 10;
        auto* grown = static_cast<kern::KAddr*>(
            std::realloc(Vp, static_cast<size_t>(grown_count) * sizeof(kern::KAddr)));
        if (!grown) {
            std::fprintf(stderr, "%s: no txt ptr space, PID %d\n", Pn, Lp ? Lp->pid : 0);
            Exit(1);
        }
        Vp = grown;
        Nv = grown_count;
    }
    Vp[(*count)++] = vnode;
}
