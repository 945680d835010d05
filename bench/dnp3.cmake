if(benchmark_FOUND)
  add_executable(bench_dnp3_poll dnp3_poll.cpp)
  target_link_libraries(bench_dnp3_poll PRIVATE dnp3_sim benchmark::benchmark)
endif()
