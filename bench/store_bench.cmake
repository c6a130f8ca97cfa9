target_include_directories(store_bench PRIVATE ${MARIADB_INCLUDE})
