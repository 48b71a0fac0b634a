// The packed form of the open-file records of a process: a block that starts
// with its length, then for each record in chain order a 64-bit mask, the
// 4-byte words its low bits name, and the texts its text bits name, each
// with its NUL.
#include "records/packed.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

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

// The words of a fresh record, which a packed record leaves out. Made at
// the first call of any thread (records may be unpacked on a thread that
// measures them).
struct FreshWords {
    uint32_t words[WORDS];
    FreshWords() {
        lfile fresh;
        init_lfile(&fresh);
        memcpy(words, &fresh, sizeof words);
    }
};
const uint32_t* fresh_words() {
    static const FreshWords fresh;
    return fresh.words;
}

// A byte buffer that grows without filling what it adds.
struct Buffer {
    char* data = nullptr;
    size_t size = 0, capacity = 0;
    // Room for `more` bytes after `size`; false when memory runs out.
    bool reserve(size_t more) {
        if (size + more <= capacity) return true;
        size_t want = std::max(capacity * 2, size + more);
        auto* grown = static_cast<char*>(realloc(data, want));
        if (!grown) return false;
        data = grown;
        capacity = want;
        return true;
    }
    void release() {
        free(data);
        *this = Buffer();
    }
};

// The mask of the words of `words` that differ from `fresh`. A record is
// packed once it has been walked, so this runs once per open file: four
// words are compared at a time where the processor can.
uint64_t changed_words(const uint32_t* words, const uint32_t* fresh) {
    uint64_t mask = 0;
    size_t w = 0;
#ifdef __SSE2__
    for (; w + 4 <= WORDS; w += 4) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(words + w));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(fresh + w));
        const int same = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(a, b)));
        mask |= uint64_t(~same & 0xf) << w;
    }
#endif
    for (; w < WORDS; ++w) mask |= uint64_t(words[w] != fresh[w]) << w;
    return mask;
}

// Appends the packed form of `lf` to `out`; false when memory runs out.
bool pack_one(const lfile* lf, Buffer* out) {
    const uint32_t* fresh = fresh_words();
    uint32_t words[WORDS];
    memcpy(words, lf, sizeof words);
    const char* text[3] = {lf->dev_text, lf->name, lf->name_addition};
    size_t text_len[3], texts = 0;
    for (size_t i = 0; i < 3; ++i) texts += text_len[i] = text[i] ? strlen(text[i]) + 1 : 0;
    if (!out->reserve(sizeof(uint64_t) + sizeof words + texts)) return false;
    const uint64_t mask_words = changed_words(words, fresh) & PLAIN;
    uint64_t mask = mask_words;
    char* p = out->data + out->size + sizeof mask;
    for (uint64_t m = mask_words; m; m &= m - 1) {
        memcpy(p, &words[__builtin_ctzll(m)], 4);
        p += 4;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!text[i]) continue;
        mask |= uint64_t(1) << TEXT_WORDS[i];
        memcpy(p, text[i], text_len[i]);
        p += text_len[i];
    }
    memcpy(out->data + out->size, &mask, sizeof mask);
    out->size = static_cast<size_t>(p - out->data);
    return true;
}

}  // namespace

namespace {

void (*Packing)(lproc* lp, const char* block) = nullptr;

// The packed block of the records on lp->files; null when memory runs out.
char* packed_block(const lproc* lp) {
    static Buffer buf;  // reused: it grows to the largest process
    buf.size = sizeof(size_t);
    if (!buf.reserve(0)) return nullptr;
    for (const lfile* lf = lp->files; lf; lf = lf->next)
        if (!pack_one(lf, &buf)) return nullptr;
    auto* block = static_cast<char*>(malloc(buf.size));
    if (!block) return nullptr;
    memcpy(buf.data, &buf.size, sizeof buf.size);
    memcpy(block, buf.data, buf.size);
    if (buf.capacity > (size_t(1) << 20)) buf.release();  // after one huge process
    return block;
}

// Fills `lf` from the packed record at `in`; where the next one begins.
const char* unpack_one(const char* in, lfile* lf) {
    uint64_t mask;
    memcpy(&mask, in, sizeof mask);
    in += sizeof mask;
    // The fresh record, then the words that the mask names, in place.
    auto* words = reinterpret_cast<char*>(lf);
    memcpy(words, fresh_words(), sizeof(lfile));
    for (uint64_t m = mask & PLAIN; m; m &= m - 1) {
        memcpy(words + 4 * __builtin_ctzll(m), in, 4);
        in += 4;
    }
    for (size_t i = 0; i < 3; ++i) {
        if (!(mask & (uint64_t(1) << TEXT_WORDS[i]))) continue;
        *text_slot(lf, i) = const_cast<char*>(in);
        in += strlen(in) + 1;
    }
    lf->next = nullptr;
    return in;
}

}  // namespace

void on_packing(void (*packing)(lproc* lp, const char* block)) { Packing = packing; }

void pack_lfiles(lproc* lp) {
    if (!lp->files || lp->packed) return;
    char* block = packed_block(lp);
    if (Packing) Packing(lp, block);
    if (!block) return;  // the records stay as they are
    free_lfiles(lp);
    lp->packed = block;
}

PackedRecords::PackedRecords(const char* packed) {
    size_t len;
    memcpy(&len, packed, sizeof len);
    at_ = packed + sizeof len;
    end_ = packed + len;
}

size_t PackedRecords::next(lfile* records, size_t most) {
    size_t count = 0;
    while (count < most && at_ < end_) {
        at_ = unpack_one(at_, &records[count]);
        if (count) records[count - 1].next = &records[count];
        ++count;
    }
    return count;
}

namespace {

// The process unpacked last and the last of its records: giving them back
// puts the whole chain on the free list at once.
const lproc* Unpacked = nullptr;
lfile* UnpackedLast = nullptr;

}  // namespace

void unpack_lfiles(lproc* lp) {
    if (!lp->packed || lp->files) return;
    size_t len;
    memcpy(&len, lp->packed, sizeof len);
    const char* in = lp->packed + sizeof len;
    const char* const end = lp->packed + len;
    lfile* last = nullptr;
    while (in < end) {
        lfile* lf = new_lfile();
        if (!lf) {
            fprintf(stderr, "%s: no local file space at PID %d\n", Pn, lp->pid);
            Exit(1);
        }
        in = unpack_one(in, lf);
        if (last)
            last->next = lf;
        else
            lp->files = lf;
        last = lf;
    }
    Unpacked = lp;
    UnpackedLast = last;
}

void drop_unpacked(lproc* lp) {
    if (!lp->packed || !lp->files) return;
    if (lp == Unpacked && UnpackedLast) {
        // The texts are the packed block's: the records go back as they are.
        free_lfile_chain(lp->files, UnpackedLast);
        lp->files = nullptr;
    } else {
        free_lfiles(lp);
    }
    Unpacked = nullptr;
    UnpackedLast = nullptr;
}

size_t packed_size(const lproc* lp) {
    size_t len = 0;
    if (lp->packed) memcpy(&len, lp->packed, sizeof len);
    return len;
}
