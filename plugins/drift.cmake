# Voraz: the infinite-sustain shimmer reverb (engine "drift").

# The shared biquad and DC-blocker units are header-only; their tests live here.
tg_add_test(dsp_biquad_test SOURCES tests/core/dsp_biquad_test.cpp LIBS tg_dsp)
tg_add_test(dsp_dc_blocker_test SOURCES tests/core/dsp_dc_blocker_test.cpp LIBS tg_dsp)
