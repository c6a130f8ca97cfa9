# net-snmp's library, to decode the same bytes side by side.
find_library(NETSNMP_LIB netsnmp)
if(NETSNMP_LIB)
  target_compile_definitions(snmp_codec_bench PRIVATE ORVO_HAVE_NETSNMP=1)
  target_link_libraries(snmp_codec_bench PRIVATE ${NETSNMP_LIB})
endif()
