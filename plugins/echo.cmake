# Daro: the echo deliverable.
tg_add_engine(echo
  core/echo/echo.cpp
  core/echo/tape_saturation.cpp)

tg_add_plugin(echo
  BINDING plugins/tollgrave_echo_clap.cpp
  EXPORTS tg_echo_create tg_echo_set tg_echo_process tg_echo_destroy)

tg_add_test(echo_engine_test
  SOURCES tests/core/echo_engine_test.cpp tests/core/echo_saturation_test.cpp
  LIBS tg_echo_engine)

tg_add_test(echo_plugin_test
  SOURCES tests/plugins/echo_plugin_test.cpp
  PLUGINS echo)

tg_add_bench(echo_bench SOURCES bench/echo_bench.cpp PLUGINS echo)
