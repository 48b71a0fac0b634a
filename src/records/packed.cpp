// The packed form of the open-file records of a process: a block that starts
// with its length, then for each record in chain order a 64-bit mask, the
// 4-byte words its low bits name, and the texts its text bits name, each
// with its NUL.
#include "records/packed.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "app/driver.h"
#include "app/settings.h"

namespace {

constexpr size_t WORDS = sizeof(lfile) / 4;
static_assert(sizeof(lfile) % 4 == 0 && WORDS <= 64, "a record's words fit one mask");

constexpr size_t word_of(size_t offset) { return offset / 4; }
// The owned texts, in the order their bytes follow the words. Each is
// named by the mask bit of its pointer's first word.
constexpr size_t TEXT_WORDS[] = {word_of(offsetof(lfile, dev_text)), word_of(offsetof(lfile, name)),
                                 word_of(offsetof(lfile, name_addition))};
static_assert(offsetof(lfile, dev_text) % 8 == 0 && offsetof(lfile, name) % 8 == 0 &&
                  offsetof(lfile, name_addition) % 8 == 0 && offsetof(lfile, next) % 8 == 0,
              "pointers fill whole words");

// The words that are kept as they are: all but the texts' pointers and the
// chain link (both words of each).
constexpr uint64_t plain_words() {
    uint64_t mask = WORDS == 64 ? ~uint64_t(0) : (uint64_t(1) << WORDS) - 1;
    for (size_t w : TEXT_WORDS) mask &= ~(uint64_t(3) << w);
    mask &= ~(uint64_t(3) << word_of(offsetof(lfile, next)));
    return mask;
}
constexpr uint64_t PLAIN = plain_words();

char** text_slot(lfile* lf, size_t i) {
    char** slots[] = {&lf->dev_text, &lf->name, &lf->name_addition};
    return slots[i];
}

// The words of a fresh record, which a packed record leaves out.
const uint32_t* fresh_words() {
    static uint32_t words[WORDS];
    static bool made = false;
    if (!made) {
        lfile fresh;
        init_lfile(&fresh);
        memcpy(words, &fresh, sizeof words);
        made = true;
    }
    return words;
}

// Appends the packed form of `lf` to `out`.
void pack_one(const lfile* lf, std::vector<char>* out) {
    const uint32_t* fresh = fresh_words();
    uint32_t words[WORDS];
    memcpy(words, lf, sizeof words);
    size_t texts = 0;
    const char* text[3];
    size_t text_len[3];
    for (size_t i = 0; i < 3; ++i) {
        text[i] = *text_slot(const_cast<lfile*>(lf), i);
        text_len[i] = text[i] ? strlen(text[i]) + 1 : 0;
        texts += text_len[i];
    }
    size_t at = out->size();
    out->resize(at + sizeof(uint64_t) + sizeof words + texts);
    char* p = out->data() + at + sizeof(uint64_t);
    uint64_t mask = 0;
    for (uint64_t m = PLAIN; m; m &= m - 1) {
        unsigned w = static_cast<unsigned>(__builtin_ctzll(m));
        if (words[w] == fresh[w]) continue;
        mask |= uint64_t(1) << w;
        memcpy(p, &words[w], 4);
        p += 4;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!text[i]) continue;
        mask |= uint64_t(1) << TEXT_WORDS[i];
        memcpy(p, text[i], text_len[i]);
        p += text_len[i];
    }
    memcpy(out->data() + at, &mask, sizeof mask);
    out->resize(static_cast<size_t>(p - out->data()));
}

}  // namespace

void pack_lfiles(lproc* lp) {
    if (!lp->files || lp->packed) return;
    static std::vector<char> buf;  // reused: it grows to the largest process
    buf.assign(sizeof(size_t), 0);
    for (const lfile* lf = lp->files; lf; lf = lf->next) pack_one(lf, &buf);
    auto* block = static_cast<char*>(malloc(buf.size()));
    if (!block) return;  // the records stay as they are
    size_t len = buf.size();
    memcpy(buf.data(), &len, sizeof len);
    memcpy(block, buf.data(), len);
    if (buf.capacity() > (size_t(1) << 20)) std::vector<char>().swap(buf);  // one huge process
    free_lfiles(lp);
    lp->packed = block;
}

void unpack_lfiles(lproc* lp) {
    if (!lp->packed || lp->files) return;
    const uint32_t* fresh = fresh_words();
    size_t len;
    memcpy(&len, lp->packed, sizeof len);
    char* in = lp->packed + sizeof len;
    char* const end = lp->packed + len;
    lfile* last = nullptr;
    while (in < end) {
        lfile* lf = new_lfile();
        if (!lf) {
            fprintf(stderr, "%s: no local file space at PID %d\n", Pn, lp->pid);
            Exit(1);
        }
        uint64_t mask;
        memcpy(&mask, in, sizeof mask);
        in += sizeof mask;
        uint32_t words[WORDS];
        memcpy(words, fresh, sizeof words);
        for (uint64_t m = mask & PLAIN; m; m &= m - 1) {
            memcpy(&words[__builtin_ctzll(m)], in, 4);
            in += 4;
        }
        memcpy(static_cast<void*>(lf), words, sizeof words);
        for (size_t i = 0; i < 3; ++i) {
            if (!(mask & (uint64_t(1) << TEXT_WORDS[i]))) continue;
            *text_slot(lf, i) = in;
            in += strlen(in) + 1;
        }
        lf->next = nullptr;
        if (last)
            last->next = lf;
        else
            lp->files = lf;
        last = lf;
    }
}

void drop_unpacked(lproc* lp) {
    if (lp->packed) free_lfiles(lp);
}

size_t packed_size(const lproc* lp) {
    size_t len = 0;
    if (lp->packed) memcpy(&len, lp->packed, sizeof len);
    return len;
}
