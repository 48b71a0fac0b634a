// A process's address space: the file-backed mappings of /proc/PID/maps
// as a chain of map entries, each backed by the memory object of its file.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/live/process_objects.h"
#include "platform/live/procfs_files.h"

using kern::KAddr;

namespace {

struct Mapping {
    uint64_t start = 0, end = 0, offset = 0;
    dev_t dev = 0;
    uint64_t ino = 0;
    std::string range;  // "start-end" as maps gives it (the map_files name)
    std::string path;
};

bool digits_number(std::string_view s, int base, uint64_t* v) {
    if (s.empty() || s.size() > (base == 16 ? 16u : 19u)) return false;  // no overflow
    uint64_t r = 0;
    for (char c : s) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : 99;
        if (d >= base) return false;
        r = r * uint64_t(base) + uint64_t(d);
    }
    *v = r;
    return true;
}
bool hex_number(std::string_view s, uint64_t* v) { return digits_number(s, 16, v); }
bool decimal_number(std::string_view s, uint64_t* v) { return digits_number(s, 10, v); }

// Parses "start-end perms offset maj:min inode   path"; false for lines
// that are not file-backed mappings.
bool parse_maps_line(std::string_view line, Mapping* m) {
    auto next_word = [&line]() {
        while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
        size_t sp = line.find(' ');
        std::string_view w = line.substr(0, sp);
        line.remove_prefix(sp == std::string_view::npos ? line.size() : sp);
        return w;
    };
    std::string_view range = next_word(), perms = next_word(), offset = next_word(),
                     dev = next_word(), ino = next_word();
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    size_t dash = range.find('-'), colon = dev.find(':');
    if (perms.empty() || dash == std::string_view::npos || colon == std::string_view::npos)
        return false;
    if (line.empty() || line.front() != '/') return false;  // anonymous, [heap], [stack], ...
    uint64_t maj = 0, min = 0;
    if (!hex_number(range.substr(0, dash), &m->start) ||
        !hex_number(range.substr(dash + 1), &m->end) || !hex_number(offset, &m->offset) ||
        !hex_number(dev.substr(0, colon), &maj) || !hex_number(dev.substr(colon + 1), &min) ||
        maj > 0xfff || min > 0xfffff || !decimal_number(ino, &m->ino) || m->ino == 0)
        return false;
    m->dev = makedev(unsigned(maj), unsigned(min));
    m->range = std::string(range);
    // The kernel writes a newline in a mapped file's name as "\012" (and
    // nothing else escaped), so that each mapping stays on one line.
    m->path.clear();
    for (size_t i = 0; i < line.size(); ++i) {
        if (line.compare(i, 4, "\\012") == 0) {
            m->path += '\n';
            i += 3;
        } else {
            m->path += line[i];
        }
    }
    return true;
}

}  // namespace

void build_address_space(LiveKernel& k, const LinuxProcess& p, KAddr slot) {
    KAddr space = slot + proc_slot::VMSPACE;
    kern::vmspace vs{};
    // Page counts as the listing reckons them (4096-byte pages), each a
    // 32-bit count: one past that (16 TiB) is held at its largest.
    auto pages = [](uint64_t kb) {
        return int32_t(uint32_t(std::min<uint64_t>(kb / 4, UINT32_MAX)));
    };
    vs.vm_tsize = pages(p.text_kb);
    vs.vm_dsize = pages(p.data_kb);
    vs.vm_ssize = pages(p.stack_kb);
    vs.vm_map_header.prev = vs.vm_map_header.next = space;

    std::string base = std::to_string(p.proc_entry()), text;
    std::vector<KAddr> entries;
    if (read_proc_file(k.proc_fd(), (base + "/maps").c_str(), &text)) {
        uint64_t ns = k.mount_namespace(p.proc_entry());
        std::map<std::pair<dev_t, uint64_t>, KAddr> objects;  // one per mapped file
        for (std::string_view line : text_lines(text)) {
            Mapping m;
            if (!parse_maps_line(line, &m)) continue;
            KAddr& object = objects[{m.dev, m.ino}];
            if (!object) {
                FileAttrs a;
                int mnt_id = -1;
                // map_files needs a privilege that the program's own
                // file (exe) does not.
                bool got = (proc_statx(k.proc_fd(), base + "/map_files/" + m.range, &a, &mnt_id) &&
                            a.ino == m.ino) ||
                           (proc_statx(k.proc_fd(), base + "/exe", &a, &mnt_id) && a.ino == m.ino &&
                            a.dev == m.dev);
                if (!got) {
                    // Without the mapped file's own attributes: a regular
                    // file of that device and inode, whose size and link
                    // count only a statx of it elsewhere can tell.
                    a = FileAttrs{};
                    a.known = true;
                    a.partial = true;
                    a.mode = S_IFREG;
                    a.dev = m.dev;
                    a.ino = m.ino;
                    a.nlink = 1;
                    mnt_id = -1;
                }
                std::string path;
                bool deleted = deleted_link_path(m.path, a, &path);
                KAddr vnode = 0;
                LiveMount* mount = mnt_id > 0 ? k.mount_by_id(mnt_id, p.proc_entry()) : nullptr;
                if (!mount) mount = k.mount_for_path(path, m.dev, ns, p.proc_entry());
                if (mount)
                    vnode = k.vnode_for(*mount, a, path, !deleted);
                else
                    vnode = link_vnode(k, p.proc_entry(), m.path, a, -1);
                kern::vm_object o{};
                o.type = kern::OBJT_VNODE;
                o.handle = vnode;
                object = k.arena.put(o, Lifetime::Process);
            }
            kern::vm_map_entry e{};
            e.start = uint32_t(m.start);
            e.end = uint32_t(m.end);
            e.object = object;
            e.offset = uint32_t(m.offset);
            KAddr ea = k.arena.put(e, Lifetime::Process);
            if (ea) entries.push_back(ea);
        }
    }
    // Link the chain: header -> entries -> back to the header.
    KAddr prev = space;
    for (KAddr ea : entries) {
        if (prev == space)
            vs.vm_map_header.next = ea;
        else
            k.arena.at<kern::vm_map_entry>(prev)->next = ea;
        k.arena.at<kern::vm_map_entry>(ea)->prev = prev;
        prev = ea;
    }
    if (prev != space) k.arena.at<kern::vm_map_entry>(prev)->next = space;
    vs.vm_map_header.prev = prev;
    // The walk counts the header among the entries it visits.
    vs.vm_map_nentries = int32_t(entries.size()) + 1;
    k.arena.write(space, &vs, sizeof vs);
}
