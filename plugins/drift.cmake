# Voraz: the infinite-sustain shimmer reverb (engine "drift").
tg_add_engine(drift core/drift/drift.cpp)

tg_add_test(drift_engine_test SOURCES tests/core/drift_engine_test.cpp LIBS tg_drift_engine)

# The shared biquad and DC-blocker units are header-only; their tests live here.
tg_add_test(dsp_biquad_test SOURCES tests/core/dsp_biquad_test.cpp LIBS tg_dsp)
tg_add_test(dsp_dc_blocker_test SOURCES tests/core/dsp_dc_blocker_test.cpp LIBS tg_dsp)
