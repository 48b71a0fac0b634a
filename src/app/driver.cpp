// The run driver: from start-up through the listing cycles to the exit
// status.
#include "app/driver.h"

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/options.h"
#include "app/settings.h"
#include "app/usage.h"
#include "devices/dcache.h"
#include "devices/devtable.h"
#include "kernel/access.h"
#include "kernel/mount.h"
#include "kernel/walk.h"
#include "output/column.h"
#include "output/fields.h"
#include "output/json.h"
#include "output/print_threads.h"
#include "output/walk_measure.h"
#include "platform/devnum.h"
#include "platform/worker_threads.h"
#include "records/packed.h"
#include "records/records.h"
#include "select/fd.h"
#include "select/lists.h"
#include "select/names.h"
#include "select/netaddr.h"
#include "select/process.h"
#include "sys/guarded.h"
#include "sys/safestr.h"

namespace {

// Writes out what standard output still buffers. A listing that could not
// be written (a full disk, a closed pipe with SIGPIPE ignored) is reported
// and is not a success. Returns 0 when everything written so far arrived.
int flush_stdout() {
    static int reported = 0;
    int failed = fflush(stdout);
    int err = errno;
    if (!failed && !ferror(stdout)) return 0;
    if (reported++) return 1;
    fprintf(stderr, "%s: can't write to standard output%s%s\n", Pn, failed ? ": " : "",
            failed ? strerror(err) : "");
    return 1;
}

}  // namespace

void Exit(int status) {
    stop_worker_threads();  // no thread reading /proc outlives the listing,
    stop_print_threads();   // nor one rendering its lines
    childx();
    if (DCrebuilt && !Fwarn && DCpathX >= 0 && DCpath[DCpathX])
        fprintf(stderr, "%s: WARNING: %s was updated.\n", Pn,
                safestr_text(DCpath[DCpathX]).c_str());
    if (flush_stdout()) status = 1;
    exit(status);
}

void handleint(int sig) {
    (void)sig;
    siglongjmp(Jmp_buf, 1);
}

char* sv_fmt_str(const char* format) {
    size_t len = strlen(format) + 1;
    char* copy = static_cast<char*>(malloc(len));
    if (!copy) {
        fprintf(stderr, "%s: can't allocate %d bytes for format: %s\n", Pn, static_cast<int>(len),
                format);
        Exit(1);
    }
    memcpy(copy, format, len);
    return copy;
}

namespace {

// The program name: the last component of the invocation name.
char* program_name(char* argv0) {
    static char fallback[] = "vrix";
    if (!argv0 || !*argv0) return fallback;
    char* slash = strrchr(argv0, '/');
    return slash ? slash + 1 : argv0;
}

void close_inherited_descriptors() {
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0) return;
#endif
    for (int fd = 3, n = getdtablesize(); fd < n; ++fd) close(fd);
}

// Descriptors 0, 1 and 2 must be open, so that nothing the program opens
// becomes its standard output or error by accident.
void open_standard_descriptors() {
    int fd;
    do {
        if ((fd = open("/dev/null", O_RDWR)) < 0) Exit(1);
    } while (fd == 0 || fd == 1);
    if (fd > 2) close(fd);
}

void set_identity() {
    Mypid = getpid();
    Mygid = getgid();
    Setgid = (getegid() != Mygid) ? 1 : 0;
    Myuid = getuid();
    Setuidroot = (Myuid != 0 && geteuid() == 0) ? 1 : 0;
}

void alloc_name_buffer() {
    if (!(Namech = static_cast<char*>(malloc(KMAXPATHLEN + 1)))) {
        fprintf(stderr, "%s: no space for name buffer\n", Pn);
        Exit(1);
    }
    Namechl = KMAXPATHLEN + 1;
    Namech[0] = '\0';
}

void shrink_uid_table() {
    if (Nuid >= Mxuid) return;
    if (Nuid == 0) {
        free(Suid);
        Suid = nullptr;
    } else {
        void* shrunk = realloc(Suid, static_cast<size_t>(Nuid) * sizeof(uid_entry));
        if (!shrunk) {
            fprintf(stderr, "%s: can't realloc UID table\n", Pn);
            Exit(1);
        }
        Suid = static_cast<uid_entry*>(shrunk);
    }
    Mxuid = Nuid;
}

// Turns the lists and flags the options filled into the requested kinds.
void complete_selflags(int have_names) {
    if (Cmdl || NCmdRxU > 0) Selflags |= SEL_BY_COMMAND;
    if (Fdl) Selflags |= SEL_BY_FD;
    if (Fnet) Selflags |= SEL_BY_INET;
    if (Fnfs) Selflags |= SEL_BY_NFS;
    if (Funix) Selflags |= SEL_BY_UNIX;
    if (Npgid > 0) Selflags |= SEL_BY_PGID;
    if (Npid > 0) Selflags |= SEL_BY_PID;
    if (Nuid > 0 && Nuidincl > 0) Selflags |= SEL_BY_UID;
    if (Nwad) Selflags |= SEL_BY_NETADDR;
    if (have_names) Selflags |= SEL_BY_NAME;
    if (Selflags) {
        if (!have_names && (Selflags & (SEL_BY_NETADDR | SEL_BY_INET)) &&
            !(Selflags & ~(SEL_BY_NETADDR | SEL_BY_INET)))
            Selinet = 1;
        Selall = 0;
        return;
    }
    if (Fand) {
        fprintf(stderr, "%s: no select options to AND via -a\n", Pn);
        usage(1, 0, 0);
    }
    Selflags = SEL_ALL_KINDS;
}

void build_size_offset_formats() {
    char buf[32];
    snprintf(buf, sizeof buf, "0t%%%su", "ll");
    SzOffFmt_0t = sv_fmt_str(buf);
    snprintf(buf, sizeof buf, "%%%su", "ll");
    SzOffFmt_d = sv_fmt_str(buf);
    snprintf(buf, sizeof buf, "%%*%su", "ll");
    SzOffFmt_dv = sv_fmt_str(buf);
    snprintf(buf, sizeof buf, "%%#%sx", "ll");
    SzOffFmt_x = sv_fmt_str(buf);
}

// The sort array survives the cycles and only grows.
lproc** Slp = nullptr;
int SlpSize = 0;

// Whether this cycle's column widths were measured during the walk.
bool WalkMeasured = false;

// Prints (or measures) process `lp` in the pass PrPass says, from the lines
// `rendered` holds when they were rendered ahead, and releases what it
// holds; 1 when it listed a file.
int print_process(lproc* lp, RenderedLines* rendered) {
    Lp = lp;
    int listed = 0;
    if (rendered) {
        write_rendered(lp, rendered);
        listed = rendered->listed ? 1 : 0;
    } else if (lp->state) {
        unpack_lfiles(lp);
        listed = print_proc();
    }
    if (RptTm && PrPass)
        free_lproc(lp);
    else
        drop_unpacked(lp);
    return listed;
}

// Prints the gathered processes in PID order; returns the number of
// processes that listed at least one file. The column listing measured its
// columns during the walk: what is left is the printing pass. Output with
// no columns has that pass alone.
int print_processes() {
    if (Nlproc > 1) {
        if (SlpSize < Nlproc) {
            void* grown = realloc(Slp, static_cast<size_t>(Nlproc) * sizeof(lproc*));
            if (!grown) {
                fprintf(stderr, "%s: no space for %d sort pointers\n", Pn, Nlproc);
                Exit(1);
            }
            Slp = static_cast<lproc**>(grown);
            SlpSize = Nlproc;
        }
        for (int i = 0; i < Nlproc; ++i) Slp[i] = &Lproc[i];
        qsort(Slp, static_cast<size_t>(Nlproc), sizeof(lproc*), comppid);
    }
    lproc* first = &Lproc[0];
    lproc* const* order = Nlproc > 1 ? Slp : &first;
    int printed = 0;
    NcacheReload = 1;
    lfile* spare = Lf;
    print_init();
    // The columns measured during the walk; when they could not be (memory
    // ran out), the loop measures them in a pass of its own first.
    if (!PrPass && WalkMeasured) take_walk_measure(order, Nlproc);
    while (PrPass <= 1) {
        printed = 0;
        if (!print_on_threads(order, Nlproc, print_process, &printed))
            for (int i = 0; i < Nlproc; ++i) printed += print_process(order[i], nullptr);
        PrPass++;
    }
    Lf = spare;
    return printed;
}

// Gathers and prints one cycle; returns the number of processes that
// listed at least one file.
int list_one_cycle() {
    WalkMeasured = !(Ffield || Fjson || Fterse);
    // A full listing measures on a thread of its own; the processes -p
    // names alone are too few to be worth one.
    if (WalkMeasured) begin_walk_measure(only_selected_pids().empty());
    on_packing(WalkMeasured ? measure_walked_files : nullptr);
    gather_proc_info();
    on_packing(nullptr);
    const int printed = Nlproc > 0 ? print_processes() : 0;
    // Printing makes guarded calls too (the mount table, the root test of
    // a name): the child is let go only now, to end while the run ends.
    if (!RptTm) childx_release();
    return printed;
}

// Runs the cycle once, or repeatedly in repeat mode.
void run_cycles(OptParse* parse) {
    for (int cycle = 1;; cycle++) {
        EarlyPrinted = 0;
        int printed = list_one_cycle() + EarlyPrinted;
        if (Fjson) json_end_cycle(cycle);
        if (parse->rpt_until_empty && printed) parse->rpt_first_empty = 0;
        if (!RptTm) return;
        if (parse->rpt_until_empty && !printed) return;
        // JSON output marks the end of a cycle itself.
        if (Ffield && !Fjson)
            print_field_marker();
        else if (!Fjson)
            fputs("=======\n", stdout);
        // Output that no longer arrives ends the repetition.
        if (flush_stdout()) Exit(1);
        childx();
        forget_unanswered();
        sleep(static_cast<unsigned>(RptTm));
        Nlproc = 0;
        Hdr = 0;
        CkPasswd = 1;
    }
}

// Where the -V reports go: standard output, except that JSON output keeps
// standard output for JSON alone.
FILE* report_stream() { return Fjson ? stderr : stdout; }

// With -V, one not-located line: the message, then the text in printable
// form and a newline.
void report_text(const char* message, const char* text) {
    if (!Fverbose) return;
    fprintf(report_stream(), message, Pn);
    safestrprt(text, report_stream(), SAFE_NEWLINE);
}

// One -i argument can give several entries; each argument is reported
// once, and only when none of its addresses matched.
void merge_network_addresses() {
    for (nwad* np = Nwad; np; np = np->next) {
        if (!np->arg_text) continue;
        for (nwad* later = np->next; later; later = later->next) {
            if (!later->arg_text || strcmp(np->arg_text, later->arg_text) != 0) continue;
            if (np->found)
                later->found = np->found;
            else if (later->found)
                np->found = later->found;
            else
                later->found = 1;
        }
    }
}

// Reports every requested selection that matched nothing; returns 1 when
// there was one.
int report_not_located() {
    int missing = 0;
    for (prefix_entry* cp = Cmdl; cp; cp = cp->next) {
        if (cp->found) continue;
        missing = 1;
        report_text("%s: command not located: ", cp->str);
    }
    for (int i = 0; i < NCmdRxU; ++i) {
        if (CmdRx[i].found) continue;
        missing = 1;
        report_text("%s: no command found for regex: ", CmdRx[i].expr);
    }
    for (sfile* sf = Sfile; sf; sf = sf->next) {
        if (sf->found) continue;
        missing = 1;
        if (Fverbose) {
            fprintf(report_stream(), "%s: no file%s use located: ", Pn,
                    sf->is_file ? "" : " system");
            safestrprt(sf->arg_name ? sf->arg_name : sf->path, report_stream(), SAFE_NEWLINE);
        }
    }
    if (Procsrch && !Procfind) {
        missing = 1;
        report_text("%s: no file system use located: ",
                    (Mtprocfs && Mtprocfs->mount_point) ? Mtprocfs->mount_point : "proc");
    }
    for (procfsid* pf = Procfsid; pf; pf = pf->next) {
        if (pf->found) continue;
        missing = 1;
        report_text("%s: no file use located: ", pf->arg_name);
    }
    merge_network_addresses();
    for (nwad* np = Nwad; np; np = np->next) {
        if (!np->arg_text || np->found) continue;
        missing = 1;
        report_text("%s: Internet address not located: ", np->arg_text);
    }
    if (Fnet == 1) {
        missing = 1;
        if (Fverbose) fprintf(report_stream(), "%s: no Internet files located\n", Pn);
    }
    if (Fnfs == 1) {
        missing = 1;
        if (Fverbose) fprintf(report_stream(), "%s: no NFS files located\n", Pn);
    }
    for (int i = 0; i < Npid; ++i) {
        if (Spid[i].found) continue;
        missing = 1;
        if (Fverbose) fprintf(report_stream(), "%s: process ID not located: %d\n", Pn, Spid[i].id);
    }
    for (int i = 0; i < Npgid; ++i) {
        if (Spgid[i].found) continue;
        missing = 1;
        if (Fverbose)
            fprintf(report_stream(), "%s: process group ID not located: %d\n", Pn, Spgid[i].id);
    }
    for (int i = 0; i < Nuid; ++i) {
        if (Suid[i].excl || Suid[i].found) continue;
        missing = 1;
        if (!Fverbose) continue;
        if (Suid[i].login) {
            fprintf(report_stream(), "%s: login name (UID %lu) not located: ", Pn,
                    static_cast<unsigned long>(Suid[i].uid));
            safestrprt(Suid[i].login, report_stream(), SAFE_NEWLINE);
        } else {
            fprintf(report_stream(), "%s: user ID not located: %lu\n", Pn,
                    static_cast<unsigned long>(Suid[i].uid));
        }
    }
    return missing;
}

}  // namespace

void vrix_main(int argc, char** argv) {
    Pn = program_name(argc > 0 ? argv[0] : nullptr);
    close_inherited_descriptors();
    open_standard_descriptors();
    // A listing goes out through a large buffer, a write per 256 KiB; a
    // terminal keeps its line buffering. Only this thread writes standard
    // output, so its stream takes no lock (the live source may run threads
    // that read /proc).
    static char out_buffer[1 << 18];
    if (!isatty(STDOUT_FILENO)) setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    __fsetlocking(stdout, FSETLOCKING_BYCALLER);
    umask(0);
    setlocale(LC_CTYPE, "");
    set_identity();
    alloc_name_buffer();

    char optstring[128];
    build_optstring(optstring, sizeof optstring);
    OptParse parse;
    scan_options(argc, argv, optstring, &parse);

    if (Fsize && Foffset) {
        fprintf(stderr, "%s: -o and -s are mutually exclusive\n", Pn);
        parse.errors++;
    }
    if (Fjson && Fterse) {
        fprintf(stderr, "%s: -%c and -t are mutually exclusive\n", Pn,
                Fjson == JSON_DOCUMENT ? 'J' : 'j');
        parse.errors++;
    } else if (Ffield && Fterse) {
        fprintf(stderr, "%s: -f and -t are mutually exclusive\n", Pn);
        parse.errors++;
    }
    if (Ffield) FieldSel[FLD_PID].selected = 1;
    if (Fjson && !Ffield) json_default_fields();
    if (DChelp || parse.errors || Fhelp || parse.field_help || parse.version)
        usage(parse.errors != 0, parse.field_help, parse.version);

    shrink_uid_table();
    const int have_names = GOx1 < argc;
    complete_selflags(have_names);

    struct stat sb;
    if (stat("/dev", &sb) != 0) {
        fprintf(stderr, "%s: can't stat(%s): %s\n", Pn, "/dev", strerror(errno));
        Exit(1);
    }
    DevDev = linux_dev_to_kdev(sb.st_dev);

    if (have_names && ck_file_arg(GOx1, argc, argv, Ffilesys, 0, nullptr)) usage(1, 0, 0);
    // Before the kernel is opened, while the process is small and has no
    // threads: every later guarded call goes to this child. A listing of
    // the processes -p names alone stays small and often makes no guarded
    // call at all: its child is forked when first needed.
    if (only_selected_pids().empty()) start_guarded_child();
    initialize();
    if (Sfile) hashSfile();
    dropgid();
    if (DCstate) readdev(0);
    build_size_offset_formats();
    if (RptTm > 0) CkPasswd = 1;

    run_cycles(&parse);

    childx();
    int status = report_not_located();
    // +r, with any interval (0 lists once): 1 when the first cycle listed
    // nothing.
    if (!status && parse.rpt_until_empty) status = parse.rpt_first_empty ? 1 : 0;
    if (!status && ErrStat) status = 1;
    Exit(status);
}
