# orvo_part(<name> [DEPS <targets>...] [LIBS <libs>...] [TEST_DEPS <targets>...])
#
# One part: the library orvo_<name> from every *.cpp of the directory except
# *_test.cpp, and, when tests are on, the GoogleTest program <name>_test from
# the *_test.cpp files, registered with CTest. Headers are included as
# "<name>/<file>.h" from internal/.
function(orvo_part name)
  cmake_parse_arguments(P "" "" "DEPS;LIBS;TEST_DEPS;TEST_LIBS" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.S)
  file(GLOB _tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(_tests)
    list(REMOVE_ITEM _src ${_tests})
  endif()
  add_library(orvo_${name} STATIC ${_src})
  target_include_directories(orvo_${name} PUBLIC ${CMAKE_SOURCE_DIR}/internal)
  target_link_libraries(orvo_${name} PUBLIC ${P_DEPS} ${P_LIBS})
  set_property(GLOBAL APPEND PROPERTY ORVO_PARTS orvo_${name})
  if(ORVO_TESTS AND _tests)
    add_executable(${name}_test ${_tests})
    target_link_libraries(${name}_test PRIVATE orvo_${name} ${P_TEST_DEPS} ${P_TEST_LIBS}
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
