# The benchmark runs the orvo executable built beside it.
add_dependencies(api_bench orvo)
target_compile_definitions(api_bench PRIVATE ORVO_BIN_PATH="$<TARGET_FILE:orvo>")
