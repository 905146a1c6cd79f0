# One object library per subsystem (src/<name>/), so a subsystem and its tests build without the
# others. libpinpoint.so is assembled from all of them in src/CMakeLists.txt.
#
#   pinpoint_add_subsystem(<name> [DEPENDS <subsystem>...] [EXTRA_SOURCES <file>...] [EXCLUDE <regex>])
#
# Sources are every .cpp and .cu under src/<name>/ (recursively). In the host build .cu files are
# compiled as C++: they hold the device launches, which the host runtime emulates. The sources in a
# host_kernels/ folder are compiled once per host target instead (PinpointHostTargets.cmake).
set_property(GLOBAL PROPERTY PINPOINT_SUBSYSTEMS "")

function(pinpoint_set_cu_language)
  if(NOT PINPOINT_DEVICE STREQUAL "cuda")
    foreach(file IN LISTS ARGN)
      if(file MATCHES "\\.cu$")
        set_source_files_properties(${file} PROPERTIES LANGUAGE CXX COMPILE_OPTIONS "-xc++")
      endif()
    endforeach()
  endif()
endfunction()

function(pinpoint_add_subsystem name)
  cmake_parse_arguments(ARG "" "EXCLUDE" "DEPENDS;EXTRA_SOURCES" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cu)
  if(ARG_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  list(APPEND sources ${ARG_EXTRA_SOURCES})
  set(host_kernels ${sources})
  list(FILTER host_kernels INCLUDE REGEX "/host_kernels/[^/]*\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "/host_kernels/[^/]*\\.cpp$")
  pinpoint_set_cu_language(${sources})
  set(target pinpoint_${name})
  add_library(${target} OBJECT ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(${target} PUBLIC PINPOINT_BUILDING_LIBRARY)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wno-unused-parameter>)
  target_link_libraries(${target} PUBLIC TBB::tbb Threads::Threads)
  if(PINPOINT_DEVICE STREQUAL "cuda")
    target_compile_definitions(${target} PUBLIC PINPOINT_DEVICE_CUDA)
    target_link_libraries(${target} PUBLIC CUDA::cudart CUDA::cufft)
    set_target_properties(${target} PROPERTIES CUDA_SEPARABLE_COMPILATION OFF)
  endif()
  foreach(dep IN LISTS ARG_DEPENDS)
    target_link_libraries(${target} PUBLIC pinpoint_${dep})
  endforeach()
  if(host_kernels)
    pinpoint_add_host_kernels(${name} SOURCES ${host_kernels} DEPENDS core ${ARG_DEPENDS})
  endif()
  set_property(GLOBAL APPEND PROPERTY PINPOINT_SUBSYSTEMS ${name})
endfunction()

# Test executable for one subsystem: every .cpp/.cu under tests/<name>/, linked against the
# subsystem's objects (and those it depends on; a header-only subsystem has none) and GoogleTest.
function(pinpoint_add_tests name)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.cu)
  pinpoint_set_cu_language(${sources})
  set(target test_${name})
  add_executable(${target} ${sources})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  if(TARGET pinpoint_${name})
    target_link_libraries(${target} PRIVATE pinpoint_${name})
  endif()
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS ${name} TIMEOUT 600)
endfunction()
