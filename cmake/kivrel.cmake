# Helpers shared by every crate.

set(KIVREL_WARNINGS -Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
set(KIVREL_SHARED_DIR "${CMAKE_SOURCE_DIR}/../shared" CACHE PATH "Shared test data (test ROMs)")
if(KIVREL_TESTS AND NOT IS_DIRECTORY "${KIVREL_SHARED_DIR}/testroms")
  message(STATUS "No test ROMs at ${KIVREL_SHARED_DIR}/testroms: the tests that run them will report themselves "
                 "skipped (set KIVREL_SHARED_DIR to the folder that holds testroms/)")
endif()

# kivrel_library(<target> [DEPS <targets or libs>...] [PRIVATE_DEPS ...])
# Builds crates/<crate>/src/**/*.cpp into a static library; headers under include/.
# A crate without sources becomes an interface library.
function(kivrel_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/src/*.c")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include" PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_compile_options(${name} PRIVATE ${KIVREL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# kivrel_test(<name> SOURCES <files...> LABELS <labels...> [DEPS ...] [TIMEOUT secs])
# One GoogleTest executable whose cases become CTest tests carrying the labels. Each is linked with the
# loopback guard (tools/test-support): a download for a host beyond loopback fails the test that made it.
function(kivrel_test name)
  if(NOT KIVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LABELS;DEPS" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${KIVREL_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main kivrel_loopback_guard)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tools/test-support")
  target_compile_definitions(${name} PRIVATE
    KIVREL_SHARED_DIR="${KIVREL_SHARED_DIR}"
    KIVREL_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    KIVREL_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  # The labels are set once the tests are known: the discovery script's properties would split a
  # list of several labels into property names.
  set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake")
  file(WRITE "${labels_file}"
       "if(${name}_TESTS)\n  set_tests_properties(\${${name}_TESTS} PROPERTIES LABELS \"${ARG_LABELS}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
endfunction()

# kivrel_bench(<name> SOURCES <files...> [DEPS ...]): a Google Benchmark program run by `make bench`.
function(kivrel_bench name)
  if(NOT KIVREL_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_include_directories(${name} PRIVATE "${CMAKE_SOURCE_DIR}/tools/test-support")
  set_property(GLOBAL APPEND PROPERTY KIVREL_BENCHES ${name})
endfunction()

# kivrel_romrun_test(NAME <test> ROM <path under testroms> [LINKED <second ROM under testroms>]
#                    [ARGS <romrun options>...] EXPECT_REGEX <regex> [REJECT_REGEX <regex>]
#                    [LABELS ...] [TIMEOUT secs])
# Runs romrun on a copy of the ROM in a folder of its own and passes when romrun exits 0, its
# output matches EXPECT_REGEX and does not match REJECT_REGEX. Core crates call it for their
# test ROM suites; the tests also carry the label "testroms".
function(kivrel_romrun_test)
  if(NOT KIVREL_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "NAME;ROM;LINKED;EXPECT_REGEX;REJECT_REGEX;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT ARG_NAME OR NOT ARG_ROM OR NOT DEFINED ARG_EXPECT_REGEX)
    message(FATAL_ERROR "kivrel_romrun_test needs NAME, ROM and EXPECT_REGEX")
  endif()
  set(rom "${KIVREL_SHARED_DIR}/testroms/${ARG_ROM}")
  if(NOT EXISTS "${rom}")
    # Registered anyway, as a test that reports itself skipped with the reason.
    if(NOT IS_DIRECTORY "${KIVREL_SHARED_DIR}/testroms")
      set(reason "no test ROMs at ${KIVREL_SHARED_DIR}/testroms (configure with -DKIVREL_SHARED_DIR=<folder that holds testroms/>; see the README)")
    else()
      set(reason "no ROM at ${rom}")
    endif()
    add_test(NAME ${ARG_NAME} COMMAND ${CMAKE_COMMAND} -E echo "Skipped: ${reason}")
    set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS};testroms" SKIP_REGULAR_EXPRESSION "^Skipped: ")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  string(MAKE_C_IDENTIFIER "${ARG_NAME}" work_name)
  set(extra "")
  if(ARG_LINKED)
    list(APPEND extra "-DROM2=${KIVREL_SHARED_DIR}/testroms/${ARG_LINKED}")
  endif()
  if(DEFINED ARG_REJECT_REGEX)
    list(APPEND extra "-DREJECT_REGEX=${ARG_REJECT_REGEX}")
  endif()
  string(JOIN "|" joined ${ARG_ARGS})
  add_test(NAME ${ARG_NAME}
    COMMAND ${CMAKE_COMMAND} -DROMRUN=$<TARGET_FILE:romrun> "-DROM=${rom}" ${extra} "-DARGS=${joined}"
            "-DEXPECT_REGEX=${ARG_EXPECT_REGEX}" -DEXPECT_EXIT=0
            "-DWORK=${CMAKE_BINARY_DIR}/romrun-work/${work_name}" -P "${CMAKE_SOURCE_DIR}/cmake/romrun_check.cmake")
  set_tests_properties(${ARG_NAME} PROPERTIES LABELS "${ARG_LABELS};testroms" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# kivrel_gba_program(<out> <source.S> [DEPENDS <files>...]): a bare GBA ROM image assembled from one
# ARM source (the C preprocessor runs first) and placed at 0x08000000. Only where ARM_GCC and
# ARM_OBJCOPY were found: callers check them, and their tests skip without the program.
find_program(ARM_GCC arm-none-eabi-gcc)
find_program(ARM_OBJCOPY arm-none-eabi-objcopy)
function(kivrel_gba_program out source)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  get_filename_component(dir "${out}" DIRECTORY)
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${dir}"
    COMMAND ${ARM_GCC} -mcpu=arm7tdmi -nostdlib -nostartfiles -Wl,-Ttext=0x08000000 -Wl,--entry=0x08000000
            -x assembler-with-cpp "${source}" -o "${out}.elf"
    COMMAND ${ARM_OBJCOPY} -O binary "${out}.elf" "${out}"
    DEPENDS "${source}" ${ARG_DEPENDS} VERBATIM)
endfunction()
