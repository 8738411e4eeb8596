# Daro, the tape echo.
tg_add_engine(echo
  core/echo/echo.cpp
  core/echo/tape_saturation.cpp)

tg_add_test(echo_engine_test
  SOURCES tests/core/echo_engine_test.cpp tests/core/echo_saturation_test.cpp
  LIBS tg_echo_engine)
