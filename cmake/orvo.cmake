# orvo_part(<name> [TESTING_ONLY] [DEPS <targets>...] [LIBS <libs>...]
#           [TEST_DEPS <targets>...] [TEST_LIBS <libs>...]
#           [TESTING <files>...] [TESTING_DEPS <targets>...]
#           [TEST_OPTIONS <orvo_gtest options>...])
#
# One part: the library orvo_<name> from every *.cpp of the directory except
# *_test.cpp and the TESTING files, and, when tests are on, the GoogleTest
# program <name>_test from the *_test.cpp files, registered with CTest.
# Headers are included as "<name>/<file>.h" from internal/. Those named
# internal.h, <file>_internal.h or <file>_impl.h are the part's private
# headers, for its own files only (cmake/checks/layering_test.cpp).
#
# The part's test helpers (every *_test.h, and the TESTING files) form
# orvo_<name>_testing, which links the part and TESTING_DEPS. Only test
# programs and benchmarks link it, never orvo. A TESTING_ONLY part is test
# support as a whole: its library orvo_<name> stays out of orvo.
function(orvo_part name)
  cmake_parse_arguments(P "TESTING_ONLY" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS;TESTING;TESTING_DEPS;TEST_OPTIONS" ${ARGN})
  set(_dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB _src CONFIGURE_DEPENDS ${_dir}/*.cpp ${_dir}/*.S)
  file(GLOB _tests CONFIGURE_DEPENDS ${_dir}/*_test.cpp)
  file(GLOB _testing CONFIGURE_DEPENDS ${_dir}/*_test.h)
  foreach(_f IN LISTS P_TESTING)
    list(APPEND _testing ${_dir}/${_f})
  endforeach()
  foreach(_f IN LISTS _tests _testing)
    list(REMOVE_ITEM _src ${_f})
  endforeach()
  set(_support OFF)
  if(ORVO_TESTS OR ORVO_BENCH OR ORVO_TSAN)
    set(_support ON)
  endif()
  # Every part stands on the base toolkit, so every part's tests and test
  # helpers may use its test helpers.
  if(NOT name STREQUAL "base")
    list(APPEND P_TESTING_DEPS orvo_base_testing)
  endif()

  if(P_TESTING_ONLY)
    if(NOT _support)
      return()
    endif()
    add_library(orvo_${name} STATIC ${_src} ${_testing})
    target_link_libraries(orvo_${name} PUBLIC ${P_DEPS} ${P_LIBS} ${P_TESTING_DEPS} GTest::gtest)
    set_property(GLOBAL APPEND PROPERTY ORVO_TESTING orvo_${name})
    set(_own orvo_${name})
  else()
    add_library(orvo_${name} STATIC ${_src})
    target_link_libraries(orvo_${name} PUBLIC ${P_DEPS} ${P_LIBS})
    set_property(GLOBAL APPEND PROPERTY ORVO_PARTS orvo_${name})
    set(_own orvo_${name})
    if(_support AND _testing)
      set(_testing_src ${_testing})
      list(FILTER _testing_src INCLUDE REGEX "\\.cpp$")
      if(_testing_src)
        add_library(orvo_${name}_testing STATIC ${_testing})
        target_link_libraries(orvo_${name}_testing PUBLIC orvo_${name} ${P_TESTING_DEPS} GTest::gmock GTest::gtest)
      else()
        add_library(orvo_${name}_testing INTERFACE ${_testing})
        target_link_libraries(orvo_${name}_testing INTERFACE orvo_${name} ${P_TESTING_DEPS} GTest::gmock GTest::gtest)
      endif()
      set_property(GLOBAL APPEND PROPERTY ORVO_TESTING orvo_${name}_testing)
      list(APPEND _own orvo_${name}_testing)
    endif()
  endif()
  target_include_directories(orvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/internal)

  if(ORVO_TESTS AND _tests)
    if(NOT name STREQUAL "base")
      list(APPEND _own orvo_base_testing)
    endif()
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE ${_own} ${P_TEST_DEPS} ${P_TEST_LIBS}
                          GTest::gmock GTest::gtest GTest::gtest_main)
    orvo_gtest(${name} ${name}_test ${P_TEST_OPTIONS})
  endif()
endfunction()

include(GoogleTest)

# Seconds a test case may run before CTest stops it; cases that need longer
# name their own limit through SLOW.
set(ORVO_TEST_TIMEOUT 300)

# orvo_gtest(<name> <target> [ENVIRONMENT <var=value>...]
#            [SLOW <seconds> <Suite.Case>...] [HEAVY <slots> <Suite.Case>...]
#            [TOGETHER <Suite>...])
#
# Registers the GoogleTest program <target> with CTest, one entry per case,
# named <name>.<Suite>.<Case>: a failing or slow case shows by name and the
# cases run in parallel. The cases are listed when CTest starts, not at
# build time, as sanitizer builds start slowly. A TOGETHER suite stays one
# entry, <name>.<Suite>, for suites whose shared set-up costs more than
# their cases or whose cases cannot run beside or without each other. Every
# entry gets ORVO_SOURCE_DIR and the ENVIRONMENT given. A HEAVY case takes
# that many of CTest's parallel slots, for cases whose real-time waits fail
# when the machine is crowded.
function(orvo_gtest name target)
  set(_opts SLOW HEAVY)
  set(_caseprops TIMEOUT PROCESSORS)
  cmake_parse_arguments(G "" "" "ENVIRONMENT;TOGETHER;${_opts}" ${ARGN})
  set(_env "ORVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${G_ENVIRONMENT})
  set(_filter "")
  foreach(_suite IN LISTS G_TOGETHER)
    list(APPEND _filter "${_suite}.*")
    set(_entry ${name}.${_suite})
    add_test(NAME ${_entry} COMMAND ${target} "--gtest_filter=${_suite}.*")
    set_tests_properties(${_entry} PROPERTIES ENVIRONMENT "${_env}" TIMEOUT ${ORVO_TEST_TIMEOUT})
  endforeach()
  if(_filter)
    list(JOIN _filter ":" _filter)
    set(_filter "-${_filter}")
  endif()
  gtest_discover_tests(${target}
    TEST_PREFIX ${name}.
    TEST_LIST ${target}_cases
    TEST_FILTER "${_filter}"
    NO_PRETTY_VALUES
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 120)

  # Properties whose values are lists cannot pass through PROPERTIES, so a
  # file CTest reads after the discovered cases sets them on the whole list.
  set(_props "if(${target}_cases)\n  set_tests_properties(\${${target}_cases} PROPERTIES TIMEOUT ${ORVO_TEST_TIMEOUT} ENVIRONMENT \"${_env}\")\nendif()\n")
  foreach(_opt _prop IN ZIP_LISTS _opts _caseprops)
    set(_n "")
    foreach(_w IN LISTS G_${_opt})
      if(_w MATCHES "^[0-9]+$")
        set(_n ${_w})
      elseif(NOT _n)
        message(FATAL_ERROR "orvo_gtest(${name}): ${_opt} needs a number before ${_w}")
      else()
        string(APPEND _props "set_tests_properties(${name}.${_w} PROPERTIES ${_prop} ${_n})\n")
      endif()
    endforeach()
  endforeach()
  set(_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(GENERATE OUTPUT ${_file} CONTENT "${_props}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_file})
endfunction()

# orvo_embed(<target> <symbol> <file>)
#
# Puts <file> into <target> through .incbin, as the symbols
# <symbol>_begin and <symbol>_end; the object is rebuilt when the file
# changes. Declare them in C++ as
#   extern "C" const unsigned char <symbol>_begin[], <symbol>_end[];
function(orvo_embed target symbol file)
  set(_asm ${CMAKE_CURRENT_BINARY_DIR}/embed_${symbol}.S)
  file(WRITE ${_asm}.in
    "  .section .rodata\n"
    "  .balign 64\n"
    "  .global ${symbol}_begin\n"
    "  .global ${symbol}_end\n"
    "${symbol}_begin:\n"
    "  .incbin \"${file}\"\n"
    "${symbol}_end:\n"
    "  .byte 0\n"
    "  .section .note.GNU-stack,\"\",@progbits\n")
  configure_file(${_asm}.in ${_asm} COPYONLY)
  set_source_files_properties(${_asm} PROPERTIES OBJECT_DEPENDS ${file})
  target_sources(${target} PRIVATE ${_asm})
endfunction()

# The include check (cmake/checks) reads which target builds which file and
# which targets each one links, from this file, written once every
# directory has been read.
function(_orvo_targets_below dir out)
  get_property(_t DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(_subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_s IN LISTS _subs)
    _orvo_targets_below(${_s} _more)
    list(APPEND _t ${_more})
  endforeach()
  set(${out} ${_t} PARENT_SCOPE)
endfunction()

function(orvo_write_target_graph)
  _orvo_targets_below(${CMAKE_SOURCE_DIR} _targets)
  get_property(_testing GLOBAL PROPERTY ORVO_TESTING)
  set(_text "")
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "UTILITY")
      continue()
    endif()
    string(APPEND _text "target ${_t}\n")
    if(_t IN_LIST _testing)
      string(APPEND _text "testing\n")
    endif()
    get_target_property(_dir ${_t} SOURCE_DIR)
    get_target_property(_src ${_t} SOURCES)
    foreach(_s IN LISTS _src)
      if(_s MATCHES "^\\$<" OR _s STREQUAL "_src-NOTFOUND")
        continue()
      endif()
      if(NOT IS_ABSOLUTE ${_s})
        set(_s ${_dir}/${_s})
      endif()
      string(APPEND _text "src ${_s}\n")
    endforeach()
    if(_type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(_libs ${_t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(_libs ${_t} LINK_LIBRARIES)
    endif()
    foreach(_l IN LISTS _libs)
      if(_l MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(_l ${CMAKE_MATCH_1})
      endif()
      if(_l MATCHES "^(\\$<|::@)" OR NOT TARGET ${_l})
        continue()
      endif()
      get_target_property(_real ${_l} ALIASED_TARGET)
      if(_real)
        set(_l ${_real})
      endif()
      string(APPEND _text "dep ${_l}\n")
    endforeach()
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/target_graph.txt "${_text}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL orvo_write_target_graph)
