# orvo_part(<name> [TESTING_ONLY] [DEPS <targets>...] [LIBS <libs>...]
#           [TEST_DEPS <targets>...] [TEST_LIBS <libs>...]
#           [TESTING <files>...] [TESTING_DEPS <targets>...])
#
# One part: the library orvo_<name> from every *.cpp of the directory except
# *_test.cpp and the TESTING files, and, when tests are on, the GoogleTest
# program <name>_test from the *_test.cpp files, registered with CTest.
# Headers are included as "<name>/<file>.h" from internal/.
#
# The part's test helpers (every *_test.h, and the TESTING files) form
# orvo_<name>_testing, which links the part and TESTING_DEPS. Only test
# programs and benchmarks link it, never orvo. A TESTING_ONLY part is test
# support as a whole: its library orvo_<name> stays out of orvo.
function(orvo_part name)
  cmake_parse_arguments(P "TESTING_ONLY" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS;TESTING;TESTING_DEPS" ${ARGN})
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
  if(ORVO_TESTS OR ORVO_BENCH)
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
    add_test(NAME ${name} COMMAND ${name}_test)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "ORVO_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  endif()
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
