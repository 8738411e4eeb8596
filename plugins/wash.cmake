# Roza: the wash deliverable.
tg_add_engine(wash
  core/wash/dvn_gen.cpp
  core/wash/dvn_rrs.cpp
  core/wash/dvn.cpp)
# The convolution's FFTs come from FFTW, linked statically: the plug-in loads on a
# machine without FFTW, and its symbols stay hidden behind the export list.
find_path(TG_WASH_FFTW_INCLUDE fftw3.h REQUIRED)
find_library(TG_WASH_FFTW3F_STATIC NAMES libfftw3f.a REQUIRED)
target_include_directories(tg_wash_engine PRIVATE ${TG_WASH_FFTW_INCLUDE})
target_link_libraries(tg_wash_engine PUBLIC ${TG_WASH_FFTW3F_STATIC} m)
set_target_properties(tg_wash_engine PROPERTIES TG_FUZZ_LINK ${TG_WASH_FFTW3F_STATIC})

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
