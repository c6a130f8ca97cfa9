# The benchmark runs the orvo executable built beside it.
add_dependencies(serve_limits_bench orvo)
target_compile_definitions(serve_limits_bench PRIVATE ORVO_BIN_PATH="$<TARGET_FILE:orvo>")
