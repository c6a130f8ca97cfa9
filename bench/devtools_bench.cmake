# The back-fill lives in the command files: link them without main().
target_sources(devtools_bench PRIVATE $<TARGET_OBJECTS:orvo_commands>)
target_include_directories(devtools_bench PRIVATE ${CMAKE_SOURCE_DIR}/cmd/orvo)
