rtu_fuzz_target(fuzz_records SOURCES firmware_records.cpp LIBS rtucore)
