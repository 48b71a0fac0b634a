// A process's address space: the file-backed mappings of /proc/PID/maps
// as a chain of map entries, each backed by the memory object of its file.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <vector>

#include "platform/live/process_objects.h"
#include "platform/live/procfs_files.h"

using kern::KAddr;

namespace {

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
bool parse_maps_line(std::string_view line, FileMapping* m) {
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

// The attributes of the file that mapping `m` of process `base` ("PID")
// maps, with its mount ID: from map_files (which needs a privilege that the
// program's own file, exe, does not); false when neither tells.
bool mapped_file_attrs(int proc_fd, const std::string& base, const FileMapping& m, FileAttrs* a,
                       int* mnt_id) {
    return (proc_statx(proc_fd, base + "/map_files/" + m.range, a, mnt_id) && a->ino == m.ino) ||
           (proc_statx(proc_fd, base + "/exe", a, mnt_id) && a->ino == m.ino && a->dev == m.dev);
}

// What stands for the attributes of a mapped file that could not be had: a
// regular file of the mapping's device and inode, whose size and link
// count only a statx of it elsewhere can tell.
FileAttrs unknown_mapped_file(const FileMapping& m) {
    FileAttrs a;
    a.known = true;
    a.partial = true;
    a.mode = S_IFREG;
    a.dev = m.dev;
    a.ino = m.ino;
    a.nlink = 1;
    return a;
}

}  // namespace

bool read_file_mappings(int proc_fd, int pid, std::vector<FileMapping>* out) {
    out->clear();
    std::string base = std::to_string(pid), text;
    if (!read_proc_file(proc_fd, (base + "/maps").c_str(), &text)) return false;
    std::set<std::pair<dev_t, uint64_t>> files;
    for (std::string_view line : text_lines(text)) {
        FileMapping m;
        if (!parse_maps_line(line, &m)) continue;
        // The first mapping of each file carries the file's attributes.
        if (files.insert({m.dev, m.ino}).second &&
            !mapped_file_attrs(proc_fd, base, m, &m.attrs, &m.mnt_id)) {
            m.attrs = unknown_mapped_file(m);
            m.mnt_id = -1;
        }
        out->push_back(std::move(m));
    }
    return true;
}

void build_address_space(LiveKernel& k, const LinuxProcess& p, KAddr slot,
                         const std::vector<FileMapping>* given) {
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

    std::string base = std::to_string(p.proc_entry());
    std::vector<KAddr> entries;
    std::vector<FileMapping> read;
    if (!given && read_file_mappings(k.proc_fd(), p.proc_entry(), &read)) given = &read;
    if (given) {
        // The mount name space is read only for a file whose mount the
        // source did not tell.
        uint64_t ns = 0;
        bool ns_read = false;
        std::map<std::pair<dev_t, uint64_t>, KAddr> objects;  // one per mapped file
        for (const FileMapping& m : *given) {
            KAddr& object = objects[{m.dev, m.ino}];
            if (!object) {
                FileAttrs a = m.attrs;
                int mnt_id = m.mnt_id;
                std::string mapped = m.path;
                if (m.in_mount) {
                    // A path within its mount: joined to the mount point.
                    LiveMount* mount = mnt_id > 0 ? k.mount_by_id(mnt_id, p.proc_entry()) : nullptr;
                    std::string on = mount ? mount->mount_point : std::string();
                    if (on != "/") mapped = on + mapped;
                    if (a.nlink == 0) mapped += " (deleted)";
                }
                if (!a.known && !mapped_file_attrs(k.proc_fd(), base, m, &a, &mnt_id)) {
                    a = unknown_mapped_file(m);
                    mnt_id = -1;
                }
                std::string path;
                bool deleted = deleted_link_path(mapped, a, &path);
                KAddr vnode = 0;
                LiveMount* mount = mnt_id > 0 ? k.mount_by_id(mnt_id, p.proc_entry()) : nullptr;
                if (!mount && !ns_read) {
                    ns = k.mount_namespace(p.proc_entry());
                    ns_read = true;
                }
                if (!mount) mount = k.mount_for_path(path, m.dev, ns, p.proc_entry());
                if (mount)
                    vnode = k.vnode_for(*mount, a, path, !deleted);
                else
                    vnode = link_vnode(k, p.proc_entry(), mapped, a, -1);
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
