# Zodudazi: the modal reverb (engine "manifold") and its six room presets.

tg_add_engine(manifold core/manifold/manifold.cpp)

tg_add_test(manifold_preset_test SOURCES tests/core/manifold_preset_test.cpp LIBS tg_manifold_engine)
