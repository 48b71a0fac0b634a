// File structure dispatch: what every open descriptor has in common, the
// hand-off to the decoder of its kind, and the pipe and kqueue decoders.
#include "kernel/file.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "app/settings.h"
#include "kernel/access.h"
#include "kernel/socket.h"
#include "kernel/vnode.h"
#include "output/name.h"
#include "records/records.h"
#include "sys/safestr.h"

namespace {

void set_type_text(const char* text) { copy_cut(Lf->type_text, sizeof Lf->type_text, text); }

// Appends a formatted ", label=value" piece to Namech when value is not 0.
void append_count(const char* label, uint32_t value) {
    // A zero count adds no text, so a pipe's name shows only the counts that hold something.
    if (!value) return;
    int room = 0;
    char* end = endnm(&room);
    // The test must come before the cast: a negative room turned into size_t would become a huge
    // limit.
    if (room > 0)
        std::snprintf(end, static_cast<size_t>(room), ", %s=%d", label, static_cast<int>(value));
}

}  // namespace

char* print_kptr(kern::KAddr address, char* buffer, size_t length) {
    // Callers that pass no buffer share this one, so each such call overwrites the previous
    // result: use or copy the text before the next call.
    static char sbuf[32];
    if (!buffer) {
        buffer = sbuf;
        length = sizeof sbuf;
    }
    // "0x%08lx", written directly: the listing shows one per socket, pipe
    // and event queue.
    static const char digits[] = "0123456789abcdef";
    char text[11] = {'0', 'x'};
    // Takes the highest four bits first, with shifts 28 down to 0, and keeps leading zeros: 0x1000
    // becomes "0x00001000".
    for (int i = 0; i < 8; ++i) text[2 + i] = digits[(address >> (28 - 4 * i)) & 0xf];
    text[10] = '\0';
    // A length of 0 writes nothing, not even the terminator. A length of 5 leaves room for four
    // characters, so 0xc0400010 gives "0xc0".
    if (length) {  // cut to the room, as a formatted print would
        size_t n = std::min(length - 1, sizeof text - 1);
        std::memcpy(buffer, text, n);
        buffer[n] = '\0';
    }
    return buffer;
}

// Fills the record Lf points to from one file struct, then passes f_data to the decoder for
// f_type. A struct that can't be read leaves only a message as the name.
void process_file(kern::KAddr fp) {
    kern::file f;
    if (kread(fp, &f, sizeof f)) {
        std::snprintf(Namech, Namechl, "can't read file struct from %s",
                      print_kptr(fp, nullptr, 0));
        enter_nm(Namech);
        return;
    }
    // Stored ahead of the count test, so a struct with no references still leaves its offset in
    // the record.
    Lf->offset = f.f_offset;
    if (!f.f_count) {
        enter_nm("no more information");
        return;
    }
    switch (f.f_flag & (kern::KFREAD | kern::KFWRITE)) {
        case kern::KFREAD:
            Lf->access = 'r';
            break;
        case kern::KFWRITE:
            Lf->access = 'w';
            break;
        case kern::KFREAD | kern::KFWRITE:
            Lf->access = 'u';
            break;
        default:
            break;
    }
    // Fsv says which values are wanted, and the matching bit in fs_values marks the field as
    // filled.
    if (Fsv & FSV_FILE_COUNT) {
        Lf->file_count = f.f_count;
        Lf->fs_values |= FSV_FILE_COUNT;
    }
    if (Fsv & FSV_FILE_ADDR) {
        Lf->file_addr = fp;
        Lf->fs_values |= FSV_FILE_ADDR;
    }
    if (Fsv & FSV_FILE_FLAGS) {
        Lf->file_flags = f.f_flag;
        Lf->fs_values |= FSV_FILE_FLAGS;
    }
    if (Fsv & FSV_NODE_ID) {
        Lf->node_id_addr = f.f_data;
        Lf->fs_values |= FSV_NODE_ID;
    }
    switch (f.f_type) {
        case kern::DTYPE_VNODE:
            // Under Selinet, vnodes and pipes get no decoding, while sockets and kqueues still go
            // to theirs.
            if (!Selinet) process_node(f.f_data);
            return;
        case kern::DTYPE_SOCKET:
            process_socket(f.f_data);
            return;
        case kern::DTYPE_PIPE:
            if (!Selinet) process_pipe(f.f_data);
            return;
        case kern::DTYPE_KQUEUE:
            process_kqueue(f.f_data);
            return;
        default:
            // A type or operations pointer that is not 0 is worth printing for an unknown kind;
            // with both 0 there is nothing to show.
            if (f.f_type || f.f_ops) {
                std::snprintf(Namech, Namechl, "%s file struct, ty=%#x, op=%#x",
                              print_kptr(fp, nullptr, 0),
                              static_cast<unsigned>(static_cast<int>(f.f_type)),
                              static_cast<unsigned>(f.f_ops));
                enter_nm(Namech);
            } else {
                enter_nm("no more information");
            }
    }
}

void process_pipe(kern::KAddr pa) {
    kern::pipe p;
    // The type is set only after this read succeeds, so a failed pipe shows the message without
    // "PIPE".
    if (!pa || kread(pa, &p, sizeof p)) {
        std::snprintf(Namech, Namechl, "can't read DTYPE_PIPE pipe struct: %s",
                      print_kptr(pa, nullptr, 0));
        enter_nm(Namech);
        return;
    }
    set_type_text("PIPE");
    // "%#x" of the pipe's address (never 0 here), written directly: a
    // listing has one per pipe end.
    char dev[16] = {'0', 'x'};
    size_t n = 2;
    for (int shift = 28; shift >= 0; shift -= 4) {
        unsigned digit = (pa >> shift) & 0xf;
        // Zeros are skipped until a digit has been stored (n > 2), then kept: 0x1000 gives
        // "0x1000", not "0x1".
        if (digit || n > 2) dev[n++] = "0123456789abcdef"[digit];
    }
    dev[n] = '\0';
    enter_dev_ch(dev);
    // The record reports either the offset process_file stored or the pipe's size, not both.
    if (Foffset) {
        Lf->offset_known = 1;
    } else {
        Lf->size = p.size;
        Lf->size_known = 1;
    }
    // Must be cleared first: append_count adds to whatever text Namech already holds.
    Namech[0] = '\0';
    if (p.pipe_peer) {  // "->" and the peer's address
        size_t n = copy_cut(Namech, size_t(Namechl), "->");
        print_kptr(p.pipe_peer, Namech + n, size_t(Namechl) - n);
    }
    append_count("cnt", p.cnt);
    append_count("in", p.in);
    append_count("out", p.out);
    if (*Namech) enter_nm(Namech);
}

void process_kqueue(kern::KAddr ka) {
    // Type and address are entered before the read, so an unreadable queue is still listed with
    // both, just without a name.
    set_type_text("KQUEUE");
    enter_dev_ch(print_kptr(ka, nullptr, 0));
    kern::kqueue kq;
    if (!ka || kread(ka, &kq, sizeof kq)) return;
    // "count=%d, state=%#x", written directly: a listing has one per queue.
    char text[64] = "count=";
    char* end = text + strlen(text);
    // The limit leaves 14 characters after "count=", and the longest int, -2147483648, needs 11.
    end = std::to_chars(end, text + 20, static_cast<int>(kq.kq_count)).ptr;
    end = std::copy_n(", state=", 8, end);
    auto state = static_cast<unsigned>(kq.kq_state);
    // "%#x" prints zero without a prefix: state 0 gives "state=0", 0x12 gives "state=0x12".
    if (state) end = std::copy_n("0x", 2, end);
    *std::to_chars(end, text + sizeof text - 1, state, 16).ptr = '\0';
    copy_cut(Namech, size_t(Namechl), text);
    enter_nm(Namech);
}
