// An allocator that takes its memory straight from the kernel, in whole
// pages, and gives it straight back: for large blocks that a background
// thread fills and another thread frees. Memory malloc gave such a thread
// stays in that thread's own pool when it is freed, for whichever thread
// gets the pool next; a repeated listing would leave a pool's worth behind
// at every cycle.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

// The leak checker of a sanitizer build looks for pointers in the heap,
// the stacks and the data segments only: these pages are shown to it, so
// that what their records own is not taken for lost.
#if defined(__SANITIZE_ADDRESS__)
#define VRIX_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRIX_LEAK_CHECKED 1
#endif
#endif
#ifdef VRIX_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

template <class T>
struct PageAllocator {
    using value_type = T;
    PageAllocator() = default;
    template <class U>
    PageAllocator(const PageAllocator<U>&) {}

    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_alloc();
        void* p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
#ifdef VRIX_LEAK_CHECKED
        __lsan_register_root_region(p, n * sizeof(T));
#endif
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
#ifdef VRIX_LEAK_CHECKED
        __lsan_unregister_root_region(p, n * sizeof(T));
#endif
        munmap(p, n * sizeof(T));
    }

    template <class U>
    bool operator==(const PageAllocator<U>&) const {
        return true;
    }
    template <class U>
    bool operator!=(const PageAllocator<U>&) const {
        return false;
    }
};
