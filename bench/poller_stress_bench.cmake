# The benchmark runs the orvo executable built beside it.
add_dependencies(poller_stress_bench orvo)
target_compile_definitions(poller_stress_bench PRIVATE ORVO_BIN_PATH="$<TARGET_FILE:orvo>")
