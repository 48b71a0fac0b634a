// The one conversion of a Linux device number into the listing's 32-bit
// form (major = bits 8-15, minor = the rest). Every Linux dev_t that enters
// the program passes through it.
#pragma once

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstdint>

// Linux has a 12-bit major and a 20-bit minor. The low 8 bits of the major
// go to bits 8-15 and its high 4 bits to bits 28-31; the low 8 bits of the
// minor stay in bits 0-7 and its high 12 bits go to bits 16-27. The mapping
// is injective, and devices with major < 256 and minor < 256 keep their
// familiar "major,minor" reading.
inline uint32_t linux_dev_to_kdev(dev_t d) {
    uint32_t maj = major(d) & 0xfffu;
    uint32_t min = minor(d) & 0xfffffu;
    return ((maj & 0xffu) << 8) | ((maj >> 8) << 28) | (min & 0xffu) | ((min >> 8) << 16);
}

// The listing's major and minor numbers of a 32-bit device number.
inline uint32_t kdev_major(uint32_t d) { return (d >> 8) & 0xffu; }
inline uint32_t kdev_minor(uint32_t d) { return d & 0xffff00ffu; }
