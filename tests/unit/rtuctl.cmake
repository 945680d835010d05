# rtuctl suites also link the tool's protocol library.
if(TARGET rtuctl_lib)
  file(GLOB rtuctl_tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/test_rtuctl*.cpp)
  foreach(t ${rtuctl_tests})
    get_filename_component(name ${t} NAME_WE)
    target_link_libraries(${name} PRIVATE rtuctl_lib)
  endforeach()
endif()
