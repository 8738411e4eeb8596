# Functions that every plugins/<name>.cmake uses, so that the six plug-ins are built,
# exported, tested and benchmarked the same way.

# tg_add_engine(<name> <sources>...): the engine as a static library, linked into the
# plug-in and, directly, into the engine tests.
function(tg_add_engine name)
  add_library(tg_${name}_engine STATIC ${ARGN})
  target_include_directories(tg_${name}_engine PUBLIC ${CMAKE_SOURCE_DIR}/core ${CMAKE_SOURCE_DIR})
  target_link_libraries(tg_${name}_engine PUBLIC tg_dsp)
endfunction()

# tg_add_plugin(<name> BINDING <file> EXPORTS <symbol>...): tollgrave_<name>.clap in the
# build tree's clap/ folder, exporting exactly clap_entry and the listed symbols.
function(tg_add_plugin name)
  cmake_parse_arguments(P "" "BINDING" "EXPORTS;EXTRA_LIBS" ${ARGN})
  set(target tollgrave_${name})
  set(vscript ${CMAKE_BINARY_DIR}/${target}.map)
  set(body "")
  foreach(sym clap_entry ${P_EXPORTS})
    string(APPEND body "    ${sym};\n")
  endforeach()
  file(WRITE ${vscript} "{\n  global:\n${body}  local: *;\n};\n")
  string(REPLACE ";" "\n" explist "clap_entry;${P_EXPORTS}")
  file(WRITE ${CMAKE_BINARY_DIR}/${target}.exports "${explist}\n")

  add_library(${target} MODULE ${P_BINDING})
  target_link_libraries(${target} PRIVATE tg_${name}_engine tg_frame tg_ui ${P_EXTRA_LIBS})
  set_target_properties(${target} PROPERTIES PREFIX "" SUFFIX ".clap"
    LIBRARY_OUTPUT_DIRECTORY ${TG_CLAP_DIR}
    LINK_DEPENDS ${vscript})
  target_link_options(${target} PRIVATE -Wl,--version-script=${vscript} -Wl,--no-undefined
    -Wl,-z,defs)
  install(TARGETS ${target} LIBRARY DESTINATION ${TG_CLAP_INSTALL_DIR})
  set_property(GLOBAL APPEND PROPERTY TG_PLUGIN_TARGETS ${target})

  if(TG_LV2)
    tg_add_lv2_bundle(${name} ${P_BINDING} UI)
  endif()

  if(TG_TESTS AND TG_FUZZ_CXX)
    tg_add_state_fuzzer(${name} ${P_BINDING})
  endif()
  if(TG_TESTS)
    add_test(NAME ${target}.exports
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:${target}>
              ${CMAKE_BINARY_DIR}/${target}.exports)
  endif()
endfunction()

# tg_add_lv2_bundle(<name> <binding> [UI] [DIR <folder>] [LIBS <lib>...]): the same
# binding as an LV2 plug-in, in TG_LV2_DIR/tollgrave_<name>.lv2/: the library (exporting
# only lv2_descriptor) and its Turtle files, which a program compiled from the binding
# itself writes at build time. With UI, the bundle carries the editor too, as a library
# of its own (exporting only lv2ui_descriptor): only it links cairo and xcb, so the
# plug-in loads in a host with no display. A bundle built into another folder (a test's)
# is not installed.
function(tg_add_lv2_bundle name binding)
  cmake_parse_arguments(L "UI" "DIR" "LIBS" ${ARGN})
  if(NOT L_DIR)
    set(L_DIR ${TG_LV2_DIR})
    set(L_LIBS tg_${name}_engine)
    set(installed TRUE)
  endif()
  set(target tollgrave_${name}_lv2)
  set(bundle ${L_DIR}/tollgrave_${name}.lv2)
  set(src ${CMAKE_BINARY_DIR}/lv2_src)
  file(CONFIGURE OUTPUT ${src}/${target}.cpp
    CONTENT "#include \"frame/lv2_frame.h\"\n#include \"${CMAKE_SOURCE_DIR}/${binding}\"\n")
  file(CONFIGURE OUTPUT ${src}/tollgrave_${name}_ttl.cpp
    CONTENT "#include \"tools/lv2ttl/ttl_writer.h\"\n#include \"${CMAKE_SOURCE_DIR}/${binding}\"\n")

  set(vscript ${CMAKE_BINARY_DIR}/${target}.map)
  file(WRITE ${vscript} "{\n  global:\n    lv2_descriptor;\n  local: *;\n};\n")
  file(WRITE ${CMAKE_BINARY_DIR}/${target}.exports "lv2_descriptor\n")

  add_library(${target} MODULE ${src}/${target}.cpp)
  target_link_libraries(${target} PRIVATE ${L_LIBS} tg_frame)
  target_compile_definitions(${target} PRIVATE TG_NO_EDITOR)
  target_include_directories(${target} SYSTEM PRIVATE ${TG_LV2_INCLUDE_DIR})
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME tollgrave_${name} SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${bundle}
    LINK_DEPENDS ${vscript})
  # The frame's link interface brings the editor's libraries, which an LV2 plug-in (it has
  # no editor) never calls: --as-needed keeps them out of its dependencies, so a bundle
  # loads where no X11 or cairo is installed and unloads without leaving them behind.
  target_link_options(${target} PRIVATE -Wl,--as-needed -Wl,--version-script=${vscript}
    -Wl,--no-undefined -Wl,-z,defs)

  set(gen tollgrave_${name}_ttl)
  add_executable(${gen} ${src}/${gen}.cpp)
  target_link_libraries(${gen} PRIVATE ${L_LIBS} tg_frame)
  target_compile_definitions(${gen} PRIVATE TG_NO_EDITOR)
  target_include_directories(${gen} SYSTEM PRIVATE ${TG_LV2_INCLUDE_DIR})
  set_target_properties(${gen} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/lv2_src)

  set(ui_binary "")
  if(L_UI)
    set(ui_target tollgrave_${name}_lv2ui)
    set(ui_binary tollgrave_${name}_ui.so)
    file(CONFIGURE OUTPUT ${src}/${ui_target}.cpp
      CONTENT "#include \"frame/lv2_ui.h\"\n#include \"${CMAKE_SOURCE_DIR}/${binding}\"\n")
    set(ui_vscript ${CMAKE_BINARY_DIR}/${ui_target}.map)
    file(WRITE ${ui_vscript} "{\n  global:\n    lv2ui_descriptor;\n  local: *;\n};\n")
    file(WRITE ${CMAKE_BINARY_DIR}/${ui_target}.exports "lv2ui_descriptor\n")
    add_library(${ui_target} MODULE ${src}/${ui_target}.cpp)
    target_link_libraries(${ui_target} PRIVATE ${L_LIBS} tg_frame tg_ui)
    target_include_directories(${ui_target} SYSTEM PRIVATE ${TG_LV2_INCLUDE_DIR})
    set_target_properties(${ui_target} PROPERTIES PREFIX "" OUTPUT_NAME tollgrave_${name}_ui
      SUFFIX ".so" LIBRARY_OUTPUT_DIRECTORY ${bundle} LINK_DEPENDS ${ui_vscript})
    target_link_options(${ui_target} PRIVATE -Wl,--version-script=${ui_vscript}
      -Wl,--no-undefined -Wl,-z,defs)
    add_dependencies(${target} ${ui_target})
  endif()

  set(ttl ${bundle}/manifest.ttl ${bundle}/${name}.ttl)
  # A binding with a factory bank also gets presets.ttl; the generator knows which.
  set(preset_ttl ${bundle}/presets.ttl)
  add_custom_command(OUTPUT ${ttl}
    BYPRODUCTS ${preset_ttl}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${bundle}
    COMMAND ${CMAKE_COMMAND} -E rm -f ${preset_ttl}
    COMMAND ${gen} ${bundle} tollgrave_${name}.so ${ui_binary}
    DEPENDS ${gen}
    COMMENT "Writing the Turtle files of tollgrave_${name}.lv2"
    VERBATIM)
  add_custom_target(${target}_ttl ALL DEPENDS ${ttl})
  add_dependencies(${target} ${target}_ttl)

  if(installed)
    install(TARGETS ${target} LIBRARY DESTINATION ${TG_LV2_INSTALL_DIR}/tollgrave_${name}.lv2)
    if(L_UI)
      install(TARGETS ${ui_target} LIBRARY DESTINATION ${TG_LV2_INSTALL_DIR}/tollgrave_${name}.lv2)
    endif()
    install(FILES ${ttl} DESTINATION ${TG_LV2_INSTALL_DIR}/tollgrave_${name}.lv2)
    install(FILES ${preset_ttl} DESTINATION ${TG_LV2_INSTALL_DIR}/tollgrave_${name}.lv2 OPTIONAL)
  endif()

  if(TG_TESTS)
    add_test(NAME ${target}.exports
      COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:${target}>
              ${CMAKE_BINARY_DIR}/${target}.exports)
    # The plug-in itself needs no display library; only its UI does.
    add_test(NAME ${target}.no_display_libs
      COMMAND sh -c "! readelf -d \"$1\" | grep -E 'NEEDED.*(cairo|xcb|X11)'" sh $<TARGET_FILE:${target}>)
    if(L_UI)
      add_test(NAME ${ui_target}.exports
        COMMAND ${CMAKE_SOURCE_DIR}/cmake/check_exports.sh $<TARGET_FILE:${ui_target}>
                ${CMAKE_BINARY_DIR}/${ui_target}.exports)
    endif()
  endif()
endfunction()

# tg_add_test(<name> SOURCES <file>... [LIBS <lib>...] [PLUGINS <name>...]
#             [ENVIRONMENT <VAR=value>...]): a GoogleTest program. PLUGINS makes it wait
# for those plug-ins (and their LV2 bundles) and tells it where they are.
function(tg_add_test name)
  if(NOT TG_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;PLUGINS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE tg_test_support ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TG_CLAP_DIR="${TG_CLAP_DIR}"
    TG_LV2_DIR="${TG_LV2_DIR}" TG_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  foreach(p IN LISTS T_PLUGINS)
    add_dependencies(${name} tollgrave_${p})
    if(TARGET tollgrave_${p}_lv2)
      add_dependencies(${name} tollgrave_${p}_lv2)
    endif()
  endforeach()
  if(T_ENVIRONMENT)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR} PROPERTIES ENVIRONMENT "${T_ENVIRONMENT}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()

# tg_add_bench(<name> SOURCES <file>... [LIBS <lib>...] [PLUGINS <name>...])
function(tg_add_bench name)
  if(NOT TG_BENCH)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;LIBS;PLUGINS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE tg_host ${B_LIBS} benchmark::benchmark)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE TG_CLAP_DIR="${TG_CLAP_DIR}")
  foreach(p IN LISTS B_PLUGINS)
    add_dependencies(${name} tollgrave_${p})
  endforeach()
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# A libFuzzer target for the plug-in's state load, built by clang from the plug-in's own
# sources (the project compiler is g++, so this is a custom command), and a test that
# runs it for a few seconds.
function(tg_add_state_fuzzer name binding)
  get_target_property(engine_sources tg_${name}_engine SOURCES)
  set(sources ${CMAKE_SOURCE_DIR}/tests/fuzz/state_fuzz.cpp ${CMAKE_SOURCE_DIR}/${binding} ${TG_DSP_SOURCES})
  foreach(src IN LISTS engine_sources)
    if(IS_ABSOLUTE ${src})
      list(APPEND sources ${src})
    else()
      list(APPEND sources ${CMAKE_SOURCE_DIR}/${src})
    endif()
  endforeach()
  # Library files an engine links besides its sources (its TG_FUZZ_LINK property).
  get_target_property(fuzz_link tg_${name}_engine TG_FUZZ_LINK)
  if(NOT fuzz_link)
    set(fuzz_link "")
  endif()
  set(out ${CMAKE_BINARY_DIR}/fuzz/${name}_state_fuzz)
  file(GLOB_RECURSE headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/core/*.h ${CMAKE_SOURCE_DIR}/frame/*.h)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${TG_FUZZ_CXX} -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined
            -mavx2 -mfma -ffp-contract=off -fvisibility=hidden -DTG_NO_EDITOR
            -DTG_FUZZ_PLUGIN_PATH="${TG_CLAP_DIR}/tollgrave_${name}.clap"
            -I${CMAKE_SOURCE_DIR} -I${CMAKE_SOURCE_DIR}/core -I${CMAKE_SOURCE_DIR}/frame
            ${sources} ${fuzz_link} -o ${out}
    DEPENDS ${sources} ${headers}
    COMMENT "Building the state fuzzer of ${name} with clang"
    VERBATIM)
  add_custom_target(${name}_state_fuzz ALL DEPENDS ${out})
  add_test(NAME ${name}.state_fuzz
    COMMAND ${out} -max_total_time=5 -seed=1 -rss_limit_mb=2048
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
endfunction()
