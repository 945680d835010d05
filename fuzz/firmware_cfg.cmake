rtu_fuzz_target(fuzz_cfg_data SOURCES firmware_cfg.cpp LIBS rtucore)
