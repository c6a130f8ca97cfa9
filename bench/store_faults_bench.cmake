# The sections in bench/store_faults/ join this one program, so that one
# run reports every fault's figures.
file(GLOB _store_faults CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/store_faults/*.cpp)
target_sources(store_faults_bench PRIVATE ${_store_faults})
target_include_directories(store_faults_bench PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
