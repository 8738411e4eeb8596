# Roza: the wash deliverable.
tg_add_engine(wash
  core/wash/dvn_gen.cpp
  core/wash/dvn_rrs.cpp
  core/wash/dvn.cpp)

tg_add_plugin(wash
  BINDING plugins/tollgrave_wash_clap.cpp
  EXPORTS tg_dvn_create tg_dvn_set tg_dvn_process tg_dvn_destroy tg_dvn_use_rrs
          dvn_seq_init dvn_seq_init_varying dvn_seq_free
          dvn_rrs_init dvn_rrs_tick dvn_rrs_free)

tg_add_test(wash_engine_test
  SOURCES tests/core/wash_gen_test.cpp tests/core/wash_rrs_test.cpp
          tests/core/wash_engine_test.cpp
  LIBS tg_wash_engine)
# Allocation failures are injected by wrapping the C allocator in the engine test.
if(TARGET wash_engine_test)
  target_link_options(wash_engine_test PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc)
endif()

tg_add_test(wash_plugin_test
  SOURCES tests/plugins/wash_plugin_test.cpp
  PLUGINS wash)

tg_add_bench(wash_bench SOURCES bench/wash_bench.cpp PLUGINS wash)
# The benchmark reads the engine's header for its types; the functions come from the .clap.
if(TARGET wash_bench)
  target_include_directories(wash_bench PRIVATE ${CMAKE_SOURCE_DIR}/core)
  target_link_libraries(wash_bench PRIVATE ${CMAKE_DL_LIBS})
endif()
