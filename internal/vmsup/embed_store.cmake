# Checks the store executable against the pinned digest and gzips it
# deterministically (no name, no time stamp).
file(SHA256 ${SRC} _sum)
if(NOT _sum STREQUAL WANT)
  message(FATAL_ERROR "${SRC} has sha256 ${_sum}, but orvo pins ${WANT}")
endif()
execute_process(COMMAND gzip -n -9 -c ${SRC} OUTPUT_FILE ${DST}.tmp RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0)
  file(REMOVE ${DST}.tmp)
  message(FATAL_ERROR "gzip of ${SRC} failed")
endif()
file(RENAME ${DST}.tmp ${DST})
