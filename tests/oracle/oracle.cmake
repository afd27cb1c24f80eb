# The dashboard document computed the plain way, which the tests and the benchmarks hold the
# program's own document against. Included by tests/ and bench/, whichever comes first.
if(NOT TARGET quillon_oracle)
  add_library(quillon_oracle STATIC ${CMAKE_CURRENT_LIST_DIR}/dashboard_oracle.cc)
  target_include_directories(quillon_oracle PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                             PRIVATE ${PROJECT_SOURCE_DIR}/core/src)
  target_link_libraries(quillon_oracle PUBLIC quillon_core PRIVATE quillon_warnings)
endif()
