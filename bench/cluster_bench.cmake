# The benchmark runs the orvo executable built beside it.
add_dependencies(cluster_bench orvo)
target_compile_definitions(cluster_bench PRIVATE ORVO_BIN_PATH="$<TARGET_FILE:orvo>")
