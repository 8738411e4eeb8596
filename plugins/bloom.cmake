# Revez (the bloom deliverable): engine, plug-in, tests and benchmark, and the tests of
# the shared oversampling units it brought to core/dsp.

tg_add_engine(bloom core/bloom/bloom.cpp)

tg_add_test(bloom_dsp_tests
  SOURCES tests/core/dsp_kaiser_fir_test.cpp tests/core/dsp_antideriv_test.cpp
          tests/core/dsp_oversampler2x_test.cpp
  LIBS tg_dsp)

# The aliasing test measures spectra; FFTW's single-precision library does the FFTs.
find_package(PkgConfig QUIET)
if(PkgConfig_FOUND)
  pkg_check_modules(TG_BLOOM_FFTW3F IMPORTED_TARGET fftw3f)
endif()
if(TARGET PkgConfig::TG_BLOOM_FFTW3F)
  set(TG_BLOOM_FFTW PkgConfig::TG_BLOOM_FFTW3F)
else()
  find_library(TG_BLOOM_FFTW fftw3f REQUIRED)
endif()

tg_add_test(bloom_engine_tests
  SOURCES tests/core/bloom_settings_test.cpp tests/core/bloom_voicing_test.cpp
          tests/core/bloom_channel_test.cpp tests/core/bloom_chain_test.cpp
          tests/core/bloom_aliasing_test.cpp tests/core/bloom_alignment_test.cpp
  LIBS tg_bloom_engine ${TG_BLOOM_FFTW})

tg_add_plugin(bloom
  BINDING plugins/tollgrave_bloom_clap.cpp
  EXPORTS tg_bloom_create tg_bloom_set tg_bloom_process tg_bloom_destroy)

tg_add_test(bloom_plugin_tests
  SOURCES tests/plugins/bloom_plugin_test.cpp
  PLUGINS bloom)

tg_add_bench(bloom_bench SOURCES bench/bloom_bench.cpp PLUGINS bloom)
