// JSON output, streamed: a process's output is written out as it is made,
// every text value through the JSON library's serializer.
#include "output/json.h"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "app/settings.h"
#include "kernel/file.h"
#include "net/protonames.h"
#include "output/fields.h"
#include "output/name.h"
#include "output/users.h"
#include "platform/devnum.h"
#include "records/records.h"
#include "select/process.h"
#include "sys/safestr.h"

namespace {

using Json = nlohmann::json;

// Output of the current process not yet written.
std::string out;
// Written out once it is this long, so that a process with a great many
// files is not held whole.
constexpr size_t OUT_FLUSH = 1 << 16;

bool document_open = false;  // -J: this cycle's document has begun
bool any_process = false;    // -J: a process was written in it

void write_out() {
    fwrite_unlocked(out.data(), 1, out.size(), stdout);
    out.clear();
}

// A streaming writer of one object's members into `out`. The keys are the
// program's own plain words; every text value is written by the library's
// serializer, from one string value reused for all of them, so that writing
// a member allocates nothing.
class Members {
public:
    // Starts an object, or continues one whose members are already in `out`.
    void begin(bool continued = false) {
        if (!continued) out += '{';
        first_ = !continued;
    }
    void end() { out += '}'; }

    template <class Integer>
    void number(const char* key, Integer value) {
        put_key(key);
        char buf[24];
        out.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    }
    void boolean(const char* key, bool value) {
        put_key(key);
        out += value ? "true" : "false";
    }
    // A text of the program's own, or one already known to be UTF-8.
    void text(const char* key, const char* value) {
        size_t len = plain_length(value);
        if (value[len]) {
            put_key(key);
            value_.get_ref<std::string&>().assign(value);
            serializer_.dump(value_, false, false, 0);
            return;
        }
        plain_text(key, value, len);
    }
    // A text from outside the program. One that is not UTF-8 cannot be a
    // JSON string: it is given in the printable form of the column listing
    // instead, with a member "<key>_escaped" set to true.
    void outside_text(const char* key, const char* value) {
        // Plain ASCII, the common case, is UTF-8 without a second look.
        size_t len = plain_length(value);
        if (!value[len]) {
            plain_text(key, value, len);
        } else if (is_utf8(value)) {
            text(key, value);
        } else {
            text(key, safestr_text(value).c_str());
            boolean((std::string(key) + "_escaped").c_str(), true);
        }
    }

private:
    // The length of the leading run of `text` that a JSON string holds as
    // it is.
    static size_t plain_length(const char* text) {
        size_t n = 0;
        for (unsigned char c; (c = static_cast<unsigned char>(text[n])) >= 0x20 && c < 0x7f &&
                              c != '"' && c != '\\';)
            ++n;
        return n;
    }

    // Printable ASCII without a quote or a backslash (`len` bytes of it) is
    // its own JSON string, written without the serializer's work.
    void plain_text(const char* key, const char* value, size_t len) {
        put_key(key);
        out += '"';
        out.append(value, len);
        out += '"';
    }

    void put_key(const char* key) {
        if (!first_) out += ',';
        first_ = false;
        out += '"';
        out += key;
        out += "\":";
    }

    bool first_ = true;
    Json value_ = "";
    // The serializer that the library's own dump() uses, kept for the run
    // so that each value is written straight into `out`. Invalid UTF-8
    // never reaches it (outside_text sees to that); should it, it is
    // replaced rather than thrown about.
    nlohmann::detail::serializer<Json> serializer_{nlohmann::detail::output_adapter<char>(out), ' ',
                                                   Json::error_handler_t::replace};
};

Members members;

// A device number as the column listing writes it: major,minor.
void put_device(const char* key, uint32_t dev) {
    char buf[32];
    snprintf(buf, sizeof buf, "%d,%d", static_cast<int>(kdev_major(dev)),
             static_cast<int>(kdev_minor(dev)));
    members.text(key, buf);
}

void put_kptr(const char* key, kern::KAddr addr) {
    char buf[32];
    members.text(key, print_kptr(addr, buf, sizeof buf));
}

std::string name_buffer;  // the NAME text being built

// The members of the process Lp.
void put_process() {
    members.number("pid", Lp->pid);
    if (proc_field_on(FLD_PGID)) members.number("pgid", Lp->pgid);
    if (proc_field_on(FLD_PPID)) members.number("ppid", Lp->ppid);
    if (proc_field_on(FLD_CMD))
        members.outside_text("command", Lp->command ? Lp->command : "(unknown)");
    if (proc_field_on(FLD_UID)) members.number("uid", Lp->uid);
    if (proc_field_on(FLD_LOGIN)) {
        int ty = 1;
        const char* login = printuid(Lp->uid, &ty);
        if (ty == 0) members.outside_text("user", login);
    }
}

// A mode or lock character: none when it is a space (unknown, no lock).
void put_char(const char* key, char c) {
    if (c == ' ' || c == '\0') return;
    const char text[2] = {c, '\0'};
    members.outside_text(key, text);
}

// The descriptor: its number, or the text of another entry (cwd, rtd, txt,
// ...) as the column listing writes it.
void put_fd() {
    long long number = fd_number(Lf);
    if (number >= 0)
        members.number("fd", number);
    else
        members.outside_text("fd", skip_spaces(Lf->fd_text));
}

void put_tcp_info() {
    if (!row_on(FLD_TCPTPI)) return;
    if ((Ftcptpi & 2) && Lf->tcp_kind == 0) {
        if (Lf->tcp_state >= 0 && Lf->tcp_state < TCP_NSTATES) {
            members.text("tcp_state", tcpstates[Lf->tcp_state]);
        } else {
            char buf[48];
            snprintf(buf, sizeof buf, "UNKNOWN_TCP_STATE_%d", Lf->tcp_state);
            members.text("tcp_state", buf);
        }
    }
    // The column listing shows the queue lengths of every socket that has
    // them; the field output only those of a socket with TCP information.
    if (!(Ftcptpi & 1) || (Ffield && Lf->tcp_kind < 0)) return;
    if (Lf->recv_queue_known) members.number("recv_queue", Lf->recv_queue);
    if (Lf->send_queue_known) members.number("send_queue", Lf->send_queue);
}

// The members of the file Lf.
void put_file() {
    if (file_field_on(FLD_FD)) put_fd();
    if (file_field_on(FLD_ACCESS)) put_char("access", Lf->access);
    if (file_field_on(FLD_LOCK)) put_char("lock", Lf->lock);
    if (file_field_on(FLD_TYPE)) members.outside_text("type", skip_spaces(Lf->type_text));
    if (file_field_on(FLD_FA)) put_kptr("file_addr", Lf->file_addr);
    if (file_field_on(FLD_CT)) members.number("file_count", Lf->file_count);
    if (file_field_on(FLD_FG))
        members.text("file_flags", print_fflags(Lf->file_flags, Lf->fd_flags));
    if (file_field_on(FLD_NI)) put_kptr("node_id", Lf->node_id_addr);
    if (file_field_on(FLD_DEVCH)) members.outside_text("device_text", skip_spaces(Lf->dev_text));
    if (file_field_on(FLD_DEVN)) put_device("device", Lf->dev);
    if (file_field_on(FLD_RDEV)) put_device("rdev", Lf->rdev);
    if (file_field_on(FLD_SIZE)) members.number("size", Lf->size);
    if (file_field_on(FLD_OFFSET)) members.number("offset", Lf->offset);
    if (file_field_on(FLD_INODE)) members.number("node", Lf->inode);
    if (file_field_on(FLD_NLINK) && Fnlink) members.number("nlink", Lf->nlink);
    if (file_field_on(FLD_PROTO)) members.outside_text("protocol", skip_spaces(Lf->proto));
    if (file_field_on(FLD_NAME)) {
        name_buffer.clear();
        name_text(&name_buffer);
        members.outside_text("name", name_buffer.c_str());
    }
    put_tcp_info();
}

// -J: the process as one member of the "processes" array.
void write_process_document(lfile* first) {
    if (!document_open) {
        out += "{\"processes\":[";
        document_open = true;
        any_process = false;
    }
    // One process a line, unless each cycle's document must be one line.
    out += any_process ? (RptTm ? "," : ",\n") : (RptTm ? "" : "\n");
    any_process = true;
    members.begin();
    put_process();
    out += ",\"files\":[";
    for (Lf = first; Lf; Lf = Lf->next) {
        if (!is_file_sel(Lp, Lf)) continue;
        if (Lf != first) out += ',';
        members.begin();
        put_file();
        members.end();
        if (out.size() >= OUT_FLUSH) write_out();
    }
    out += "]}";
    write_out();
}

// -j: one line per file, the process's members first.
void write_process_lines(lfile* first) {
    members.begin();
    put_process();
    const std::string process = out;
    out.clear();
    for (Lf = first; Lf; Lf = Lf->next) {
        if (!is_file_sel(Lp, Lf)) continue;
        out += process;
        members.begin(true);
        put_file();
        members.end();
        out += '\n';
        if (out.size() >= OUT_FLUSH) write_out();
    }
    write_out();
}

}  // namespace

void json_default_fields() {
    for (int i = 0; FieldSel[i].id != ' '; i++)
        if (i != FLD_MARK && i != FLD_STREAM && i != FLD_TERM) FieldSel[i].selected = 1;
}

int print_proc_json() {
    if (!Lp->state) return 0;
    lfile* first = Lp->files;
    while (first && !is_file_sel(Lp, first)) first = first->next;
    if (!first) return 0;
    if (Fjson == JSON_DOCUMENT)
        write_process_document(first);
    else
        write_process_lines(first);
    return 1;
}

void json_end_cycle(int cycle) {
    if (Fjson == JSON_LINES) {
        if (RptTm) printf("{\"cycle\":%d,\"end\":true}\n", cycle);
        return;
    }
    fputs(document_open ? (any_process && !RptTm ? "\n]}\n" : "]}\n") : "{\"processes\":[]}\n",
          stdout);
    document_open = false;
}
