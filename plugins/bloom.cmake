# Revez (the bloom deliverable) and the shared oversampling units it brought to core/dsp.

tg_add_test(bloom_dsp_tests
  SOURCES tests/core/dsp_kaiser_fir_test.cpp tests/core/dsp_antideriv_test.cpp tests/core/dsp_oversampler2x_test.cpp
  LIBS tg_dsp)
