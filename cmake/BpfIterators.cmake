# The kernel iterators of the BPF source: platform/bpf/*.bpf.c, compiled
# for the BPF target against a vmlinux.h dumped from the building machine's
# kernel BTF (CO-RE: each object relocates its field accesses to the kernel
# it is loaded on), and each embedded twice: as a light skeleton (a loader
# program that has the kernel relocate and load the program) and as a
# libbpf skeleton (libbpf relocates in this process), for kernels that
# cannot.
find_program(VRIX_BPF_CLANG NAMES clang clang-14 REQUIRED)
find_program(VRIX_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin REQUIRED)
pkg_check_modules(LIBBPF REQUIRED IMPORTED_TARGET libbpf)

set(VRIX_BTF_FILE /sys/kernel/btf/vmlinux CACHE FILEPATH
  "The kernel BTF that the iterators' vmlinux.h is dumped from")
set(VRIX_BPF_OUT ${PROJECT_BINARY_DIR}/generated/bpf)
file(MAKE_DIRECTORY ${VRIX_BPF_OUT})

add_custom_command(OUTPUT ${VRIX_BPF_OUT}/vmlinux.h
  COMMAND ${VRIX_BPFTOOL} btf dump file ${VRIX_BTF_FILE} format c > ${VRIX_BPF_OUT}/vmlinux.h.tmp
  COMMAND ${CMAKE_COMMAND} -E rename ${VRIX_BPF_OUT}/vmlinux.h.tmp ${VRIX_BPF_OUT}/vmlinux.h
  COMMENT "Dumping the kernel's BTF types for the BPF iterators"
  VERBATIM)

# Each iterator (tasks, files, mappings: platform/bpf/NAME.bpf.c) is an
# object of its own, so that the three load side by side. The kernel's types
# embed named structures anonymously, which the dumped header writes as
# Microsoft-style anonymous members. The light skeletons of Debian's bpftool
# set up global data with calls its libbpf headers declare otherwise, so the
# programs keep no global data (no variables, no constant tables): their
# state is in maps.
set(VRIX_BPF_HEADERS ${PROJECT_SOURCE_DIR}/platform/bpf/records.h
  ${PROJECT_SOURCE_DIR}/platform/bpf/iter_context.bpf.h
  ${PROJECT_SOURCE_DIR}/platform/bpf/iterator.bpf.h
  ${PROJECT_SOURCE_DIR}/platform/bpf/file_facts.bpf.h
  ${PROJECT_SOURCE_DIR}/platform/bpf/socket_ends.bpf.h)
set(VRIX_BPF_SKELETONS)
foreach(iter tasks files mappings)
  set(obj ${VRIX_BPF_OUT}/${iter}.bpf.o)
  add_custom_command(OUTPUT ${obj}
    COMMAND ${VRIX_BPF_CLANG} -target bpf -O2 -g -D__TARGET_ARCH_x86
      -fms-extensions -Wno-microsoft-anon-tag -Wno-missing-declarations
      -I${VRIX_BPF_OUT} -I${PROJECT_SOURCE_DIR}/platform/bpf
      -c ${PROJECT_SOURCE_DIR}/platform/bpf/${iter}.bpf.c -o ${obj}
    DEPENDS ${PROJECT_SOURCE_DIR}/platform/bpf/${iter}.bpf.c ${VRIX_BPF_HEADERS}
      ${VRIX_BPF_OUT}/vmlinux.h
    COMMENT "Compiling the BPF ${iter} iterator"
    VERBATIM)

  set(skel ${VRIX_BPF_OUT}/${iter}.skel.h)
  add_custom_command(OUTPUT ${skel}
    COMMAND ${VRIX_BPFTOOL} gen skeleton ${obj} name vrix_${iter} > ${skel}.tmp
    COMMAND ${CMAKE_COMMAND} -E rename ${skel}.tmp ${skel}
    DEPENDS ${obj}
    COMMENT "Making the BPF ${iter} iterator's skeleton"
    VERBATIM)

  set(lskel ${VRIX_BPF_OUT}/${iter}.lskel.h)
  add_custom_command(OUTPUT ${lskel}
    COMMAND ${VRIX_BPFTOOL} gen skeleton -L ${obj} name vrix_light_${iter} > ${lskel}.tmp
    COMMAND sh -c "! grep -q skel_prep_map_data \"$0\" || { echo \"$1: the BPF iterators must keep no global data (variables or constant tables): keep it in maps\" >&2; exit 1; }"
      ${lskel}.tmp ${PROJECT_SOURCE_DIR}/platform/bpf/${iter}.bpf.c
    COMMAND ${CMAKE_COMMAND} -E rename ${lskel}.tmp ${lskel}
    DEPENDS ${obj}
    COMMENT "Making the BPF ${iter} iterator's light skeleton"
    VERBATIM)
  list(APPEND VRIX_BPF_SKELETONS ${skel} ${lskel})
endforeach()

# The one process's sockets program (platform/bpf/process_sockets.bpf.c):
# a light skeleton alone; where the kernel cannot load it, the sockets are
# asked of the socket diagnostics.
add_custom_command(OUTPUT ${VRIX_BPF_OUT}/process_sockets.bpf.o
  COMMAND ${VRIX_BPF_CLANG} -target bpf -O2 -g -D__TARGET_ARCH_x86
    -fms-extensions -Wno-microsoft-anon-tag -Wno-missing-declarations
    -I${VRIX_BPF_OUT} -I${PROJECT_SOURCE_DIR}/platform/bpf
    -c ${PROJECT_SOURCE_DIR}/platform/bpf/process_sockets.bpf.c
    -o ${VRIX_BPF_OUT}/process_sockets.bpf.o
  DEPENDS ${PROJECT_SOURCE_DIR}/platform/bpf/process_sockets.bpf.c
    ${VRIX_BPF_HEADERS} ${VRIX_BPF_OUT}/vmlinux.h
  COMMENT "Compiling the BPF program of one process's sockets"
  VERBATIM)

add_custom_command(OUTPUT ${VRIX_BPF_OUT}/process_sockets.lskel.h
  COMMAND ${VRIX_BPFTOOL} gen skeleton -L ${VRIX_BPF_OUT}/process_sockets.bpf.o
    name vrix_process_sockets > ${VRIX_BPF_OUT}/process_sockets.lskel.h.tmp
  COMMAND sh -c "! grep -q skel_prep_map_data \"$0\" || { echo \"$1: the BPF programs must keep no global data (variables or constant tables): keep it in maps\" >&2; exit 1; }"
    ${VRIX_BPF_OUT}/process_sockets.lskel.h.tmp
    ${PROJECT_SOURCE_DIR}/platform/bpf/process_sockets.bpf.c
  COMMAND ${CMAKE_COMMAND} -E rename ${VRIX_BPF_OUT}/process_sockets.lskel.h.tmp
    ${VRIX_BPF_OUT}/process_sockets.lskel.h
  DEPENDS ${VRIX_BPF_OUT}/process_sockets.bpf.o
  COMMENT "Making the light skeleton of one process's sockets"
  VERBATIM)

add_custom_target(vrix_bpf_skeleton
  DEPENDS ${VRIX_BPF_SKELETONS} ${VRIX_BPF_OUT}/process_sockets.lskel.h)

# The light skeleton is C (it does arithmetic on void pointers), so it is
# wrapped in a C file of its own.
target_sources(vrixlib PRIVATE ${PROJECT_SOURCE_DIR}/platform/bpf/light_skeleton.c)
