# Host kernels compiled once per instruction set, the best chosen at run time (src/core/HostTarget.h).
#
#   pinpoint_add_host_kernels(<subsystem> SOURCES <file>... DEPENDS <subsystem>...)
#
# compiles the sources (units that list body types with PINPOINT_HOST_ITEMS) once per host target,
# with the target's -march and PINPOINT_HOST_TARGET_NS naming its namespace, and links the result
# into pinpoint_<subsystem>. pinpoint_add_subsystem calls it for the sources in a host_kernels/
# folder. The objects of one target are first joined into one relocatable object
# whose only global symbols are those of the target's namespace: the compiler emits its own copy of
# every inline function and template a unit uses (the models, the estimator, oneTBB's loops, the
# standard library), and a linker that merged those copies across targets could hand AVX-512 code
# to a baseline caller.
#
# Targets: the baseline (the compiler's default, or PINPOINT_HOST_ARCH) always; x86-64-v3 and
# x86-64-v4 on x86-64 when PINPOINT_HOST_ARCH is empty.
find_package(hwy REQUIRED)

if(NOT PINPOINT_HOST_ARCH AND CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(PINPOINT_HOST_TARGETS baseline v3 v4)
  add_compile_definitions(PINPOINT_HOST_TARGETS_X86)
else()
  set(PINPOINT_HOST_TARGETS baseline)
endif()
# The wider targets compute what the baseline computes, to the bit: the same 16-byte lanes (so the
# same order of every sum) and no multiply-add contracted into one rounding. A table is then the
# same on every machine; PINPOINT_HOST_ARCH builds trade that for wider lanes and contraction.
set(pinpoint_host_target_flags_baseline "")
set(pinpoint_same_results -ffp-contract=off -DPINPOINT_BASELINE_LANES)
set(pinpoint_host_target_flags_v3 -march=x86-64-v3 ${pinpoint_same_results})
set(pinpoint_host_target_flags_v4 -march=x86-64-v4 ${pinpoint_same_results})

function(pinpoint_add_host_kernels subsystem)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPENDS" ${ARGN})
  set(sealed_objects "")
  foreach(target IN LISTS PINPOINT_HOST_TARGETS)
    set(units pinpoint_${subsystem}_kernels_${target})
    add_library(${units} OBJECT ${ARG_SOURCES})
    target_include_directories(${units} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
    target_compile_definitions(${units} PRIVATE PINPOINT_HOST_TARGET_NS=host_target_${target})
    target_compile_options(${units} PRIVATE ${pinpoint_host_target_flags_${target}}
                           -Wall -Wextra -Wno-unused-parameter)
    foreach(dep IN LISTS ARG_DEPENDS)
      # Usage requirements only (include paths, definitions, TBB): an object library takes no
      # objects from the object libraries it links.
      target_link_libraries(${units} PRIVATE pinpoint_${dep})
    endforeach()
    set(sealed ${CMAKE_CURRENT_BINARY_DIR}/${units}.o)
    string(LENGTH "host_target_${target}" length)
    add_custom_command(
      OUTPUT ${sealed}
      COMMAND ${CMAKE_COMMAND} -DLINKER=${CMAKE_LINKER} -DOBJCOPY=${CMAKE_OBJCOPY} -DNM=${CMAKE_NM}
              "-DOBJECTS=$<TARGET_OBJECTS:${units}>" -DOUTPUT=${sealed}
              -DKEEP=_ZN8pinpoint${length}host_target_${target}
              -P ${PROJECT_SOURCE_DIR}/cmake/SealHostKernels.cmake
      DEPENDS ${units} $<TARGET_OBJECTS:${units}> ${PROJECT_SOURCE_DIR}/cmake/SealHostKernels.cmake
      COMMENT "Joining the ${target} host kernels of ${subsystem}"
      VERBATIM)
    list(APPEND sealed_objects ${sealed})
  endforeach()
  set_source_files_properties(${sealed_objects} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  add_library(pinpoint_${subsystem}_kernels STATIC ${sealed_objects})
  set_target_properties(pinpoint_${subsystem}_kernels PROPERTIES LINKER_LANGUAGE CXX)
  target_link_libraries(pinpoint_${subsystem} PUBLIC pinpoint_${subsystem}_kernels)
endfunction()
