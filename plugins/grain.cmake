# Vudav: the grain deliverable.
tg_add_engine(grain
  core/grain/sp1200.cpp
  core/grain/ssm2044.cpp
  core/grain/color.cpp)

tg_add_plugin(grain
  BINDING plugins/tollgrave_grain_clap.cpp
  EXPORTS tg_color_create tg_color_set tg_color_process tg_color_destroy
          sp1200_init sp1200_set_rate sp1200_tick sp1200_reset
          ssm2044_init ssm2044_set ssm2044_tick ssm2044_reset)

tg_add_test(grain_engine_test
  SOURCES tests/core/grain_engine_test.cpp tests/core/dsp_fast_tanh_test.cpp
  LIBS tg_grain_engine)

tg_add_test(grain_plugin_test
  SOURCES tests/plugins/grain_plugin_test.cpp tests/plugins/frame_test.cpp
  PLUGINS grain)

tg_add_bench(grain_bench SOURCES bench/grain_bench.cpp PLUGINS grain)
