/*
 * Renders a loaded image as text from top to bottom: version, symbols, segments, then the process
 * table or the text of its failure. Strings from the file go through escape_image_text(), so a
 * newline in a name cannot start a false line.
 */
#include "platform/image/image_show.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The attribute lets the compiler check the arguments against the format string.
void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out->append(buf, std::min<size_t>(size_t(n), sizeof buf - 1));
}

// Zero shows as a dash and an unknown state as a question mark, so the column is never blank.
const char* state_name(uint8_t stat) {
    switch (stat) {
        case 0:
            return "-";
        case kern::SIDL:
            return "IDL";
        case kern::SRUN:
            return "RUN";
        case kern::SSLEEP:
            return "SLP";
        case kern::SSTOP:
            return "STOP";
        case kern::SZOMB:
            return "ZOMB";
        default:
            return "?";
    }
}

}  // namespace

std::string escape_image_text(const std::string& text) {
    std::string out;
    // The unsigned type keeps bytes from 0x80 up positive, so 0xff prints as \xff and not as a
    // sign-extended number. Doubling the backslash keeps a literal one distinct from an escape.
    for (unsigned char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c >= 0x20 && c < 0x7f)
            out += char(c);
        else
            appendf(&out, "\\x%02x", c);
    }
    return out;
}

std::string show_image(const ImageSource& image) {
    std::string out;
    appendf(&out, "version: %u\n", image.version());

    appendf(&out, "symbols: %zu\n", image.symbols().size());
    for (const auto& [name, value] : image.symbols())
        appendf(&out, "  0x%08x %s\n", value, escape_image_text(name).c_str());

    uint64_t total = 0;
    for (const auto& s : image.segments()) total += s.size;
    appendf(&out, "segments: %zu, %llu bytes\n", image.segments().size(),
            static_cast<unsigned long long>(total));
    // The end is summed in 64 bits, as a segment reaching the top of the address space ends at
    // 0x100000000.
    for (const auto& s : image.segments())
        appendf(&out, "  0x%08x-0x%08llx %u\n", s.addr,
                static_cast<unsigned long long>(uint64_t(s.addr) + s.size), s.size);

    if (image.process_table_fails()) {
        appendf(&out, "process table: fails: %s\n",
                escape_image_text(image.process_table_error()).c_str());
        // The records are not shown when the table fails, even if the file holds some.
        return out;
    }
    const std::vector<kern::kinfo_proc>& procs = image.process_table();
    appendf(&out, "process table: %zu processes\n", procs.size());
    appendf(&out, "  %7s %7s %7s %7s %4s %-10s %-10s %-10s %s\n", "PID", "PPID", "PGID", "RUID",
            "STAT", "ADDRESS", "FILEDESC", "VMSPACE", "COMMAND");
    for (const kern::kinfo_proc& p : procs) {
        // strnlen stops at the field's size, so the name needs no terminator here.
        std::string comm(p.p_comm, strnlen(p.p_comm, sizeof p.p_comm));
        appendf(&out, "  %7d %7d %7d %7u %4s 0x%08x 0x%08x 0x%08x %s\n", p.p_pid, p.p_ppid,
                p.p_pgid, p.p_ruid, state_name(p.p_stat), p.p_paddr, p.p_fd, p.p_vmspace,
                escape_image_text(comm).c_str());
    }
    return out;
}
