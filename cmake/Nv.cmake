# Helpers shared by every CMakeLists.txt of the project.

add_library(nv_build_flags INTERFACE)
target_compile_options(nv_build_flags INTERFACE -Wall -Wextra $<$<BOOL:${NV_WERROR}>:-Werror>)
target_include_directories(nv_build_flags INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/kep/src)

if(NV_SANITIZE)
  # Every sanitizer report ends the run, so a test or fuzzer cannot pass over one.
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(NV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "NV_FUZZ needs clang (CC=clang CXX=clang++)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
  add_custom_target(fuzzers)
endif()
# Every GoogleTest binary, so that a tree that runs only the unit tests builds nothing else.
add_custom_target(unit_tests)

# nv_coroutine_workarounds(<target> | SOURCES <files>): the flags for code that holds Asio coroutines, on a whole
# target or on some of its files (in the calling folder). Two compiler faults: GCC 12 mistakes the coroutine frame
# allocator for a mismatched new/delete pair (-Wmismatched-new-delete, an error under NV_WERROR), and clang 14's
# function sanitizer cannot emit coroutine frames ("cannot represent a difference across sections").
function(nv_coroutine_workarounds)
  cmake_parse_arguments(A "" "" "SOURCES" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set(flag -Wno-mismatched-new-delete)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND (NV_FUZZ OR NV_SANITIZE))
    set(flag -fno-sanitize=function)
  else()
    return()
  endif()
  foreach(target ${A_UNPARSED_ARGUMENTS})
    target_compile_options(${target} PRIVATE ${flag})
  endforeach()
  if(A_SOURCES)
    set_property(SOURCE ${A_SOURCES} APPEND PROPERTY COMPILE_OPTIONS ${flag})
  endif()
endfunction()

# nv_library(<name> SOURCES <files> [PUBLIC <libs>] [PRIVATE <libs>] [CORE])
# A static library of one area. CORE marks a part of nv_core, which links every such part.
function(nv_library name)
  cmake_parse_arguments(A "CORE" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_link_libraries(${name} PUBLIC nv_build_flags ${A_PUBLIC} PRIVATE ${A_PRIVATE})
  if(A_CORE)
    set_property(GLOBAL APPEND PROPERTY NV_CORE_PARTS ${name})
  endif()
endfunction()

# nv_executable(<name> SOURCES <files> [LIBS <libs>])
function(nv_executable name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE nv_build_flags ${A_LIBS})
endfunction()

# nv_gtest(<name> SOURCES <files> [LIBS <libs>]): one GoogleTest binary, run by ctest as one test labelled "unit".
function(nv_gtest name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  if(NV_FUZZ)
    return()
  endif()
  # Every unit test binary reports its skips (tests/skip_report.cpp); one whose every test skipped ends with 77.
  # It also knows its checkout (tests/source_dir.cpp, the only file that sees the path, so that another clone's
  # compiler cache still serves the tests themselves).
  if(NOT TARGET nv_test_support)
    add_library(nv_test_support OBJECT ${PROJECT_SOURCE_DIR}/tests/skip_report.cpp
                                       ${PROJECT_SOURCE_DIR}/tests/source_dir.cpp)
    target_link_libraries(nv_test_support PRIVATE nv_build_flags GTest::gtest)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/source_dir.cpp PROPERTIES
      COMPILE_DEFINITIONS "NV_TEST_SOURCE_DIR=\"${PROJECT_SOURCE_DIR}\"")
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE nv_build_flags nv_test_support ${A_LIBS} GTest::gmock GTest::gtest_main)
  add_dependencies(unit_tests ${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_brief=1)
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300 SKIP_RETURN_CODE 77
    ENVIRONMENT "NV_SOURCE_DIR=${PROJECT_SOURCE_DIR};NV_BUILD_DIR=${CMAKE_BINARY_DIR};NV_CTEST_NAME=${name}")
endfunction()

# nv_fuzzer(<name> SOURCES <files> [LIBS <libs>] [SECONDS <n>] [CORPUS <dir>] [DICT <file>]): a libFuzzer target,
# built only with NV_FUZZ, run by ctest for a short time and labelled "fuzz".
function(nv_fuzzer name)
  cmake_parse_arguments(A "" "SECONDS;CORPUS;DICT" "SOURCES;LIBS" ${ARGN})
  if(NOT NV_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 5)
  endif()
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE nv_build_flags ${A_LIBS})
  add_dependencies(fuzzers ${name})
  set(args -max_total_time=${A_SECONDS} -timeout=5 -rss_limit_mb=2048 -print_final_stats=0)
  if(A_DICT)
    list(APPEND args -dict=${A_DICT})
  endif()
  if(A_CORPUS)
    list(APPEND args ${A_CORPUS})
  endif()
  add_test(NAME ${name} COMMAND ${name} ${args})
  set_tests_properties(${name} PROPERTIES LABELS fuzz TIMEOUT 120)
endfunction()

# nv_pytests(): each test_*.py in the calling folder becomes one ctest test labelled "integration", run by
# Debian's own interpreter (the first python3 on PATH may lack Debian's modules).
# nv_pytests([OWN_DISK]): one ctest per test_*.py of the folder. OWN_DISK runs them on a tmpfs of their own
# (tests/own_disk), for tests whose hub records and so must not depend on the host disk's free space.
function(nv_pytests)
  cmake_parse_arguments(PY "OWN_DISK" "" "" ${ARGN})
  if(NV_FUZZ OR NV_SANITIZE)
    return()
  endif()
  set(wrap)
  if(PY_OWN_DISK)
    list(APPEND wrap ${PROJECT_SOURCE_DIR}/tests/own_disk)
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.py)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
  string(REPLACE "/" "." rel "${rel}")
  foreach(f ${files})
    get_filename_component(stem ${f} NAME_WE)
    set(tname "py.${rel}.${stem}")
    add_test(NAME ${tname}
      COMMAND ${wrap} /usr/bin/python3 -m pytest -q -p no:cacheprovider -rfEs ${f}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/tests)
    # A module whose every test skipped ends with 77 (tests/conftest.py): ctest shows it as skipped. The limit
    # only stops a hung module: beside other builds and runs a sound one of twenty hubs may take ten minutes.
    set_tests_properties(${tname} PROPERTIES LABELS integration TIMEOUT 1800 SKIP_RETURN_CODE 77
      ENVIRONMENT "NV_SOURCE_DIR=${PROJECT_SOURCE_DIR};NV_BUILD_DIR=${CMAKE_BINARY_DIR};NVHUB_ADVERTISE=0;PYTHONDONTWRITEBYTECODE=1;NV_CTEST_NAME=${tname}")
  endforeach()
endfunction()

function(nv_add_source_folders)
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(SORT lists)
    foreach(l ${lists})
      get_filename_component(dir ${l} DIRECTORY)
      add_subdirectory(${dir})
    endforeach()
  endforeach()
endfunction()

# nv_core is the one library target of the core package: it links every part marked CORE.
function(nv_finish_core)
  get_property(parts GLOBAL PROPERTY NV_CORE_PARTS)
  target_link_libraries(nv_core INTERFACE ${parts})
endfunction()

# The layer rule, checked: no library of a domain folder of kep/src links a library of the HTTP frame, the request
# pipeline or the routes (a service stays usable without the HTTP stack above it). The daemon's folder wires them
# all and is left out. Run once every target is defined.
function(nv_check_layers)
  set(frame_folders api http routes)
  set(frame_targets)
  set(domain_targets)
  file(GLOB_RECURSE lists ${PROJECT_SOURCE_DIR}/kep/src/*/CMakeLists.txt)
  foreach(l ${lists})
    get_filename_component(dir ${l} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/kep/src ${dir})
    string(REGEX REPLACE "/.*" "" top ${rel})
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    if(top IN_LIST frame_folders)
      list(APPEND frame_targets ${targets})
    elseif(NOT top STREQUAL "daemon")
      list(APPEND domain_targets ${targets})
    endif()
  endforeach()
  foreach(t ${domain_targets})
    get_target_property(links ${t} LINK_LIBRARIES)
    get_target_property(interface ${t} INTERFACE_LINK_LIBRARIES)
    foreach(link IN LISTS links interface)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(link IN_LIST frame_targets)
        get_target_property(where ${t} SOURCE_DIR)
        message(FATAL_ERROR "${t} (${where}) links ${link}: a domain library may not link the HTTP frame, the "
                            "request pipeline or the routes; move what it needs below them")
      endif()
    endforeach()
  endforeach()
endfunction()
