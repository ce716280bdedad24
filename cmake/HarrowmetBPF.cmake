# The connect-time flow owner programs (eBPF, CO-RE). Their kernel types come from a BTF file:
# HARROWMET_BPF_BTF names it (default: this machine's when it has one). With none, or without clang,
# bpftool or libbpf, the programs are left out and the network service uses its /proc look-up only.
if(EXISTS /sys/kernel/btf/vmlinux)
  set(_harrowmet_default_btf /sys/kernel/btf/vmlinux)
else()
  set(_harrowmet_default_btf "")
endif()
set(HARROWMET_BPF_BTF "${_harrowmet_default_btf}" CACHE FILEPATH
    "Kernel BTF (vmlinux) the eBPF programs are built against; empty leaves them out")

# Sets HARROWMET_BPF_ENABLED and, when on, adds the skeleton of `source` (called once per program) (<Name>.skel.h, its C names
# beginning with `skeleton`) to `target`.
function(harrowmet_bpf_programs target source skeleton)
  set(HARROWMET_BPF_ENABLED OFF PARENT_SCOPE)
  if(NOT HARROWMET_BPF_BTF)
    message(STATUS "eBPF flow owners: no kernel BTF given, left out")
    return()
  endif()
  if(NOT EXISTS "${HARROWMET_BPF_BTF}")
    message(STATUS "eBPF flow owners: ${HARROWMET_BPF_BTF} not found, left out")
    return()
  endif()
  find_program(HARROWMET_CLANG NAMES clang clang-16 clang-15 clang-14)
  find_program(HARROWMET_BPFTOOL NAMES bpftool PATHS /usr/sbin /sbin)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(LIBBPF IMPORTED_TARGET libbpf)
  if(NOT HARROWMET_CLANG OR NOT HARROWMET_BPFTOOL OR NOT LIBBPF_FOUND)
    message(STATUS "eBPF flow owners: needs clang, bpftool and libbpf-dev, left out")
    return()
  endif()
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
    set(arch x86)
  elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "aarch64|arm64")
    set(arch arm64)
  else()
    message(STATUS "eBPF flow owners: no register layout known for ${CMAKE_SYSTEM_PROCESSOR}, left out")
    return()
  endif()

  set(out ${CMAKE_CURRENT_BINARY_DIR}/bpf)
  get_filename_component(name ${source} NAME_WE)
  get_filename_component(folder ${source} DIRECTORY)
  file(MAKE_DIRECTORY ${out})
  # A target may hold several programs: their kernel types are made once.
  get_property(types_made DIRECTORY PROPERTY HARROWMET_BPF_KERNEL_TYPES)
  if(NOT types_made)
    add_custom_command(
      OUTPUT ${out}/vmlinux.h
      COMMAND ${HARROWMET_BPFTOOL} btf dump file ${HARROWMET_BPF_BTF} format c > ${out}/vmlinux.h.part
      COMMAND ${CMAKE_COMMAND} -E rename ${out}/vmlinux.h.part ${out}/vmlinux.h
      DEPENDS ${HARROWMET_BPF_BTF}
      COMMENT "Kernel types for the eBPF programs from ${HARROWMET_BPF_BTF}")
    set_property(DIRECTORY PROPERTY HARROWMET_BPF_KERNEL_TYPES ON)
  endif()
  file(GLOB headers CONFIGURE_DEPENDS ${folder}/*.h)
  add_custom_command(
    OUTPUT ${out}/${name}.bpf.o
    COMMAND ${HARROWMET_CLANG} -g -O2 -target bpf -D__TARGET_ARCH_${arch} -Wall
            -I${out} -I${folder} -c ${source} -o ${out}/${name}.bpf.o
    DEPENDS ${source} ${headers} ${out}/vmlinux.h
    COMMENT "eBPF programs ${name}")
  add_custom_command(
    OUTPUT ${out}/${name}.skel.h
    COMMAND ${HARROWMET_BPFTOOL} gen skeleton ${out}/${name}.bpf.o name ${skeleton} > ${out}/${name}.skel.h.part
    COMMAND ${CMAKE_COMMAND} -E rename ${out}/${name}.skel.h.part ${out}/${name}.skel.h
    DEPENDS ${out}/${name}.bpf.o
    COMMENT "eBPF skeleton ${name}")
  add_custom_target(${target}${name}BPFSkeleton DEPENDS ${out}/${name}.skel.h)
  add_dependencies(${target} ${target}${name}BPFSkeleton)
  target_include_directories(${target} PRIVATE ${out})
  target_compile_definitions(${target} PRIVATE HARROWMET_HAVE_BPF=1)
  target_link_libraries(${target} PUBLIC PkgConfig::LIBBPF)
  message(STATUS "eBPF flow owners: built against ${HARROWMET_BPF_BTF}")
  set(HARROWMET_BPF_ENABLED ON PARENT_SCOPE)
endfunction()
