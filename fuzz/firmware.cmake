rtu_fuzz_target(fuzz_net SOURCES firmware_net.cpp LIBS rtucore)
