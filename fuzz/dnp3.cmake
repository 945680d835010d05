rtu_fuzz_target(fuzz_dnp3_link SOURCES dnp3_link.cpp LIBS dnp3_sim)
target_include_directories(fuzz_dnp3_link PRIVATE ${PROJECT_SOURCE_DIR}/lib/dnp3/src)
rtu_fuzz_target(fuzz_dnp3_appl SOURCES dnp3_appl.cpp LIBS dnp3_sim)
