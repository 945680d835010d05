# Firmware suites: every tests/unit/test_<module>.cpp is one executable linked with rtucore.
file(GLOB fw_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_*.cpp)
foreach(t ${fw_tests})
  get_filename_component(name ${t} NAME_WE)
  rtu_unit_test(${name} SOURCES ${t} ${CMAKE_CURRENT_SOURCE_DIR}/fixture.cpp LIBS rtucore)
endforeach()
