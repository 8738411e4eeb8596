# Voraz: the drift deliverable, an infinite-sustain shimmer reverb.
tg_add_engine(drift core/drift/drift.cpp)

tg_add_plugin(drift
  BINDING plugins/tollgrave_drift_clap.cpp
  EXPORTS tg_drift_create tg_drift_set tg_drift_process tg_drift_destroy)

tg_add_test(drift_engine_test SOURCES tests/core/drift_engine_test.cpp LIBS tg_drift_engine)

tg_add_test(drift_plugin_test SOURCES tests/plugins/drift_plugin_test.cpp PLUGINS drift)

tg_add_bench(drift_bench SOURCES bench/drift_bench.cpp PLUGINS drift)

# The shared biquad and DC-blocker units are header-only; their tests live here.
tg_add_test(dsp_biquad_test SOURCES tests/core/dsp_biquad_test.cpp LIBS tg_dsp)
tg_add_test(dsp_dc_blocker_test SOURCES tests/core/dsp_dc_blocker_test.cpp LIBS tg_dsp)
