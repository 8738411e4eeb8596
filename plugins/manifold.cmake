# Zodudazi: the modal reverb (engine "manifold") and its six room presets.

tg_add_engine(manifold core/manifold/manifold.cpp)

tg_add_plugin(manifold
  BINDING plugins/tollgrave_manifold_clap.cpp
  EXPORTS tg_manifold_create tg_manifold_set tg_manifold_process tg_manifold_destroy
          tg_manifold_load_preset tg_manifold_load_preset_buf tg_manifold_preset_name
          tg_manifold_n_modes tg_mfld_preset_parse tg_mfld_preset_load_file)

# The plug-in looks for its presets in this folder beside its own file, so a build
# tree and an install (and ~/.clap, through install-user) work with no variable set.
set(TG_MANIFOLD_PRESETS
  rectangle_64.mfld stadium_64.mfld sinai_64.mfld penrose_96.mfld
  isospectral_a_64.mfld isospectral_b_64.mfld)
set(manifold_preset_dir ${TG_CLAP_DIR}/tollgrave_manifold_presets)
set(manifold_preset_src "")
set(manifold_preset_out "")
foreach(f IN LISTS TG_MANIFOLD_PRESETS)
  set(src ${CMAKE_SOURCE_DIR}/core/manifold/presets/${f})
  add_custom_command(OUTPUT ${manifold_preset_dir}/${f}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${manifold_preset_dir}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${manifold_preset_dir}/${f}
    DEPENDS ${src} VERBATIM)
  list(APPEND manifold_preset_src ${src})
  list(APPEND manifold_preset_out ${manifold_preset_dir}/${f})
endforeach()
# The LV2 bundle carries the same folder inside it, found from the bundle's path.
if(TG_LV2)
  set(manifold_lv2_preset_dir ${TG_LV2_DIR}/tollgrave_manifold.lv2/tollgrave_manifold_presets)
  foreach(f IN LISTS TG_MANIFOLD_PRESETS)
    set(src ${CMAKE_SOURCE_DIR}/core/manifold/presets/${f})
    add_custom_command(OUTPUT ${manifold_lv2_preset_dir}/${f}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${manifold_lv2_preset_dir}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${src} ${manifold_lv2_preset_dir}/${f}
      DEPENDS ${src} VERBATIM)
    list(APPEND manifold_preset_out ${manifold_lv2_preset_dir}/${f})
  endforeach()
  install(FILES ${manifold_preset_src}
    DESTINATION ${TG_LV2_INSTALL_DIR}/tollgrave_manifold.lv2/tollgrave_manifold_presets)
endif()
add_custom_target(tollgrave_manifold_presets ALL DEPENDS ${manifold_preset_out})
add_dependencies(tollgrave_manifold tollgrave_manifold_presets)
if(TG_LV2)
  add_dependencies(tollgrave_manifold_lv2 tollgrave_manifold_presets)
endif()
install(FILES ${manifold_preset_src}
  DESTINATION ${TG_CLAP_INSTALL_DIR}/tollgrave_manifold_presets)

tg_add_test(manifold_preset_test SOURCES tests/core/manifold_preset_test.cpp
  LIBS tg_manifold_engine)
tg_add_test(manifold_engine_test
  SOURCES tests/core/manifold_engine_test.cpp tests/core/manifold_soft_limit_test.cpp
  LIBS tg_manifold_engine)
tg_add_test(manifold_plugin_test SOURCES tests/plugins/manifold_plugin_test.cpp
  LIBS tg_manifold_engine PLUGINS manifold)

tg_add_bench(manifold_bench SOURCES bench/manifold_bench.cpp PLUGINS manifold)

# The preset reader under libFuzzer: built with clang (TG_FUZZ_CXX, found by the top
# level outside the sanitizer builds) and run for a fixed ten seconds as a test, seeded
# with the shipped presets.
if(TG_TESTS)
  set(fuzz_skip "")
  if(TG_SANITIZE OR TG_TSAN)
    set(fuzz_skip "the fuzz target is not built in sanitizer builds")
  elseif(NOT TG_FUZZ)
    set(fuzz_skip "fuzz targets are off (TG_FUZZ)")
  elseif(NOT TG_FUZZ_CXX)
    set(fuzz_skip "no clang++ found for the fuzz target")
  endif()
  if(fuzz_skip)
    add_test(NAME manifold.preset_fuzz COMMAND sh -c "echo '${fuzz_skip}'; exit 77")
    set_tests_properties(manifold.preset_fuzz PROPERTIES SKIP_RETURN_CODE 77)
  else()
    set(fuzz_dir ${CMAKE_BINARY_DIR}/fuzz)
    set(fuzz_bin ${fuzz_dir}/manifold_preset_fuzz)
    file(MAKE_DIRECTORY ${fuzz_dir}/manifold_preset_corpus)
    add_custom_command(OUTPUT ${fuzz_bin}
      COMMAND ${TG_FUZZ_CXX} -std=c++20 -O1 -g -mavx2 -mfma -ffp-contract=off
              -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
              -I${CMAKE_SOURCE_DIR}/core -I${CMAKE_SOURCE_DIR}
              ${CMAKE_SOURCE_DIR}/tests/fuzz/manifold_preset_fuzz.cpp
              ${CMAKE_SOURCE_DIR}/core/manifold/manifold.cpp -o ${fuzz_bin}
      DEPENDS ${CMAKE_SOURCE_DIR}/tests/fuzz/manifold_preset_fuzz.cpp
              ${CMAKE_SOURCE_DIR}/core/manifold/manifold.cpp
              ${CMAKE_SOURCE_DIR}/core/manifold/manifold.h
              ${CMAKE_SOURCE_DIR}/core/manifold/manifold_internal.h
              ${CMAKE_SOURCE_DIR}/core/manifold/soft_limit8.h
      COMMENT "Building the preset-reader fuzz target with clang" VERBATIM)
    add_custom_target(manifold_preset_fuzz ALL DEPENDS ${fuzz_bin})
    add_test(NAME manifold.preset_fuzz
      COMMAND ${fuzz_bin} -max_total_time=10 -seed=1 -rss_limit_mb=2048
              ${fuzz_dir}/manifold_preset_corpus ${CMAKE_SOURCE_DIR}/core/manifold/presets
      WORKING_DIRECTORY ${fuzz_dir})
  endif()
endif()
